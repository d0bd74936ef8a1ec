// The sessions sidebar's poll on a 2,000-session store, in Chromium against the UI test mode:
//   ours:  one `list_sessions` poll through the sidebar, timed until its answer is drawn;
//   other: the same call alone (fetch and parse of the same answer, nothing drawn).
// A poll that changes nothing must redraw no row: the sidebar's DOM is watched for changes.
// Reports the medians and the ratio ours / other (target: within 1.2).
//
//   (cd frontend && npm ci && npm run build:e2e) && cmake --build build --target qav fake_provider_cli
//   node bench/side_poll.mjs [rounds]
import { fileURLToPath } from "node:url";

const harness = fileURLToPath(new URL("../frontend/e2e/harness.mjs", import.meta.url));
const { openBrowser, startApp } = await import(harness);
const rounds = Number(process.argv[2] ?? 60);
const COUNT = 2000;

const pad = (n) => String(n).padStart(2, "0");
const stamp = (i) => `2026-01-${pad(1 + (i % 28))} ${pad(i % 24)}:${pad(i % 60)}:00`;
const sessions = Array.from({ length: COUNT }, (_, i) => ({
  id: `bench${String(i).padStart(6, "0")}`,
  title: `会话 ${i} · 一个不短不长的标题`,
  created: stamp(i),
  updated: stamp(i),
  favorite: i % 50 === 0,
  color: i % 7 === 0 ? "#3b82f6" : "",
  messages: [
    { role: "user", content: `第 ${i} 个问题：帮我看看这个目录里有什么` },
    { role: "assistant", content: "好的，目录里有三个文件。" },
  ],
}));

const app = await startApp({ files: { "sessions.json": { sessions, active: sessions[0].id } } });
const browser = await openBrowser();
try {
  const page = await browser.open(app, "/gallery.html?page=side");
  await page.waitForFunction((n) => document.querySelectorAll("[role=option]").length === n, COUNT, { timeout: 60000 });
  const result = await page.evaluate(async (rounds) => {
    const side = window.qavSide;
    const list = document.querySelector("[role=listbox]");
    let mutations = 0;
    new MutationObserver((m) => (mutations += m.length)).observe(list, { subtree: true, childList: true, attributes: true, characterData: true });
    const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    for (let i = 0; i < 5; i++) {
      await side.poll();
      await side.bare();
    }
    await new Promise((r) => setTimeout(r, 50));
    mutations = 0;
    const ours = [];
    const other = [];
    for (let i = 0; i < rounds; i++) {
      let t0 = performance.now();
      await side.poll();
      ours.push(performance.now() - t0);
      t0 = performance.now();
      await side.bare();
      other.push(performance.now() - t0);
    }
    await new Promise((r) => setTimeout(r, 50));
    return { ours: median(ours), other: median(other), mutations };
  }, rounds);
  const ratio = result.ours / result.other;
  console.log(`sessions: ${COUNT}, rounds: ${rounds}`);
  console.log(`sidebar poll (fetch, parse, draw): ${result.ours.toFixed(2)} ms median`);
  console.log(`bare list_sessions (fetch, parse): ${result.other.toFixed(2)} ms median`);
  console.log(`ratio ours / other: ${ratio.toFixed(2)} (target <= 1.2)`);
  console.log(`sidebar DOM changes during the polls: ${result.mutations} (target 0)`);
  process.exitCode = result.mutations === 0 ? 0 : 1;
} finally {
  await browser.close();
  await app.stop();
}
