// A fetched list of 3,000 models in Chromium, drawn and scrolled from top to bottom:
//   ours:  the provider dialog's model list (one button per entry, lengths, the current one);
//   other: a bare list of the ids in the same scrolling box.
// Both pages fetch the list from the fake provider through the UI test mode's backend
// (gallery page "model-list"); each round loads them in turn in fresh tabs. Reports the medians
// of drawing and of scrolling, and the ratios ours / other (target: within 1.5).
//
//   (cd frontend && npm run build:e2e) && node bench/model_list.mjs [rounds]
import { openBrowser, startApp, startFakeProvider } from "../frontend/e2e/harness.mjs";

const rounds = Number(process.argv[2] ?? 9);
const fake = await startFakeProvider();
await fake.send({ models: Array.from({ length: 3000 }, (_, i) => `vendor-${i % 17}/model-${String(i).padStart(4, "0")}`) });
const app = await startApp();
const browser = await openBrowser({ viewport: { width: 1120, height: 740 } });

async function once(kind) {
  const tab = await browser.context.newPage();
  await tab.goto(app.url(`/gallery.html?page=model-list&kind=${kind}&base=${encodeURIComponent(fake.baseUrl + "/v1")}`));
  await tab.waitForFunction(() => window.__bench !== undefined, null, { timeout: 60000 });
  const r = await tab.evaluate(() => window.__bench);
  await tab.close();
  return r;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const runs = { view: [], plain: [] };
try {
  for (const kind of Object.keys(runs)) await once(kind);
  for (let i = 0; i < rounds; i++) for (const kind of Object.keys(runs)) runs[kind].push(await once(kind));
  const stat = (kind, key) => median(runs[kind].map((r) => r[key]));
  console.log(`entries drawn: ${runs.view[0].count} (dialog list), ${runs.plain[0].count} (plain list)`);
  for (const key of ["render", "scroll"]) {
    const ours = stat("view", key);
    const other = stat("plain", key);
    console.log(`${key}: dialog list median ${ours.toFixed(0)} ms, plain list ${other.toFixed(0)} ms, ratio ${(ours / other).toFixed(2)} (target: within 1.5)`);
  }
} finally {
  await browser.close();
  await app.stop();
  await fake.stop();
}
