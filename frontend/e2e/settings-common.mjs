// Shared by the AI settings and remote access suites: a program with a data directory of its own
// whose network probes stay on loopback, the view's gallery page, and a log of the commands the
// page sends.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { openBrowser, startApp, waitLimit } from "./harness.mjs";

// STUN probes go to a closed loopback port: no test reaches past 127.0.0.1. A hand-written file
// needs the five keys of the first line, or the program ignores it.
export const BASE_CONFIG = {
  remote_enabled: false, host: "127.0.0.1", port: 8600, client_key: "qav_0123456789abcdef0123456789abcdef", revision: 1,
  access_password: "24681357", password_enabled: true, stun_servers: ["127.0.0.1:9"],
};

// One program and one browser for a suite; each test opens the view in a page of its own. A
// program of its own for one test may share the suite's browser (`browser`, which it leaves open).
export async function startSuite({ config = {}, browser: shared } = {}) {
  const app = await startApp({ files: { "config.json": { ...BASE_CONFIG, ...config } } });
  const browser = shared ?? (await openBrowser({ viewport: { width: 1000, height: 800 } }));
  return {
    app,
    browser,
    close: async () => {
      if (!shared) await browser.close();
      await app.stop();
    },
    // Runs `body` with the view open in a fresh page; `before` runs before the page loads.
    view: async (view, body, { before } = {}) => {
      if (before) await before(app);
      const page = await browser.context.newPage();
      page.on("pageerror", (e) => console.error("page error:", e));
      const calls = [];
      page.on("request", (req) => {
        if (!req.url().includes("/__qav/invoke")) return;
        try {
          calls.push(JSON.parse(req.postData() ?? "{}"));
        } catch {}
      });
      const answers = [];
      page.on("response", async (res) => {
        if (!res.url().includes("/__qav/invoke")) return;
        try {
          const { cmd } = JSON.parse(res.request().postData() ?? "{}");
          answers.push({ cmd, ...(await res.json()) });
        } catch {}
      });
      try {
        await page.goto(app.url(`/gallery.html?page=view&view=${view}`));
        await page.waitForSelector(`[data-view=${view}]`);
        const sent = (cmd) => calls.filter((c) => c.cmd === cmd);
        const answered = (cmd) => answers.filter((a) => a.cmd === cmd);
        await body({ app, page, sent, answered, config: () => readFileSync(join(app.dataDir, "config.json"), "utf8") });
      } finally {
        await page.close();
      }
    },
  };
}

// Sets a range or text input's value from inside the page, as a user's move would, so that
// several moves land within one short span however busy the machine is.
export function setValue(locator, value) {
  return locator.evaluate((el, v) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(el, v);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  }, value);
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits until `fn` answers something true (polled), or fails with `what`: the limit (what is left
// of the suite's time) only ends a wait that will never be met.
export async function until(fn, what, ms = waitLimit()) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}
