// Harness of the browser suites (node's test runner + playwright-core + Debian's Chromium).
//
//   import { test, after } from "node:test";
//   import { startApp, openBrowser, startFakeProvider, startMcpServer, expectScreenshot } from "./harness.mjs";
//
//   const app = await startApp({ files: { "config.json": { ... } } });  // qav --qav-ui-test
//   const browser = await openBrowser();
//   after(async () => { await browser.close(); await app.stop(); });
//   const page = await browser.open(app);            // the app's page ("/" by default)
//   const gallery = await browser.open(app, "/gallery.html?page=bridge");
//   await app.invoke("list_sessions");                // a command, from node
//   await app.hook({ kind: "focus", focused: false }); // shell events and answers, see below
//   await expectScreenshot(page, "name");             // e2e/baselines/name.png, with a tolerance
//
// startApp(options) starts the program (`options.binary`, else QAV_BINARY) in its UI test mode
// with a fresh data directory
// (STUN probes go to a closed loopback port unless options.env sets QAV_STUN_SERVERS)
// (QAV_DATA_DIR) filled from `options.files` (relative path → JSON value or text), serving the
// pages of QAV_E2E_DIST or frontend/dist-e2e (the app and the gallery pages; `npm run
// build:e2e`; ctest builds them into build/frontend-e2e), packed as the program packs its own
// and served the same way, and waits for
// its QAV_UI_READY line. It answers { base, port, token, pid, dataDir, url(path), invoke(cmd,
// args), hook(body), windowLog(), fetch(path, init), stop() }. stop() ends that process (and the
// worker it started) by pid and removes the data directory. Hooks (POST /__qav/hook):
//   {kind:"focus", focused}, {kind:"moved", x, y}, {kind:"drag", type, paths, position}:
//       window notifications to the page; {kind:"moved", positions: [{x, y}, ...]}: a burst
//       of moves, sent to the page in one piece;
//   {kind:"save-dialog", path: "/x" | null}: the answer of the next save dialog (default: cancel);
//   {kind:"refuse-hotkey", error: "text" | null}: hotkey grabs fail with that text;
//   {kind:"fail-next", cmd, error}: the next call of `cmd` fails with `error`;
//   {kind:"window-state", maximized, position, size, monitor}: the window's recorded state;
//   {kind:"emit", name, count, payload}: that many backend events ({...payload, n}).
// windowLog() lists every call the recording shell received ({op, args}; the page's window
// operations under their bridge names, "window:toggle_maximize"). Window notifications reach
// the page as the events "window:focus", "window:moved" and "window:file-drop".
// Waits: every page and context of openBrowser() waits for an action, a locator or a navigation
// as long as what is left of the suite's own time-out (QAV_SUITE_TIMEOUT seconds, which ctest
// sets from the suite's TIMEOUT; 600 by default) allows, not Playwright's 30 s: a busy machine
// may take longer than that to lay out a large page. waitLimit() answers that time, for the
// suites' own waits.
// watchStalls(page) records the page's long tasks from then on and answers a function that
// reads the longest.
//
// startFakeProvider() starts the fake model provider (tests/harness/fake_provider_main.cpp) and
// answers { port, baseUrl, send(command), requests(), stop() }; startMcpServer() starts
// tests/node/mcp_server.mjs and answers { port, url, stop() }. Every process started here is
// ended by its pid. Environment: QAV_BINARY and FAKE_PROVIDER_BINARY (ctest sets both; the
// defaults are in build/), CHROMIUM (default /usr/bin/chromium), UPDATE_BASELINES=1 to write
// baselines anew.
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createServer } from "node:net";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const frontendDir = resolve(here, "..");
export const repoDir = resolve(frontendDir, "..");
export const qavBinary = () => process.env.QAV_BINARY || join(repoDir, "build", "qav");
const fakeProviderBinary = () => process.env.FAKE_PROVIDER_BINARY || join(repoDir, "build", "fake_provider_cli");

// The suite's own time-out, from the start of its process (the test runner starts one per suite).
const suiteStart = Date.now();
const suiteMs = (Number(process.env.QAV_SUITE_TIMEOUT) || 600) * 1000;

// How long a wait may last: what is left of the suite's time-out, less a margin in which a wait
// that is never met still fails with its own message before ctest ends the suite.
export function waitLimit() {
  return Math.max(10_000, suiteStart + suiteMs - Date.now() - 20_000);
}

// Resolves with the first line of `child`'s output that starts with `prefix` (the rest, trimmed).
function readyLine(child, prefix, what, timeoutMs = waitLimit()) {
  return new Promise((resolveLine, reject) => {
    const lines = createInterface({ input: child.stdout });
    let stderr = "";
    child.stderr?.on("data", (d) => (stderr = (stderr + d).slice(-4000)));
    const timer = setTimeout(() => reject(new Error(`${what} did not start in time\n${stderr}`)), timeoutMs);
    lines.on("line", (line) => {
      if (!line.startsWith(prefix)) return;
      clearTimeout(timer);
      resolveLine(line.slice(prefix.length).trim());
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`${what} exited with ${code}\n${stderr}`));
    });
  });
}

function endProcess(child, graceMs = 3000) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((done) => {
    const timer = setTimeout(() => {
      try {
        process.kill(child.pid, "SIGKILL");
      } catch {}
    }, graceMs);
    child.once("exit", () => {
      clearTimeout(timer);
      done();
    });
    try {
      process.kill(child.pid, "SIGTERM");
    } catch {
      clearTimeout(timer);
      done();
    }
  });
}

// The pids of a process's children (the program's worker), read before it ends.
// Every descendant, not only the direct children: the program's own helpers (the tools' Python
// environment being made, say) write into the data directory until they end.
function childPids(pid) {
  const out = [];
  try {
    for (const task of readdirSync(`/proc/${pid}/task`)) {
      const list = readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").trim();
      if (list) out.push(...list.split(/\s+/).map(Number));
    }
  } catch {}
  return out.concat(out.flatMap((c) => childPids(c)));
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// Ends the processes of `pids` that are still running, SIGTERM first.
async function endPids(pids, graceMs = 3000) {
  const left = () => pids.filter(alive);
  for (const pid of left()) try { process.kill(pid, "SIGTERM"); } catch {}
  const until = Date.now() + graceMs;
  while (left().length && Date.now() < until) await new Promise((r) => setTimeout(r, 50));
  for (const pid of left()) try { process.kill(pid, "SIGKILL"); } catch {}
}

function writeFiles(dir, files = {}) {
  for (const [rel, value] of Object.entries(files)) {
    const path = join(dir, rel);
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, typeof value === "string" ? value : JSON.stringify(value, null, 2));
  }
}

// The built pages packed as the program packs its own (once per folder and process).
const packs = new Map();
function pagesPack(dist = process.env.QAV_E2E_DIST ?? join(frontendDir, "dist-e2e")) {
  if (packs.has(dist)) return packs.get(dist);
  if (!existsSync(join(dist, "index.html"))) throw new Error(`${dist} has no pages: run npm run build:e2e`);
  const out = join(mkdtempSync(join(tmpdir(), "qav-pages-")), "pages.pack");
  const r = spawnSync(process.execPath, [join(repoDir, "tools", "pack_assets.mjs"), dist, out], { stdio: "inherit" });
  if (r.status !== 0) throw new Error(`packing ${dist} failed`);
  packs.set(dist, out);
  process.on("exit", () => rmSync(dirname(out), { recursive: true, force: true }));
  return out;
}

export async function startApp(options = {}) {
  const dataDir = mkdtempSync(join(tmpdir(), "qav-ui-"));
  writeFiles(dataDir, options.files);
  const child = spawn(options.binary ?? qavBinary(), ["--qav-ui-test"], {
    env: { ...process.env, QAV_DATA_DIR: dataDir, QAV_UI_PACK: pagesPack(options.dist), QAV_HEADLESS: "1", QAV_STUN_SERVERS: "127.0.0.1:9", ...options.env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  const ready = JSON.parse(await readyLine(child, "QAV_UI_READY", "qav --qav-ui-test"));
  const base = `http://127.0.0.1:${ready.port}`;
  const headers = { "x-qav-token": ready.token };
  const call = async (path, body) => {
    const res = await fetch(base + path, {
      method: "POST",
      headers: { ...headers, "content-type": "application/json" },
      body: JSON.stringify(body),
    });
    if (!res.ok) throw new Error(`${path}: HTTP ${res.status}`);
    const answer = await res.json();
    if (!answer.ok) throw answer.error;
    return answer.value;
  };
  return {
    base,
    port: ready.port,
    token: ready.token,
    pid: child.pid,
    dataDir,
    child,
    // The page's first address, which hands the token over as a cookie.
    url: (path = "/") => `${base}${path}${path.includes("?") ? "&" : "?"}qav_token=${ready.token}`,
    invoke: (cmd, args = {}) => call("/__qav/invoke", { cmd, args }),
    hook: (body) => call("/__qav/hook", body),
    windowLog: async () => (await fetch(`${base}/__qav/window-log`, { headers })).json(),
    fetch: (path, init = {}) => fetch(base + path, { ...init, headers: { ...headers, ...init.headers } }),
    stop: async () => {
      const children = childPids(child.pid);
      await endProcess(child);
      await endPids(children);
      rmSync(dataDir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    },
  };
}

export async function openBrowser(options = {}) {
  const profile = mkdtempSync(join(tmpdir(), "qav-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    // Only the fonts the baselines were drawn with, whatever else is installed.
    env: { ...process.env, FONTCONFIG_FILE: join(here, "fonts.conf") },
    viewport: options.viewport ?? { width: 1120, height: 740 },
    deviceScaleFactor: 1,
    locale: options.locale ?? "zh-CN",
    colorScheme: options.colorScheme ?? "light",
    // Further context options, e.g. { hasTouch: true, isMobile: true } for a device without hover.
    ...options.context,
    timeout: waitLimit(),
  });
  // Each page waits as long as the suite's time then left allows.
  const limitWaits = (target) => {
    target.setDefaultTimeout(waitLimit());
    target.setDefaultNavigationTimeout(waitLimit());
  };
  limitWaits(context);
  context.on("page", limitWaits);
  for (const page of context.pages()) limitWaits(page);
  return {
    context,
    // Opens `path` of the app in a new page and waits for it to load.
    open: async (app, path = "/") => {
      const page = await context.newPage();
      page.on("pageerror", (e) => console.error("page error:", e));
      await page.goto(app.url(path));
      return page;
    },
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A port on the loopback that nothing listens on (for a server the program is to start).
export function freePort() {
  return new Promise((done, fail) => {
    const srv = createServer();
    srv.on("error", fail);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => done(port));
    });
  });
}

export async function startFakeProvider() {
  const child = spawn(fakeProviderBinary(), [], { stdio: ["pipe", "pipe", "pipe"] });
  const lines = [];
  const waiting = [];
  const ready = JSON.parse(await readyLine(child, "FAKE_PROVIDER_READY", "fake provider"));
  createInterface({ input: child.stdout }).on("line", (line) => {
    lines.push(line);
    if (line === "OK") waiting.shift()?.(lines.splice(0));
  });
  const send = (command) =>
    new Promise((done) => {
      waiting.push(done);
      child.stdin.write(JSON.stringify(command) + "\n");
    });
  return {
    port: ready.port,
    baseUrl: ready.baseUrl,
    send,
    requests: async () => {
      const got = await send({ requests: true });
      const line = got.find((l) => l.startsWith("REQUESTS "));
      return JSON.parse(line.slice("REQUESTS ".length));
    },
    stop: async () => {
      child.stdin.end();
      await endProcess(child);
    },
  };
}

export async function startMcpServer(args = []) {
  const child = spawn(process.execPath, [join(repoDir, "tests", "node", "mcp_server.mjs"), "--port", "0", ...args], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  const port = await new Promise((done, reject) => {
    createInterface({ input: child.stdout }).once("line", (l) => done(Number(l.trim())));
    child.on("exit", (code) => reject(new Error(`mcp server exited with ${code}`)));
  });
  return { port, url: `http://127.0.0.1:${port}/mcp`, stop: () => endProcess(child) };
}

// Starts recording the page's main-thread stalls (long tasks, 50 ms and more); the answer reads
// the longest since then, in milliseconds (0 when there was none).
export async function watchStalls(page) {
  await page.evaluate(() => {
    const seen = (window.__qavStalls = []);
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) seen.push(e.duration);
    }).observe({ type: "longtask" });
  });
  return () => page.evaluate(() => Math.max(0, ...window.__qavStalls));
}

// Compares a screenshot of `page` (or of `options.locator`) with e2e/baselines/<name>.png: at
// most `options.maxDiffRatio` (default 0.5%) of the pixels may differ by more than
// `options.threshold` (default 24 of 255) in a channel. A missing baseline, or
// UPDATE_BASELINES=1, writes it. The comparison runs in the browser, which decodes both images.
export async function expectScreenshot(page, name, options = {}) {
  const file = join(here, "baselines", `${name}.png`);
  const shot = await (options.locator ?? page).screenshot({ animations: "disabled" });
  if (process.env.UPDATE_BASELINES === "1" || !existsSync(file)) {
    mkdirSync(dirname(file), { recursive: true });
    writeFileSync(file, shot);
    return { written: true };
  }
  const result = await comparePng(page, readFileSync(file), shot, options.threshold ?? 24);
  const allowed = options.maxDiffRatio ?? 0.005;
  if (result.sizeDiffers || result.ratio > allowed) {
    const out = join(tmpdir(), `qav-shot-${name}-${Date.now()}.png`);
    writeFileSync(out, shot);
    throw new Error(
      `screenshot ${name} differs from its baseline: ${result.sizeDiffers ? "size " + result.size : (result.ratio * 100).toFixed(2) + "% of pixels"} (new image: ${out})`,
    );
  }
  return result;
}

export async function comparePng(page, a, b, threshold = 24) {
  const other = await page.context().newPage();
  try {
    return await other.evaluate(
      async ({ a, b, threshold }) => {
        const load = async (b64) => createImageBitmap(await (await fetch(`data:image/png;base64,${b64}`)).blob());
        const [ia, ib] = await Promise.all([load(a), load(b)]);
        if (ia.width !== ib.width || ia.height !== ib.height)
          return { sizeDiffers: true, size: `${ia.width}x${ia.height} → ${ib.width}x${ib.height}`, ratio: 1 };
        const pixels = (img) => {
          const c = new OffscreenCanvas(img.width, img.height);
          const g = c.getContext("2d");
          g.drawImage(img, 0, 0);
          return g.getImageData(0, 0, img.width, img.height).data;
        };
        const pa = pixels(ia);
        const pb = pixels(ib);
        let differ = 0;
        for (let i = 0; i < pa.length; i += 4) {
          if (
            Math.abs(pa[i] - pb[i]) > threshold ||
            Math.abs(pa[i + 1] - pb[i + 1]) > threshold ||
            Math.abs(pa[i + 2] - pb[i + 2]) > threshold ||
            Math.abs(pa[i + 3] - pb[i + 3]) > threshold
          )
            differ++;
        }
        return { sizeDiffers: false, ratio: differ / (pa.length / 4) };
      },
      { a: a.toString("base64"), b: b.toString("base64"), threshold },
    );
  } finally {
    await other.close();
  }
}
