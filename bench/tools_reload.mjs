// The tools view's reload with 1,000 registered tools and their statistics in Chromium, from the
// "tools-updated" event to the painted frame that shows every row:
//   ours:  the tools view (five cards, chips, switches, delete buttons);
//   other: a plain table page built with DOM calls from the same answers.
// Both pages get their answers from the same in-page backend (gallery pages "tools-bench" and
// "tools-bench-plain", served by the UI test mode); each round loads them in turn in fresh tabs.
// Reports the medians and the ratio ours / other (target: within 1.5).
//
//   (cd frontend && npm run build:e2e) && node bench/tools_reload.mjs [rounds] [tools]
import { openBrowser, startApp } from "../frontend/e2e/harness.mjs";

const rounds = Number(process.argv[2] ?? 9);
const tools = Number(process.argv[3] ?? 1000);
const app = await startApp();
const browser = await openBrowser({ viewport: { width: 1120, height: 740 } });

async function once(page) {
  const tab = await browser.context.newPage();
  await tab.goto(app.url(`/gallery.html?page=${page}&n=${tools}`));
  await tab.waitForFunction(() => window.qavToolsBench !== undefined, null, { timeout: 60000 });
  const ms = await tab.evaluate(() => window.qavToolsBench.run());
  const rows = await tab.evaluate(() => document.querySelectorAll("[data-tool]").length);
  await tab.close();
  return { ms, rows };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const times = { "tools-bench": [], "tools-bench-plain": [] };
try {
  // One warm-up load of each, so both start with the pages' files in the browser's cache.
  for (const page of Object.keys(times)) await once(page);
  for (let i = 0; i < rounds; i++) {
    for (const page of Object.keys(times)) {
      const { ms, rows } = await once(page);
      if (rows !== tools) throw new Error(`${page} showed ${rows} rows, not ${tools}`);
      times[page].push(ms);
    }
  }
  const ours = median(times["tools-bench"]);
  const other = median(times["tools-bench-plain"]);
  console.log(`tools view:  median ${ours.toFixed(0)} ms from the event to the painted ${tools} rows`);
  console.log(`plain table: median ${other.toFixed(0)} ms from the event to the painted ${tools} rows`);
  console.log(`ratio ours / other: ${(ours / other).toFixed(2)} (target: within 1.5)`);
} finally {
  await browser.close();
  await app.stop();
}
