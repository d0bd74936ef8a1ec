// Floods the page must take without freezing, in Chromium against the UI test mode:
//   log:    a background job writes 20,000 lines while its log panel is open; the panel keeps
//           the newest 2,000 (drawn a slice at a time);
//   attach: a 150 MB image and a 150 MB document are picked for the composer, and refused
//           before they are read.
// Prints the page's longest task during each (target: at most 200 ms), the time until the
// newest 2,000 rows are drawn, and the time until each refusal shows (target: under 2,000 ms).
// The browser suites check what these depend on (the slices, the files left unread) but no
// figure: a test's machine may be as busy as it likes.
//
//   (cd frontend && npm ci && npm run build:e2e) && cmake --build build --target qav fake_provider_cli
//   node bench/page_stalls.mjs [rounds]
import { mkdtempSync, rmSync, truncateSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const harness = fileURLToPath(new URL("../frontend/e2e/harness.mjs", import.meta.url));
const { openBrowser, startApp, startFakeProvider, watchStalls } = await import(harness);
const rounds = Number(process.argv[2] ?? 3);
const STALL_GOAL = 200;
const REFUSAL_GOAL = 2000;

async function until(fn, what, ms = 120000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const worst = (xs) => Math.max(...xs);

async function logFlood(app, browser, provider, dir, round) {
  const page = await browser.open(app, "/gallery.html?page=side");
  await page.waitForFunction(() => window.qavSide?.current());
  await page.waitForSelector("html[data-qav-events=open]", { state: "attached" });
  const go = join(dir, `log-go-${round}`);
  // The job waits until the panel is open, then writes its lines as fast as it can; it is left
  // running (each round has its own), and ends with the program.
  const command = `: round${round}; while [ ! -e '${go}' ]; do sleep 0.1; done; seq 1 20000; sleep 600`;
  await provider.send({ push: { toolCalls: [{ name: "shell", arguments: { command, background: true } }] } });
  await provider.send({ push: { text: "后台跑着" } });
  await page.evaluate(() => window.qavSide.send("刷日志"));
  await page.getByTestId("jobs-badge").waitFor();
  await page.getByTestId("jobs-button").click();
  await page.locator("[data-job]", { hasText: `round${round};` }).click();
  await page.getByTestId("log-panel").waitFor();
  const stalls = await watchStalls(page);
  const t0 = Date.now();
  writeFileSync(go, "");
  const lines = page.getByTestId("log-lines");
  await until(
    () => lines.evaluate((el) => el.children.length === 2000 && /\]18001$/.test(el.firstElementChild?.textContent) && /\]20000$/.test(el.lastElementChild?.textContent)),
    "the newest 2,000 rows",
  );
  const drawn = Date.now() - t0;
  const stall = await stalls();
  await page.close();
  return { drawn, stall };
}

async function attach(app, browser, dir) {
  const page = await browser.open(app, "/gallery.html?page=chat-view");
  await page.waitForFunction(() => window.qavChatView?.currentId);
  const { id } = await app.invoke("create_session", { title: "大文件" });
  await page.evaluate(() => window.qavChatView.refreshSessions());
  await page.click(`[data-pick="${id}"]`);
  await page.waitForSelector(`[data-pick="${id}"][data-current="true"]`);
  // The big ones are sparse: 150 MB on paper, nothing on disk. A small one goes with each.
  const file = (name, text, size) => {
    const path = join(dir, name);
    writeFileSync(path, text);
    if (size) truncateSync(path, size);
    return path;
  };
  const out = [];
  for (const [input, files, error] of [
    ["[data-image-input]", [file("huge.png", "", 150 << 20), file("small.png", "png")], "图片不能超过 20MB：huge.png"],
    ["[data-doc-input]", [file("huge.csv", "", 150 << 20), file("small.csv", "a,b\n1,2\n")], "文件不能超过 50MB：huge.csv"],
  ]) {
    const stalls = await watchStalls(page);
    const t0 = Date.now();
    await page.setInputFiles(input, files);
    await page.locator("[data-attach-error]", { hasText: error }).waitFor({ timeout: 120000 });
    const refused = Date.now() - t0;
    await page.locator("[data-clear-attachments]").waitFor({ timeout: 120000 });
    out.push({ what: error.split("：")[1], refused, stall: await stalls() });
    await page.click("[data-clear-attachments]");
  }
  await page.close();
  return out;
}

const provider = await startFakeProvider();
await provider.send({ default: { text: "好" } });
const app = await startApp();
const browser = await openBrowser();
const dir = mkdtempSync(join(tmpdir(), "qav-stalls-"));
let met = true;
try {
  await app.invoke("add_provider", { name: "fake", protocol: "openai", baseUrl: `${provider.baseUrl}/v1`, apiKey: "sk-test", model: "fake" });
  await app.invoke("set_tool_approval", { mode: "allow_all" });
  const logs = [];
  const refusals = [];
  for (let i = 0; i < rounds; i++) {
    logs.push(await logFlood(app, browser, provider, dir, i));
    refusals.push(...(await attach(app, browser, dir)));
  }
  const logStall = worst(logs.map((r) => r.stall));
  console.log(`rounds: ${rounds}`);
  console.log(`log flood, 20,000 lines: newest 2,000 rows drawn after ${median(logs.map((r) => r.drawn))} ms median`);
  console.log(`log flood: longest task ${logStall.toFixed(0)} ms worst, ${median(logs.map((r) => r.stall)).toFixed(0)} ms median (target <= ${STALL_GOAL})`);
  for (const what of ["huge.png", "huge.csv"]) {
    const mine = refusals.filter((r) => r.what === what);
    const refused = worst(mine.map((r) => r.refused));
    const stall = worst(mine.map((r) => r.stall));
    console.log(`150 MB ${what}: refused after ${refused} ms worst (target < ${REFUSAL_GOAL}), longest task ${stall.toFixed(0)} ms (target <= ${STALL_GOAL})`);
    met &&= refused < REFUSAL_GOAL && stall <= STALL_GOAL;
  }
  met &&= logStall <= STALL_GOAL;
  console.log(met ? "all targets met" : "some target missed");
  process.exitCode = met ? 0 : 1;
} finally {
  await browser.close();
  await app.stop();
  await provider.stop();
  rmSync(dir, { recursive: true, force: true });
}
