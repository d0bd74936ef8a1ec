// Rendering 300 answers with tables, code and math in Chromium, to the frame that paints them:
//   ours:  the chat renderer (markdown pipeline with sanitising and math, cards, copy buttons);
//   other: marked, then KaTeX's auto-render over the page.
// Both pages come from the UI test mode (gallery pages "bench" and "bench-marked"); each round
// loads them in turn in fresh tabs. Reports the medians and the ratio ours / other (target:
// within 1.5).
//
//   (cd frontend && npm run build:e2e) && node bench/chat_render.mjs [rounds]
import { openBrowser, startApp } from "../frontend/e2e/harness.mjs";

const rounds = Number(process.argv[2] ?? 9);
const app = await startApp();
const browser = await openBrowser({ viewport: { width: 1120, height: 740 } });

async function once(page) {
  const tab = await browser.context.newPage();
  await tab.goto(app.url(`/gallery.html?page=${page}`));
  await tab.waitForFunction(() => window.__painted !== undefined, null, { timeout: 60000 });
  const ms = await tab.evaluate(() => window.__painted);
  const check = await tab.evaluate(() => [document.querySelectorAll(".katex").length, document.querySelectorAll("table").length]);
  await tab.close();
  return { ms, check };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const times = { bench: [], "bench-marked": [] };
try {
  // One warm-up load of each, so both start with the pages' files in the browser's cache.
  for (const page of Object.keys(times)) await once(page);
  for (let i = 0; i < rounds; i++) {
    for (const page of Object.keys(times)) {
      const { ms, check } = await once(page);
      if (i === 0) console.log(`${page}: ${check[0]} formulas, ${check[1]} tables`);
      times[page].push(ms);
    }
  }
  const ours = median(times.bench);
  const other = median(times["bench-marked"]);
  console.log(`chat renderer:             median ${ours.toFixed(0)} ms to the last paint`);
  console.log(`marked + KaTeX auto-render: median ${other.toFixed(0)} ms to the last paint`);
  console.log(`ratio ours / other: ${(ours / other).toFixed(2)} (target: within 1.5)`);
} finally {
  await browser.close();
  await app.stop();
}
