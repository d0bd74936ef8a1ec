// The front end's command bridge in Chromium against the UI test mode, side by side with a bare
// page doing the same over the same server:
//  - events per second from the backend into the page through the api layer (listen), against
//    a bare EventSource on the same stream (target: at least 0.8 of the bare rate);
//  - the round trip of one command through the api layer, against a raw fetch of the same
//    command (target: at most 1.1 times the raw time).
//
//   node bench/ui_bridge.mjs [events=20000] [calls=400] [rounds=3]
// Needs the built program (build/qav, or QAV_BINARY) and the browser suites' pages
// (cd frontend && npm run build:e2e).
import { openBrowser, startApp } from "../frontend/e2e/harness.mjs";

const [events = 20000, calls = 400, rounds = 3] = process.argv.slice(2).map(Number);
const app = await startApp();
const browser = await openBrowser();
try {
  const apiPage = await browser.open(app, "/gallery.html?page=bridge");
  await apiPage.waitForFunction(() => window.qavBridge !== undefined);
  // The bare side: a page of the same server without the api layer.
  const barePage = await browser.open(app, "/gallery.html?page=bare");
  const pageFor = (how) => (how === "api" ? apiPage : barePage);

  // Arms a receiver in the page: "api" through listen(), "bare" through an EventSource of its
  // own; resolves with the milliseconds from arming to the last of `count` events.
  const arm = (how, name, count) =>
    pageFor(how).evaluate(
      ({ how, name, count }) => {
        window.benchDone = new Promise((resolve) => {
          let got = 0;
          let start = 0;
          const done = (stop) => {
            stop();
            resolve(performance.now() - start);
          };
          if (how === "api") {
            window.qavBridge
              .listen(name, () => {
                if (++got === count) done(window.benchStop);
              })
              .then((stop) => {
                window.benchStop = stop;
                start = performance.now();
                window.benchArmed = true;
              });
          } else {
            const es = new EventSource("/__qav/events");
            es.addEventListener("ready", () => {
              start = performance.now();
              window.benchArmed = true;
            });
            es.onmessage = (m) => {
              const [event] = JSON.parse(m.data);
              if (event === name && ++got === count) done(() => es.close());
            };
          }
        });
        window.benchArmed = false;
      },
      { how, name, count },
    );

  const eventRate = async (how, round) => {
    const name = `bench-${how}-${round}`;
    await arm(how, name, events);
    await pageFor(how).waitForFunction(() => window.benchArmed);
    await app.hook({ kind: "emit", name, count: events, payload: { delta: "一段流式文本 stream text" } });
    const ms = await pageFor(how).evaluate(() => window.benchDone);
    return events / (ms / 1000);
  };

  const roundTrip = (how) =>
    pageFor(how === "api" ? "api" : "bare").evaluate(
      async ({ how, calls }) => {
        const raw = async () => {
          const res = await fetch("/__qav/invoke", {
            method: "POST",
            headers: { "content-type": "application/json" },
            body: JSON.stringify({ cmd: "get_tool_approval", args: {} }),
          });
          const a = await res.json();
          if (!a.ok) throw a.error;
          return a.value;
        };
        const one = how === "api" ? () => window.qavBridge.api.getToolApproval() : raw;
        for (let i = 0; i < 20; i++) await one();
        const start = performance.now();
        for (let i = 0; i < calls; i++) await one();
        return (performance.now() - start) / calls;
      },
      { how, calls },
    );

  const best = { api: 0, bare: 0, apiMs: Infinity, rawMs: Infinity };
  for (let round = 0; round < rounds; round++) {
    for (const how of round % 2 ? ["bare", "api"] : ["api", "bare"]) best[how] = Math.max(best[how], await eventRate(how, round));
    best.apiMs = Math.min(best.apiMs, await roundTrip("api"));
    best.rawMs = Math.min(best.rawMs, await roundTrip("raw"));
  }
  const eventRatio = best.api / best.bare;
  const callRatio = best.apiMs / best.rawMs;
  console.log(`events/s   api ${best.api.toFixed(0)}  bare page ${best.bare.toFixed(0)}  ratio ${eventRatio.toFixed(2)} (target >= 0.80)`);
  console.log(`round trip api ${best.apiMs.toFixed(3)} ms  raw fetch ${best.rawMs.toFixed(3)} ms  ratio ${callRatio.toFixed(2)} (target <= 1.10)`);
} finally {
  await browser.close();
  await app.stop();
}
