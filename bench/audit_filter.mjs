// A keystroke in the audit filter to the next paint, over 2,000 records, in Chromium:
//   ours:  the audit view (React rows, the filter over actor, action and target);
//   other: a plain table page built once that hides the rows not matching on every input.
// Both pages come from the UI test mode (gallery pages "audit" and "audit-plain", the same
// records); each round types the same keys into both. Reports the medians and the ratio
// ours / other (target: within 1.5).
//
//   (cd frontend && npm run build:e2e) && node bench/audit_filter.mjs [rounds]
import { openBrowser, startApp } from "../frontend/e2e/harness.mjs";

const rounds = Number(process.argv[2] ?? 5);
const ROWS = 2000;
// Narrowing, widening and emptying, as a user types and deletes.
const KEYS = ["t", "to", "too", "tool", "tool.", "tool", "too", "to", "t", "", "a", "ag", "age", "agent", "agen", "age", "ag", "a", ""];

const app = await startApp();
const browser = await openBrowser({ viewport: { width: 1120, height: 740 } });

async function open(page) {
  const tab = await browser.context.newPage();
  await tab.goto(app.url(`/gallery.html?page=${page}&rows=${ROWS}`));
  await tab.waitForFunction((n) => window.__rows?.() === n, ROWS, { timeout: 60000 });
  return tab;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const times = { audit: [], "audit-plain": [] };
try {
  const tabs = { audit: await open("audit"), "audit-plain": await open("audit-plain") };
  // One warm-up pass on each.
  for (const [name, tab] of Object.entries(tabs)) {
    await tab.bringToFront();
    for (const k of KEYS) await tab.evaluate((t) => window.__filterPaint(t), k);
  }
  for (let i = 0; i < rounds; i++) {
    for (const [name, tab] of Object.entries(tabs)) {
      await tab.bringToFront();
      for (const k of KEYS) times[name].push(await tab.evaluate((t) => window.__filterPaint(t), k));
      if (i === 0) console.log(`${name}: ${await tab.evaluate(() => window.__rows())} rows after the last key`);
    }
  }
  const ours = median(times.audit);
  const other = median(times["audit-plain"]);
  console.log(`audit view:        median ${ours.toFixed(1)} ms from a key to the next paint`);
  console.log(`plain table page:  median ${other.toFixed(1)} ms from a key to the next paint`);
  console.log(`ratio ours / other: ${(ours / other).toFixed(2)} (target: within 1.5)`);
} finally {
  await browser.close();
  await app.stop();
}
