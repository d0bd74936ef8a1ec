// Approvals, background shell jobs and sub-agents in Chromium on the side gallery page, against
// the UI test mode (with its HTTP API) and the fake provider. UPDATE_BASELINES=1 rewrites the
// log panel's baseline.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { expectScreenshot, freePort, openBrowser, startApp, startFakeProvider, waitLimit } from "./harness.mjs";

const NO_MOTION = "*,*::before,*::after{transition:none!important;animation:none!important;caret-color:transparent!important}";

let app;
let browser;
let provider;
let apiPort;
let remote;
before(async () => {
  provider = await startFakeProvider();
  await provider.send({ default: { text: "好" } });
  apiPort = await freePort();
  app = await startApp();
  // The HTTP API, to answer an approval behind the page's back.
  await app.invoke("save_remote_config", { remoteEnabled: true, host: "127.0.0.1", port: apiPort });
  remote = await app.invoke("get_remote_config");
  apiPort = remote.port;
  await app.invoke("add_provider", { name: "fake", protocol: "openai", baseUrl: `${provider.baseUrl}/v1`, apiKey: "sk-test", model: "fake" });
  browser = await openBrowser();
});
after(async () => {
  await browser?.close();
  await app?.stop();
  await provider?.stop();
});

async function side({ clock = false } = {}) {
  const page = await browser.context.newPage();
  page.on("pageerror", (e) => console.error("page error:", e));
  if (clock) await page.clock.install();
  await page.goto(app.url("/gallery.html?page=side"));
  await page.addStyleTag({ content: NO_MOTION });
  await page.waitForFunction(() => window.qavSide?.current());
  // Events the hooks make the backend send before the page's stream is open reach no one.
  await page.waitForSelector("html[data-qav-events=open]", { state: "attached" });
  return page;
}

// A stopped job's report starts a follow-up turn in its session half a second later. Until its
// answer is stored, that turn holds the session and may take the provider's next queued answer.
async function followUpAnswered(sid) {
  await waitFor(async () => {
    const { messages } = await app.invoke("get_session", { sessionId: sid });
    const report = messages.findLastIndex((m) => JSON.stringify(m).includes("[后台任务已手动停止]"));
    return report >= 0 && report < messages.length - 1 && messages.at(-1).role === "assistant";
  }, "the answer to the stopped job's report");
}

const shellCall = (command, extra = {}) => ({ push: { toolCalls: [{ name: "shell", arguments: { command, ...extra } }] } });

async function waitFor(fn, what, ms = waitLimit()) {
  const until = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The text the backend refuses a change with when the settings file is at its bound.
const REFUSED = "设置内容过大：保存后 config.json 将超过 8 MB 的上限，本次修改未保存";

test("a refused approval mode or delegation switch shows the stored setting and says why", async () => {
  const page = await side();
  const button = page.getByTitle("工具审批");
  const stored = (await app.invoke("get_tool_approval")).mode;
  await waitFor(async () => (await button.getAttribute("data-mode")) === stored, "the stored mode");
  await app.hook({ kind: "fail-next", cmd: "set_tool_approval", error: REFUSED });
  await button.click();
  await page.getByRole("menuitem", { name: stored === "auto" ? "每次询问" : "自动审批（危险操作仍询问）" }).click();
  await page.getByTestId("approval-error").getByText(REFUSED, { exact: true }).waitFor();
  assert.deepEqual([await button.getAttribute("data-mode"), (await app.invoke("get_tool_approval")).mode], [stored, stored]);
  await page.keyboard.press("Escape");

  const auto = (await app.invoke("get_behavior_settings")).auto_delegate;
  await page.getByRole("button", { name: "委派子代理" }).click();
  const sw = page.getByTestId("delegate-switch");
  await waitFor(async () => (await sw.getAttribute("aria-checked")) === String(auto), "the stored delegation");
  await app.hook({ kind: "fail-next", cmd: "set_behavior_settings", error: REFUSED });
  await sw.click();
  await page.getByTestId("delegate-error").getByText(REFUSED, { exact: true }).waitFor();
  assert.deepEqual([await sw.getAttribute("aria-checked"), (await app.invoke("get_behavior_settings")).auto_delegate], [String(auto), auto]);
  await page.close();
});

test("under ask a shell call waits for its card; allow runs it; a card answered elsewhere shows 已过期", async () => {
  const page = await side();
  await page.getByTitle("工具审批").click();
  await page.getByRole("menuitem", { name: "每次询问" }).click();
  await waitFor(async () => (await app.invoke("get_tool_approval")).mode === "ask", "the mode to be stored");
  assert.equal(await page.getByTitle("工具审批").getAttribute("data-mode"), "ask");

  await provider.send(shellCall("echo approved-run"));
  await provider.send({ push: { text: "跑完了" } });
  const turn = page.evaluate(() => window.qavSide.send("跑一下"));
  const card = page.getByTestId("approval-card");
  await card.waitFor();
  assert.match(await card.textContent(), /AI 请求调用工具：shell.*"command": "echo approved-run"/s);
  await card.getByText("允许").click();
  await card.waitFor({ state: "detached" });
  await turn;
  const sid = await page.evaluate(() => window.qavSide.current());
  const { messages } = await app.invoke("get_session", { sessionId: sid });
  assert.match(JSON.stringify(messages), /approved-run\\n/, "the command ran");

  await provider.send(shellCall("echo never-run"));
  await provider.send({ push: { text: "没跑" } });
  const second = page.evaluate(() => window.qavSide.send("再跑"));
  await card.waitFor();
  const id = await card.getAttribute("data-approval");
  const res = await fetch(`http://127.0.0.1:${apiPort}/api/approvals/${id}`, {
    method: "POST",
    headers: { authorization: `Bearer ${remote.client_key}`, "x-access-password": remote.access_password, "content-type": "application/json" },
    body: JSON.stringify({ allow: false }),
  });
  assert.equal(res.status, 200);
  await card.getByText("允许").click();
  await card.getByText("已过期").waitFor();
  await card.waitFor({ state: "detached" });
  await second;
  await app.invoke("set_tool_approval", { mode: "allow_all" });
  await page.close();
});

test("a background job: badge, log with stamps, stop shows … until killed removes it", async () => {
  await app.invoke("set_tool_approval", { mode: "allow_all" });
  const page = await side();
  await provider.send(shellCall("echo one; sleep 0.2; echo two 1>&2; sleep 30", { background: true }));
  await provider.send({ push: { text: "后台跑着" } });
  await page.evaluate(() => window.qavSide.send("后台跑"));
  const badge = page.getByTestId("jobs-badge");
  await badge.waitFor();
  assert.equal(await badge.textContent(), "1");

  await page.getByTestId("jobs-button").click();
  const row = page.locator("[data-job]");
  assert.match(await row.textContent(), /echo one; sleep 0.2; echo two 1>&2; sleep 30\s*\d+s/);
  await row.click();
  const panel = page.getByTestId("log-panel");
  await panel.waitFor();
  await page.waitForFunction(() => /two/.test(document.querySelector("[data-testid=log-lines]")?.textContent ?? ""));
  const text = await page.getByTestId("log-lines").textContent();
  assert.match(text, /\[\d{4}\.\d{3}\]one/);
  assert.match(text, /\[\d{4}\.\d{3}\]two/);
  // The stamps vary from run to run; the shot shows them fixed.
  await page.evaluate(() => {
    for (const el of document.querySelectorAll("[data-testid=log-lines] .select-none")) el.textContent = "[0000.012]";
  });
  await expectScreenshot(page, "side-log-panel", { locator: panel });
  await panel.getByTitle("关闭").click();
  await panel.waitFor({ state: "detached" });

  // A window opened later lists the job from the backend, with its age so far.
  await new Promise((r) => setTimeout(r, 1100));
  const later = await side();
  await later.getByTestId("jobs-badge").waitFor();
  await later.getByTestId("jobs-button").click();
  assert.match(await later.getByTestId("job-elapsed").textContent(), /^([1-9]\d*)s$/);
  await later.close();

  await page.getByTestId("jobs-button").click();
  await page.evaluate(() => {
    window.sawEllipsis = false;
    new MutationObserver(() => {
      if (document.querySelector("[data-testid=job-stop]")?.textContent === "…") window.sawEllipsis = true;
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await page.getByTestId("job-stop").click();
  await badge.waitFor({ state: "detached" });
  assert.equal(await page.evaluate(() => window.sawEllipsis), true);
  assert.equal(await page.getByText("（暂无后台任务）").count(), 1);
  await followUpAnswered(await page.evaluate(() => window.qavSide.current()));
  await page.close();
});

// A flood of lines must not freeze the page: the panel keeps the newest 2,000 and draws them a
// slice of at most 200 rows a frame, so input is answered between two slices. The page's frames
// stand still (its clock is paused) and are stepped one at a time, so what each frame drew is
// seen whatever the machine's load; how long they take, bench/page_stalls.mjs measures.
test("20,000 log lines leave the newest 2,000 rows, drawn 200 at most a frame while the page answers input", async () => {
  await app.invoke("set_tool_approval", { mode: "allow_all" });
  const page = await side({ clock: true });
  // The job waits until the panel is open, then writes its lines as fast as it can.
  const go = join(app.dataDir, "log-go");
  const command = `while [ ! -e '${go}' ]; do sleep 0.1; done; seq 1 20000; sleep 30`;
  await provider.send(shellCall(command, { background: true }));
  await provider.send({ push: { text: "后台跑着" } });
  await page.evaluate(() => window.qavSide.send("刷日志"));
  await page.getByTestId("jobs-badge").waitFor();
  await page.getByTestId("jobs-button").click();
  await page.locator("[data-job]", { hasText: "seq 1 20000" }).click();
  const panel = page.getByTestId("log-panel");
  await panel.waitFor();
  // The rows each change of the list adds, and the keys the page has seen.
  await page.getByTestId("log-lines").evaluate((el) => {
    window.qavSlices = [];
    window.qavKeys = 0;
    new MutationObserver((records) => {
      let added = 0;
      for (const r of records) for (const n of r.addedNodes) added += n.nodeType === Node.ELEMENT_NODE ? 1 : 0;
      if (added) window.qavSlices.push(added);
    }).observe(el, { childList: true });
    document.addEventListener("keydown", () => window.qavKeys++, true);
  });
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  writeFileSync(go, "");
  const rows = () => page.getByTestId("log-lines").evaluate((el) => [el.children.length, el.firstElementChild?.textContent, el.lastElementChild?.textContent]);
  let answered = null;
  // One frame a step; the newest line comes first and the rows above it fill in over the next frames.
  await waitFor(async () => {
    await page.clock.runFor(16);
    const [count, first, last] = await rows();
    if (answered === null && /^\[[\d.]+\]\d+$/.test(last)) {
      // Some rows are drawn, the rest wait for later frames: a key is answered meanwhile.
      await page.keyboard.press("Shift");
      answered = [await page.evaluate(() => window.qavKeys), (await rows())[0] < 2000];
    }
    return count === 2000 && first?.endsWith("]18001") && last.endsWith("]20000");
  }, "the newest 2,000 rows", 120000);
  const slices = await page.evaluate(() => window.qavSlices);
  assert.ok(Math.max(...slices) <= 200, `rows added per change: ${slices.join(" ")}`);
  assert.deepEqual(answered, [1, true]);
  const [count, first] = await rows();
  assert.deepEqual([count, first.replace(/^\[[\d.]+\]/, "")], [2000, "18001"]);
  await page.clock.resume();
  await panel.getByText("停止任务").click();
  await page.getByTestId("jobs-badge").waitFor({ state: "detached" });
  await page.close();
});

test("a sub-agent done after 400 ms shows 1s and leaves 8 s later", async () => {
  const page = await side({ clock: true });
  // An installed clock still runs with the real one: paused, the time a loaded machine spends
  // between the "done" and the fast-forward does not count towards the 8 s.
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 60_000);
  const emit = (payload) => app.hook({ kind: "emit", name: "subagent-lifecycle", count: 1, payload });
  await emit({ phase: "spawn", session_id: "sub-1", parent: "p", title: "查资料", task: "找三篇文章", depth: 1 });
  const strip = page.getByTestId("subagent-strip");
  await strip.getByText("思考中").waitFor();
  await emit({ phase: "done", session_id: "sub-1", ms: 400, answer_chars: 10 });
  await strip.getByText("子代理完成 · 1s").waitFor();
  assert.match(await strip.textContent(), /查资料/);
  await page.clock.fastForward(7000);
  assert.equal(await strip.count(), 1);
  await page.clock.fastForward(1500);
  await strip.waitFor({ state: "detached" });
  await page.close();
});
