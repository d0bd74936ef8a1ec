// A 10,000-delta answer from the fake provider, streamed into Chromium through the UI test mode:
//   ours:  the chat view (live turn with markdown, caret, scrolling; then the final messages);
//   bare:  a page that appends the same deltas to a <pre> and draws nothing else.
// Each turn runs in a page of its own, as a window's first answer does, once the page has
// settled (its markdown chunk fetched while idle, or 10 s gone). Per turn it prints the
// longest main-thread task (target for ours: none over 100 ms in any turn), the task in which the
// stored answer took the live turn's place, the main thread's busy time (Chromium's TaskDuration),
// and when the markdown chunk had arrived against the turn's first text (target: before it, so
// the first answer is drawn formatted from its first delta). Then the medians, the ratio
// ours / bare of the busy time (target: within 2) and the number of turns over 100 ms.
// BENCH_TASKS=1 prints every long task (start and duration in ms from the page's start).
//
//   (cd frontend && npm run build:e2e) && node bench/chat_stream.mjs [turns] [deltas] [delay ms]
import os from "node:os";

import { openBrowser, startApp, startFakeProvider } from "../frontend/e2e/harness.mjs";

const rounds = Number(process.argv[2] ?? 7);
const deltas = Number(process.argv[3] ?? 10000);
// A millisecond between deltas: faster than any model writes, slow enough that the deltas reach
// the page as a stream rather than as one burst.
const delayMs = Number(process.argv[4] ?? 1);
// Words of a few characters, a paragraph break every 60 deltas, a code block now and then.
const chunks = Array.from({ length: deltas }, (_, i) => {
  if (i % 600 === 599) return "\n\n```js\nconst x = 1;\n```\n\n";
  if (i % 60 === 59) return "。\n\n";
  return ["模型", " token", "的输出", " stream", "，", "文字"][i % 6];
});

const provider = await startFakeProvider();
const app = await startApp();
const browser = await openBrowser({ viewport: { width: 1120, height: 740 } });

async function metrics(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  return async () => {
    const { metrics: m } = await cdp.send("Performance.getMetrics");
    return m.find((x) => x.name === "TaskDuration").value * 1000;
  };
}

async function watchLongTasks(page) {
  await page.evaluate(() => {
    window.__longest = 0;
    window.__tasks = [];
    const from = performance.now();
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) {
        if (e.startTime < from) continue;  // the page's own start, delivered late
        window.__longest = Math.max(window.__longest, e.duration);
        window.__tasks.push([Math.round(e.startTime), Math.round(e.duration)]);
      }
    }).observe({ type: "longtask" });
    new MutationObserver(() => {
      if (!window.__end && document.querySelector('[data-entry="agent"]')) window.__end = Math.round(performance.now());
      if (!window.__firstText && document.querySelector("[data-live-text]")) window.__firstText = Math.round(performance.now());
      if (document.querySelector("[data-live-text] [data-md-pending]")) window.__unformatted = true;
    }).observe(document.body, { childList: true, subtree: true, attributes: true });
  });
}

async function ours() {
  const { id } = await app.invoke("create_session", { title: "bench" });
  const page = await browser.context.newPage();
  await page.goto(app.url("/gallery.html?page=chat-view"));
  await page.waitForFunction(() => window.qavChatView?.currentId);
  await page.evaluate(() => window.qavChatView.refreshSessions());
  await page.click(`[data-pick="${id}"]`);
  await page.waitForSelector(`[data-pick="${id}"][data-current="true"]`);
  // The page fetches the markdown chunk when it is idle after its first paint; the turn starts
  // once the page has settled, as a message typed after the window opened does.
  const markdownChunk = () => performance.getEntriesByType("resource").some((e) => /\/markdown-[^/]*\.js/.test(e.name));
  await page.waitForFunction(markdownChunk, null, { timeout: 10000 }).catch(() => {});
  await page.waitForTimeout(300);
  await provider.send({ push: { textChunks: chunks, chunkDelayMs: delayMs } });
  await watchLongTasks(page);
  const busy = await metrics(page);
  const before = await busy();
  const start = Date.now();
  await page.fill("[data-composer] textarea", "go");
  await page.press("[data-composer] textarea", "Enter");
  await page.waitForSelector("[data-live]");
  await page.waitForSelector("[data-live]", { state: "detached", timeout: 120000 });
  await page.waitForFunction(() => document.querySelectorAll('[data-entry="agent"]').length === 1);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  const result = { busy: (await busy()) - before, wall: Date.now() - start, longest: await page.evaluate(() => window.__longest) };
  // The long task that drew the stored answer, if the swap took one (0 when it took less than 50 ms).
  result.swap = await page.evaluate(() => Math.max(0, ...window.__tasks.filter(([t, d]) => t <= window.__end && window.__end <= t + d + 2).map(([, d]) => d)));
  // When the markdown chunk had arrived (page time), against the turn's first text.
  Object.assign(result, await page.evaluate(() => {
    const chunk = performance.getEntriesByType("resource").find((e) => /\/markdown-[^/]*\.js/.test(e.name));
    return { markdownAt: chunk ? Math.round(chunk.responseEnd) : null, firstText: window.__firstText ?? null, unformatted: !!window.__unformatted };
  }));
  if (process.env.BENCH_TASKS) console.log(await page.evaluate(() => JSON.stringify({ firstText: window.__firstText, end: window.__end, tasks: window.__tasks })));
  await page.close();
  return result;
}

async function bare() {
  const { id } = await app.invoke("create_session", { title: "bench-bare" });
  const page = await browser.context.newPage();
  await page.goto(app.url("/gallery.html?page=bench-stream"));
  await page.waitForFunction(() => window.qavBareStream !== undefined);
  await page.waitForTimeout(300);
  await provider.send({ push: { textChunks: chunks, chunkDelayMs: delayMs } });
  await watchLongTasks(page);
  const busy = await metrics(page);
  const before = await busy();
  const start = Date.now();
  const got = await page.evaluate(([s]) => window.qavBareStream(s, "go"), [id]);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  const result = { busy: (await busy()) - before, wall: Date.now() - start, longest: await page.evaluate(() => window.__longest), got };
  if (process.env.BENCH_TASKS) console.log(await page.evaluate(() => JSON.stringify({ tasks: window.__tasks })));
  await page.close();
  return result;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
try {
  await app.invoke("add_provider", { name: "fake", protocol: "openai", baseUrl: `${provider.baseUrl}/v1`, apiKey: "sk-test", model: "fake-model" });
  const runs = { ours: [], bare: [] };
  // Long tasks are those over 50 ms: none at all reads as "under 50".
  const task = (ms) => (ms ? `${ms.toFixed(0)} ms` : "under 50 ms");
  for (let i = 0; i < rounds; i++) {
    const o = await ours();
    const b = await bare();
    runs.ours.push(o);
    runs.bare.push(b);
    const chunk = o.markdownAt === null ? "never loaded" : o.firstText === null ? `in at ${o.markdownAt} ms` :
      `in ${o.firstText - o.markdownAt} ms before the first text${o.markdownAt > o.firstText ? " (LATE)" : ""}`;
    console.log(`turn ${i + 1}: longest task ${task(o.longest)}${o.longest > 100 ? " (OVER 100 ms)" : ""}, swap ${task(o.swap)}, ` +
      `busy ${o.busy.toFixed(0)} ms; markdown chunk ${chunk}${o.unformatted ? ", text drawn unformatted at first" : ""}; ` +
      `bare: longest ${task(b.longest)}, busy ${b.busy.toFixed(0)} ms`);
  }
  const o = median(runs.ours.map((r) => r.busy));
  const b = median(runs.bare.map((r) => r.busy));
  const longest = Math.max(...runs.ours.map((r) => r.longest));
  const bareLongest = Math.max(...runs.bare.map((r) => r.longest));
  const swap = Math.max(...runs.ours.map((r) => r.swap));
  const over = runs.ours.filter((r) => r.longest > 100).length;
  const late = runs.ours.filter((r) => r.markdownAt === null || (r.firstText !== null && r.markdownAt > r.firstText)).length;
  console.log(`chat view:  median main-thread busy ${o.toFixed(0)} ms over a ${deltas}-delta turn`);
  console.log(`bare <pre>: median main-thread busy ${b.toFixed(0)} ms`);
  console.log(`ratio chat view / bare: ${(o / b).toFixed(2)} (target: within 2)`);
  console.log(`turns with a main-thread task over 100 ms: ${over} of ${rounds} (target: none); longest task of the chat view: ${task(longest)}, of the bare page: ${task(bareLongest)}`);
  console.log(`the stored answer replacing the live turn: ${swap ? `a ${swap.toFixed(0)} ms task` : "no task over 50 ms"} (longest of ${rounds} turns)`);
  console.log(`turns whose markdown chunk came after their first text: ${late} of ${rounds} (target: none)`);
  console.log(`load average ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} cores`);
} finally {
  await browser.close();
  await app.stop();
  await provider.stop();
}
