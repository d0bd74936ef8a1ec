// Navigation to the first frame that shows the rail and the title bar, in Chromium, beside a
// bare React page that loads the same script (bench-frame.html: the same chunks, one line of
// text). Both pages come from the UI test mode; each round loads them in turn in fresh tabs. A
// script put in before the page's own notes the first animation frame after the marked
// elements appear (performance.now(), from the navigation's start). Reports the medians and the
// ratio frame / bare (target: within 1.2). The WebKitGTK host: bench/frame_start.py.
//
//   (cd frontend && npm run build:e2e) && node bench/frame_start.mjs [rounds]
import { openBrowser, startApp } from "../frontend/e2e/harness.mjs";

const rounds = Number(process.argv[2] ?? 15);
export const MARKER = `(() => {
  const wanted = () => document.querySelector("[data-bare]") ||
    (document.querySelector("[data-testid=rail]") && document.querySelector("[data-testid=title-bar]"));
  const seen = new MutationObserver(() => {
    if (!wanted()) return;
    seen.disconnect();
    requestAnimationFrame(() => { window.__firstFrame = performance.now(); });
  });
  seen.observe(document, { childList: true, subtree: true });
})();`;

const app = await startApp();
const browser = await openBrowser({ viewport: { width: 1120, height: 740 } });
await browser.context.addInitScript({ content: MARKER });

async function once(path) {
  const tab = await browser.context.newPage();
  await tab.goto(app.url(path));
  await tab.waitForFunction(() => window.__firstFrame !== undefined, null, { timeout: 60000 });
  const ms = await tab.evaluate(() => window.__firstFrame);
  await tab.close();
  return ms;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const pages = { frame: "/", bare: "/bench-frame.html" };
const times = { frame: [], bare: [] };
try {
  for (const path of Object.values(pages)) await once(path); // warm the cache for both
  for (let i = 0; i < rounds; i++) for (const [name, path] of Object.entries(pages)) times[name].push(await once(path));
  const frame = median(times.frame);
  const bare = median(times.bare);
  console.log(`Chromium, ${rounds} rounds`);
  console.log(`frame (rail and title bar): median ${frame.toFixed(1)} ms to the first frame`);
  console.log(`bare React page, same script: median ${bare.toFixed(1)} ms to the first frame`);
  console.log(`ratio frame / bare: ${(frame / bare).toFixed(2)} (target: within 1.2)`);
} finally {
  await browser.close();
  await app.stop();
}
