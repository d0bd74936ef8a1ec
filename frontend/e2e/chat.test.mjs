// The chat view in Chromium against the real backend (UI test mode) and the scripted fake
// provider: streamed turns, the send queue, interrupting and resuming, two sessions at once,
// entries added by backend events, failures, attachments through the real commands and dropped
// paths. The page is the view with a plain session picker (gallery "chat-view").
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { mkdtempSync, rmSync, truncateSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { expectScreenshot, freePort, openBrowser, startApp, startFakeProvider, waitLimit } from "./harness.mjs";

let app;
let browser;
let page;
let provider;
const apiKey = `qav_${randomBytes(16).toString("hex")}`;
let apiPort;

before(async () => {
  apiPort = await freePort();
  provider = await startFakeProvider();
  app = await startApp({
    files: {
      "config.json": {
        remote_enabled: true, host: "127.0.0.1", port: apiPort, client_key: apiKey,
        access_password: null, password_enabled: false, revision: 1,
      },
    },
  });
  await app.invoke("add_provider", { name: "fake", protocol: "openai", baseUrl: `${provider.baseUrl}/v1`, apiKey: "sk-test", model: "fake-model" });
  browser = await openBrowser();
  page = await browser.open(app, "/gallery.html?page=chat-view");
  await page.waitForFunction(() => window.qavChatView?.currentId);
});

after(async () => {
  await browser?.close();
  await app?.stop();
  await provider?.stop();
});

const list = () => page.locator("[data-message-list]");
const area = () => page.locator("[data-composer] textarea");
const chunks = (prefix, n) => Array.from({ length: n }, (_, i) => `${prefix}${i} `);
const shown = () => page.evaluate(() => window.qavChatView.messages.map((m) => [m.role, m.content]));

async function newSession(title) {
  const { id } = await app.invoke("create_session", { title });
  await page.evaluate(() => window.qavChatView.refreshSessions());
  await page.click(`[data-pick="${id}"]`);
  await page.waitForSelector(`[data-pick="${id}"][data-current="true"]`);
  // The picked session's read has answered (a new session is empty): a read answered after the
  // turn below would replace its entries.
  await page.waitForSelector("[data-message-list]:not([aria-busy])");
  await page.waitForFunction(() => window.qavChatView.messages.length === 0);
  return id;
}

async function send(text) {
  await area().fill(text);
  await area().press("Enter");
}

// The chat requests the provider received whose last user message contains `text`.
async function requestsWith(text) {
  return (await provider.requests()).filter((r) => r.path.endsWith("/chat/completions") && r.body.includes(text));
}

test("a finished conversation looks as before", async () => {
  await newSession("截图");
  await provider.send({ push: { text: "## 结果\n\n磁盘还剩 **17G**：\n\n| 分区 | 可用 |\n| --- | ---: |\n| / | 17G |\n\n`df -h` 已执行。" } });
  await send("看看磁盘");
  await list().locator("table").waitFor();
  await page.waitForSelector("[data-live]", { state: "detached" });
  await page.mouse.move(0, 0);
  // The shown messages only: the pieces around the list change its height.
  await expectScreenshot(page, "chat-conversation", { locator: list().locator("[data-shown]") });
});

test("a streamed answer shows thinking, a shell card and the text, then the final messages", async () => {
  await newSession("流式");
  await provider.send({ push: { text: "", reasoning: "先列一下目录", toolCalls: [{ name: "shell", arguments: { command: "echo qav-tool-out" } }] } });
  // The answer stops after its first piece of text until the live turn has been seen, however slow the machine.
  await provider.send({ push: { textChunks: ["第一段", "，继续", "，结束。"], hold: "streamed", holdAfter: 2 } });
  await send("列一下");
  const live = page.locator("[data-live]");
  await live.locator('[data-toolcard="shell"]').waitFor();
  await live.locator("[data-thinking]").waitFor();
  await live.locator("[data-caret]").waitFor();
  assert.match(await live.innerText(), /先列一下目录/);
  await provider.send({ release: "streamed" });
  await live.waitFor({ state: "detached" });
  const agent = list().locator('[data-entry="agent"]');
  await agent.filter({ hasText: "第一段，继续，结束。" }).waitFor();
  assert.equal(await list().locator('[data-entry="agent"] [data-toolcard="shell"]').count(), 1);
  assert.deepEqual((await shown()).filter(([r]) => r === "user"), [["user", "列一下"]]);
  assert.equal(await page.locator("[data-send]").isVisible(), true);
});

test("a message typed during a turn shows at once and is sent after it", async () => {
  await newSession("排队");
  // The first answer stops after a piece until the test lets it go on.
  await provider.send({ push: { textChunks: chunks("slow", 6), hold: "queued", holdAfter: 1 } });
  await provider.send({ push: { text: "second answer" } });
  await send("first");
  await page.locator("[data-stop]").waitFor();
  assert.equal(await area().getAttribute("placeholder"), "本对话执行中，可切换其他对话继续…");
  await send("second");
  // Shown before the running turn ends, and waiting in the queue.
  await list().locator('[data-entry="user"]', { hasText: "second" }).waitFor();
  await page.locator('[data-queue-chip="0"]', { hasText: "second" }).waitFor();
  assert.equal((await requestsWith("second")).length, 0);
  await provider.send({ release: "queued" });
  await list().locator('[data-entry="agent"]', { hasText: "second answer" }).waitFor();
  await page.locator("[data-queue-row]").waitFor({ state: "detached" });
  const users = (await shown()).filter(([r]) => r === "user").map(([, c]) => c);
  assert.deepEqual(users, ["first", "second"]);
});

test("stop interrupts, leaves the queue paused, and resume sends it", async () => {
  await newSession("中断");
  // Held after a few pieces: the stop comes while it streams. The stopped stream is let go at the end.
  await provider.send({ push: { textChunks: chunks("long", 40), hold: "stopped", holdAfter: 3 } });
  await provider.send({ push: { text: "resumed answer" } });
  await send("long one");
  await page.locator("[data-live] [data-caret]").waitFor();
  await send("queued one");
  await page.locator('[data-queue-chip="0"]').waitFor();
  await page.click("[data-stop]");
  await list().getByText("对话已中断").waitFor();
  await page.locator("[data-queue-paused]").waitFor();
  await page.locator("[data-send]").waitFor();
  await page.waitForTimeout(300);
  assert.equal((await requestsWith("queued one")).length, 0);
  await page.click("[data-resume]");
  await list().locator('[data-entry="agent"]', { hasText: "resumed answer" }).waitFor();
  assert.equal((await requestsWith("queued one")).length, 1);
  await page.locator("[data-queue-row]").waitFor({ state: "detached" });
  await provider.send({ release: "stopped" });
});

test("two sessions stream at once, each with its own live turn", async () => {
  const a = await newSession("甲");
  // Each stream stops after a few pieces until the test lets it go on: both still run below,
  // however slow the machine.
  await provider.send({ push: { textChunks: chunks("alpha", 14), chunkDelayMs: 50, hold: "alpha", holdAfter: 3 } });
  await provider.send({ push: { textChunks: chunks("beta", 10), chunkDelayMs: 50, hold: "beta", holdAfter: 3 } });
  await send("to A");
  await page.locator("[data-live] [data-caret]").waitFor();
  const b = await newSession("乙");
  await send("to B");
  await page.locator("[data-live]", { hasText: "beta0" }).waitFor();
  assert.equal(await page.evaluate(([a, b]) => [window.qavChatView.running[a], window.qavChatView.running[b]], [a, b]).then(String), "true,true");
  assert.doesNotMatch(await page.locator("[data-live]").innerText(), /alpha/);
  await page.click(`[data-pick="${a}"]`);
  await page.locator("[data-live]", { hasText: "alpha" }).waitFor();
  assert.doesNotMatch(await page.locator("[data-live]").innerText(), /beta/);
  await provider.send({ release: "alpha" });
  await list().locator('[data-entry="agent"]', { hasText: "alpha13" }).waitFor();
  await provider.send({ release: "beta" });
  await page.click(`[data-pick="${b}"]`);
  await list().locator('[data-entry="agent"]', { hasText: "beta9" }).waitFor();
  assert.deepEqual((await shown()).map(([r, c]) => [r, c.trim()]), [["user", "to B"], ["assistant", chunks("beta", 10).join("").trim()]]);
});

// Reads of the session are held until the test lets each go: the moments between a switch and
// its read's answer, however short they are otherwise, last as long as the test looks.
test("right after a switch no message of another session shows under the new one's live turn; a late read of the left one is dropped", async () => {
  const a = await newSession("左");
  await provider.send({ push: { text: "左边的回答" } });
  await send("左边的问题");
  await list().locator('[data-entry="agent"]', { hasText: "左边的回答" }).waitFor();
  await page.waitForSelector("[data-live]", { state: "detached" });
  const b = await newSession("右");
  await provider.send({ push: { textChunks: chunks("right", 8), hold: "switch", holdAfter: 2 } });
  await send("右边的问题");
  await page.locator("[data-live] [data-caret]").waitFor();
  await page.click(`[data-pick="${a}"]`);
  await list().locator('[data-entry="agent"]', { hasText: "左边的回答" }).waitFor();
  await page.waitForSelector("[data-message-list]:not([aria-busy])");

  const held = [];
  const isRead = (req) => (req.postData() ?? "").includes('"get_session"');
  await page.route("**/__qav/invoke*", async (route) => {
    if (isRead(route.request())) await new Promise((go) => held.push({ body: route.request().postData(), go }));
    await route.continue();
  });
  const asked = async (id, n = 1) => {
    for (let i = 0; i < 1200 && held.filter((h) => h.body.includes(id)).length < n; i++) await new Promise((r) => setTimeout(r, 25));
    assert.ok(held.filter((h) => h.body.includes(id)).length >= n, `the page asked for ${id}`);
  };
  const release = (id) => held.filter((h) => h.body.includes(id)).forEach((h) => h.go());
  const noneOfLeft = async (when) => {
    const text = await list().innerText();
    assert.doesNotMatch(text, /左边的/, when);
    assert.equal(await page.locator("[data-live]").count(), 1, when);
  };
  try {
    await page.click(`[data-pick="${b}"]`);
    await asked(b);
    await page.locator("[data-live]").waitFor();
    await noneOfLeft("right after the switch");
    assert.equal(await list().getAttribute("aria-busy"), "true");

    // Away and back while both reads wait: the left one's answer comes last of all and is dropped.
    await page.click(`[data-pick="${a}"]`);
    await asked(a);
    await page.click(`[data-pick="${b}"]`);
    await asked(b, 2);
    const leftAnswered = page.waitForResponse((res) => isRead(res.request()) && res.request().postData().includes(a));
    release(a);
    await leftAnswered;
    for (let i = 0; i < 5; i++) {
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 20))));
      await noneOfLeft("after the left session's late read");
    }
    release(b);
    await list().locator('[data-entry="user"]', { hasText: "右边的问题" }).waitFor();
    await noneOfLeft("after the read");
  } finally {
    for (const h of held) h.go();
    await page.unroute("**/__qav/invoke*");
    await provider.send({ release: "switch" });
  }
  await page.waitForSelector("[data-live]", { state: "detached" });
});

test("backend entries land only in their own session", async () => {
  const id = await newSession("图片");
  const dataUrl = "data:image/svg+xml;base64," + Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"/>').toString("base64");
  await app.hook({ kind: "emit", name: "chat-image", payload: { session: "someone-else", data_url: dataUrl, path: "/tmp/x.png" } });
  await app.hook({ kind: "emit", name: "chat-image", payload: { session: id } });
  await app.hook({ kind: "emit", name: "syntax-warning", payload: { session: id, path: "/w/bad.py", error: "line 3: invalid syntax" } });
  await list().getByText("line 3: invalid syntax").waitFor();
  assert.equal(await list().locator("[data-image]").count(), 0);
  await app.hook({ kind: "emit", name: "chat-image", payload: { session: id, data_url: dataUrl, path: "/tmp/x.png" } });
  await list().locator("[data-image]").waitFor();
  assert.equal(await list().locator("[data-image]").count(), 1);
});

// The failure line is the view's own (the store never holds it): reads of the session keep it,
// also one asked before the failure and answered after it, until the next turn.
test("an error with a partial answer adds the partial text and the failure, which later reads keep", async () => {
  const settings = await app.invoke("get_behavior_settings");
  const set = (compat) =>
    app.invoke("set_behavior_settings", {
      autoDrive: settings.auto_drive, toolApproval: settings.tool_approval, moderationEnabled: settings.moderation_enabled,
      autoDelegate: settings.auto_delegate, compatMode: compat, subagentMax: settings.subagent_max,
    });
  const id = await newSession("部分");
  await set(true);
  // Reads of the session wait until the failure shows.
  let release;
  const held = new Promise((r) => (release = r));
  let asked = 0;
  const isRead = (req) => (req.postData() ?? "").includes('"get_session"');
  await page.route("**/__qav/invoke*", async (route) => {
    if (isRead(route.request())) {
      asked++;
      await held;
    }
    await route.continue();
  });
  try {
    await app.hook({ kind: "emit", name: "sessions-updated", payload: id });
    for (const end = Date.now() + waitLimit(); asked === 0 && Date.now() < end; ) await new Promise((r) => setTimeout(r, 25));
    assert.ok(asked > 0, "the page asked for the session");
    await provider.send({ push: { textChunks: ["半截", "回答"], streamError: "model exploded" } });
    await send("hello");
    await list().getByText(/^调用失败：/).waitFor();
    const answered = page.waitForResponse((res) => isRead(res.request()));
    release();
    await answered;
  } finally {
    release();
    await page.unroute("**/__qav/invoke*");
    await set(false);
  }
  const expectShown = async () => {
    const entries = await shown();
    assert.deepEqual(entries[0], ["user", "hello"]);
    assert.equal(entries.length, 3, JSON.stringify(entries));
    assert.match(entries[1][1], /半截回答/);
    assert.match(entries[2][1], /^调用失败：.*model exploded/);
  };
  // The held read has been applied by now or within a few frames; the line stays through it.
  for (let i = 0; i < 10; i++) {
    await expectShown();
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 20))));
  }
  // A read asked after the failure keeps it too.
  await app.hook({ kind: "emit", name: "sessions-updated", payload: id });
  await page.waitForResponse((res) => isRead(res.request()));
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 20))));
  await expectShown();
});

test("a CSV goes through the real extraction into the composed message", async () => {
  await newSession("表格");
  await page.setInputFiles("[data-doc-input]", { name: "scores.csv", mimeType: "text/csv", buffer: Buffer.from("name,score\nalice,91\nbob,78\n") });
  await page.locator('[data-tray-doc="scores.csv"]').waitFor();
  await provider.send({ push: { text: "got the table" } });
  await send("look");
  await list().locator('[data-entry="agent"]', { hasText: "got the table" }).waitFor();
  const stored = (await shown())[0][1];
  assert.ok(stored.startsWith("【附件：scores.csv】\n") && stored.endsWith("\n\n---\n\nlook"), stored);
  const got = await requestsWith("【附件：scores.csv】");
  assert.equal(got.length, 1);
  assert.match(got[0].body, /alice/);
  assert.equal(await page.locator("[data-tray]").count(), 0);
});

test("a 150 MB file is refused before it is read, the others kept", async () => {
  await newSession("大文件");
  const dir = mkdtempSync(join(tmpdir(), "qav-big-"));
  // Every read of a file's bytes in the page, by the file's name (a slice reads its file's).
  await page.evaluate(() => {
    window.qavReads = [];
    window.qavUnwatch = [];
    const watch = (proto, names) => {
      for (const name of names) {
        const real = proto[name];
        proto[name] = function (...args) {
          const blob = proto === FileReader.prototype ? args[0] : this;
          window.qavReads.push(blob?.qavName ?? blob?.name ?? "?");
          const out = real.apply(this, args);
          if (name === "slice" && out) out.qavName = blob?.qavName ?? blob?.name;
          return out;
        };
        window.qavUnwatch.push(() => (proto[name] = real));
      }
    };
    watch(FileReader.prototype, ["readAsDataURL", "readAsArrayBuffer", "readAsText", "readAsBinaryString"]);
    watch(Blob.prototype, ["arrayBuffer", "text", "stream", "bytes", "slice"]);
  });
  try {
    // The big ones are sparse: 150 MB on paper, nothing on disk.
    const file = (name, text, size) => {
      const path = join(dir, name);
      writeFileSync(path, text);
      if (size) truncateSync(path, size);
      return path;
    };
    const cases = [
      ["[data-image-input]", [file("huge.png", "", 150 << 20), file("small.png", "png")], "图片不能超过 20 MiB：huge.png", "[data-tray-image]"],
      ["[data-doc-input]", [file("huge.csv", "", 150 << 20), file("small.csv", "a,b\n1,2\n")], "文件不能超过 50 MiB：huge.csv", '[data-tray-doc="small.csv"]'],
    ];
    for (const [input, files, error, kept] of cases) {
      await page.evaluate(() => (window.qavReads.length = 0));
      await page.setInputFiles(input, files);
      await page.locator("[data-attach-error]", { hasText: error }).waitFor();
      await page.locator(kept).waitFor();
      const reads = await page.evaluate(() => window.qavReads);
      assert.ok(reads.some((n) => n.startsWith("small.")) && !reads.some((n) => n.startsWith("huge.")), `files read: ${reads.join(", ")}`);
      await page.click("[data-clear-attachments]");
    }
  } finally {
    await page.evaluate(() => window.qavUnwatch.forEach((undo) => undo()));
    rmSync(dir, { recursive: true, force: true });
  }
});

test("a document of 51,000,000 bytes, within the composer's 50 MiB, reaches its extraction through the bridge", async () => {
  await newSession("大文档");
  const dir = mkdtempSync(join(tmpdir(), "qav-doc-"));
  try {
    // Sparse: 51 MB on paper, nothing on disk; a small one after it, read once it has its answer.
    const path = join(dir, "big.csv");
    writeFileSync(path, "");
    truncateSync(path, 51_000_000);
    writeFileSync(join(dir, "small.csv"), "a,b\n1,2\n");
    await page.setInputFiles("[data-doc-input]", [path, join(dir, "small.csv")]);
    await page.locator('[data-tray-doc="small.csv"]').waitFor();
    // The extraction's own answer (its text would be longer than it keeps), not the bridge's refusal.
    assert.equal(await page.locator("[data-attach-error]").textContent(), "解析失败：big.csv — 提取的文本过长：超过上限 20 MB");
    await page.click("[data-clear-attachments]");
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test("a loopback page is fetched into an attachment", async () => {
  const server = createServer((_req, res) => {
    res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
    res.end("<html><head><title>测试页面</title></head><body><p>页面正文 qav-web-body</p></body></html>");
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const address = `http://127.0.0.1:${server.address().port}/page`;
  try {
    await newSession("网页");
    await page.click("[data-attach]");
    await page.click('[data-menu="chat.addUrl"]');
    const field = page.locator("[data-url-row] input");
    assert.equal(await field.evaluate((el) => el === document.activeElement), true);
    await field.fill(address);
    await field.press("Enter");
    await page.locator('[data-tray-doc="测试页面"]').waitFor();
    assert.equal(await page.locator("[data-url-row]").count(), 0);
    await provider.send({ push: { text: "read the page" } });
    await send("summarise");
    await list().locator('[data-entry="agent"]', { hasText: "read the page" }).waitFor();
    const got = await requestsWith("qav-web-body");
    assert.equal(got.length, 1);
    const body = JSON.parse(got[0].body);
    const user = body.messages.filter((m) => m.role === "user").at(-1).content;
    assert.ok(user.startsWith(`【附件：测试页面】\n来源：${address}\n\n# 测试页面\n\n`), user);
    assert.ok(user.endsWith("\n\n---\n\nsummarise"), user);
  } finally {
    server.close();
  }
});

test("dropped paths become links in the composer", async () => {
  await newSession("拖放");
  await area().fill("see");
  await app.hook({ kind: "drag", type: "enter", paths: ["/home/u/proj/"], position: { x: 100, y: 100 } });
  await page.locator("[data-drop-overlay]").waitFor();
  await app.hook({ kind: "drag", type: "drop", paths: ["/home/u/proj/", "/tmp/a b.txt"], position: { x: 100, y: 100 } });
  await page.locator("[data-drop-overlay]").waitFor({ state: "detached" });
  assert.equal(await area().inputValue(), "see\n[proj](<file:///home/u/proj>)\n[a b.txt](<file:///tmp/a b.txt>)");
  await area().fill("");
});

test("a session kept busy through the HTTP API shows the refusal", async () => {
  const id = await newSession("忙碌");
  // The API's turn is held after a piece until the window has been refused.
  await provider.send({ push: { textChunks: chunks("api", 10), hold: "busy", holdAfter: 1 } });
  const remote = fetch(`http://127.0.0.1:${apiPort}/api/chat`, {
    method: "POST",
    headers: { authorization: `Bearer ${apiKey}`, "content-type": "application/json" },
    body: JSON.stringify({ session_id: id, message: "from the api" }),
  });
  const until = Date.now() + waitLimit();
  while (!(await requestsWith("from the api")).length && Date.now() < until) await new Promise((r) => setTimeout(r, 50));
  await send("from the window");
  await list().getByText(/^调用失败：/).waitFor();
  assert.equal(await page.locator("[data-live]").count(), 0);
  await provider.send({ release: "busy" });
  const answer = await remote;
  assert.equal(answer.status, 200);
});

// Whether `first` comes before `second` in the document.
async function precedes(first, second) {
  const b = await second.elementHandle();
  return first.evaluate((a, other) => !!(a.compareDocumentPosition(other) & Node.DOCUMENT_POSITION_FOLLOWING), b);
}

test("text written before a tool call reads above its card, live, stored and after a reload", async () => {
  const id = await newSession("先后");
  await provider.send({ push: { text: "先看一下目录。", toolCalls: [{ name: "shell", arguments: { command: "echo qav-order" } }] } });
  // The second round waits, so the first round's card stays in the live turn.
  await provider.send({ push: { textChunks: ["看完了。"], hold: "order", holdAfter: 0 } });
  await send("看看");
  const card = page.locator("[data-live] [data-live-card]");
  const liveTool = card.locator('[data-toolcard="shell"]');
  await liveTool.waitFor();
  const liveText = card.locator("[data-bubble]", { hasText: "先看一下目录。" });
  await liveText.waitFor();
  assert.equal(await precedes(liveText, liveTool), true, "live: the text above the card");
  await provider.send({ release: "order" });
  await page.waitForSelector("[data-live]", { state: "detached" });
  const storedOrder = async () => {
    const entry = list().locator('[data-entry="agent"]', { has: page.locator('[data-toolcard="shell"]') });
    await entry.waitFor();
    const text = entry.locator("[data-bubble]", { hasText: "先看一下目录。" });
    return precedes(text, entry.locator('[data-toolcard="shell"]'));
  };
  assert.equal(await storedOrder(), true, "stored: the text above the card");
  // The store keeps the round as one message: its text and its calls.
  const { messages } = await app.invoke("get_session", { sessionId: id });
  const round = messages.find((m) => m.tool_calls?.length);
  assert.equal(round.content, "先看一下目录。");
  await page.reload();
  await page.waitForFunction((want) => window.qavChatView?.currentId === want, id);
  assert.equal(await storedOrder(), true, "after a reload: the text above the card");
});

test("double dollars on a line of their own are a centred display formula", async () => {
  await newSession("公式");
  await provider.send({ push: { text: "质能方程：\n$$E=mc^2$$\n其中 $c$ 是光速。" } });
  await send("公式");
  const bubble = list().locator('[data-entry="agent"] [data-bubble]', { hasText: "质能方程" });
  const display = bubble.locator(".katex-display");
  await display.waitFor();
  await page.waitForSelector("[data-live]", { state: "detached" });
  const box = await bubble.locator(".md").boundingBox();
  const formula = await display.locator(".katex").first().boundingBox();
  const [intro, rest] = await Promise.all([
    bubble.locator("p", { hasText: "质能方程" }).boundingBox(),
    bubble.locator("p", { hasText: "是光速" }).boundingBox(),
  ]);
  // On a line of its own, between the two sentences, and centred in the bubble.
  assert.ok(formula.y >= intro.y + intro.height && formula.y + formula.height <= rest.y, JSON.stringify({ intro, formula, rest }));
  const middle = formula.x + formula.width / 2;
  assert.ok(Math.abs(middle - (box.x + box.width / 2)) < 3, JSON.stringify({ box, formula }));
  assert.equal(await bubble.locator(".math-inline").count(), 1);
  await page.mouse.move(0, 0);
  await expectScreenshot(page, "chat-display-math", { locator: bubble });
});

test("a list that followed its end still does after a diagram draws; one scrolled up stays", async () => {
  const id = await newSession("图表");
  await provider.send({ push: { text: Array.from({ length: 60 }, (_, i) => `第 ${i} 行`).join("\n\n") } });
  await send("长一点");
  await page.waitForSelector("[data-live]", { state: "detached" });
  const gap = () => list().evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
  const flow = "graph TD\n  A[开始] --> B[读取]\n  B --> C[处理]\n  C --> D[写回]\n  D --> E[结束]";
  await app.hook({ kind: "emit", name: "chat-mermaid", payload: { session: id, code: flow, title: "流程" } });
  const drawn = list().locator('[data-diagram-card] [data-diagram="svg"]');
  await drawn.waitFor();
  // The drawing is taller than the code it replaced.
  assert.ok((await drawn.boundingBox()).height > 200);
  await page.waitForFunction(() => {
    const el = document.querySelector("[data-message-list]");
    return el.scrollHeight - el.scrollTop - el.clientHeight < 4;
  });
  // Settled at the end, not passing it on the way.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 300))));
  assert.ok((await gap()) < 4, `gap ${await gap()}`);
  await page.mouse.move(0, 0);
  await expectScreenshot(page, "chat-diagram-end", { locator: list() });

  // A second diagram's renderer part is held until the user has scrolled up: drawn then, it
  // leaves the list where the user put it.
  let release;
  const held = new Promise((r) => (release = r));
  await page.route("**/assets/sequenceDiagram-*.js", async (route) => {
    await held;
    await route.continue();
  });
  try {
    const seq = "sequenceDiagram\n  participant 甲\n  participant 乙\n  甲->>乙: 请求\n  乙-->>甲: 回答\n  甲->>乙: 再请求\n  乙-->>甲: 再回答";
    await app.hook({ kind: "emit", name: "chat-mermaid", payload: { session: id, code: seq, title: "时序" } });
    await list().locator('[data-diagram-card] [data-diagram="code"]').waitFor();
    await page.waitForFunction(() => {
      const el = document.querySelector("[data-message-list]");
      return el.scrollHeight - el.scrollTop - el.clientHeight < 4;
    });
    await list().hover();
    await page.mouse.wheel(0, -600);
    await page.waitForFunction(() => document.querySelector("[data-message-list]").scrollTop > 0);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 200))));
    const top = await list().evaluate((el) => el.scrollTop);
    release();
    await list().locator('[data-diagram-card] [data-diagram="svg"]').nth(1).waitFor();
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 300))));
    assert.equal(await list().evaluate((el) => el.scrollTop), top);
    assert.ok((await gap()) > 100);
  } finally {
    release();
    await page.unroute("**/assets/sequenceDiagram-*.js");
  }
});

test("a message waits while its document is still being read, then carries it", async () => {
  await newSession("等待解析");
  // The extraction's answer is held until the test lets it through.
  let release;
  const held = new Promise((r) => (release = r));
  let asked = false;
  let pending = Promise.resolve();
  await page.route("**/__qav/invoke*", (route) => {
    const done = (async () => {
      if ((route.request().postData() ?? "").includes('"extract_file"')) {
        asked = true;
        await held;
      }
      await route.continue();
    })();
    pending = done.catch(() => {});
    return done;
  });
  try {
    await page.setInputFiles("[data-doc-input]", { name: "late.csv", mimeType: "text/csv", buffer: Buffer.from("item,qty\nqav-late-row,3\n") });
    await page.waitForFunction(() => document.querySelector("[data-parsing]"));
    // The page shows it reading before its request may have reached the hold here.
    const by = Date.now() + waitLimit();
    while (!asked && Date.now() < by) await new Promise((r) => setTimeout(r, 50));
    assert.ok(asked, "the extraction was asked for");
    await send("with the file");
    // Not sent: the text stays, and the send button says why it waits.
    const button = page.locator("[data-send]");
    assert.equal(await button.isDisabled(), true);
    assert.equal(await button.getAttribute("title"), "解析中…");
    await page.waitForTimeout(300);
    assert.equal(await area().inputValue(), "with the file");
    assert.equal((await requestsWith("with the file")).length, 0);
    release();
    await page.locator('[data-tray-doc="late.csv"]').waitFor();
    await page.waitForFunction(() => !document.querySelector("[data-send]")?.disabled);
  } finally {
    release();
    await pending;
    await page.unroute("**/__qav/invoke*");
  }
  await provider.send({ push: { text: "got it" } });
  await area().press("Enter");
  await list().locator('[data-entry="agent"]', { hasText: "got it" }).waitFor();
  const got = await requestsWith("with the file");
  assert.equal(got.length, 1);
  assert.match(got[0].body, /qav-late-row/);
});

test("the image viewer closes only on its backdrop; a double click resets the zoom", async () => {
  const id = await newSession("看图");
  const svg = '<svg xmlns="http://www.w3.org/2000/svg" width="240" height="160"><rect width="240" height="160" fill="#3b82f6"/></svg>';
  const dataUrl = "data:image/svg+xml;base64," + Buffer.from(svg).toString("base64");
  await app.hook({ kind: "emit", name: "chat-image", payload: { session: id, data_url: dataUrl, path: "" } });
  await list().locator("[data-image]").waitFor();
  await list().locator("[data-image]").getByText("预览").click();
  const viewer = page.locator("[data-zoom-viewer]");
  const image = viewer.locator("img");
  const caption = viewer.locator("[data-zoom-caption]");
  await image.waitFor();
  await image.click();
  await page.waitForTimeout(200);
  assert.equal(await viewer.count(), 1, "a click on the image leaves it open");
  await image.hover();
  await page.mouse.wheel(0, -100);
  await page.mouse.wheel(0, -100);
  await caption.getByText(/^132%/).waitFor();
  await image.dblclick();
  await caption.getByText(/^100%/).waitFor();
  assert.equal(await viewer.count(), 1, "a double click on the image leaves it open");
  // A press on the image that ends on the backdrop is no backdrop click.
  const box = await image.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.up();
  assert.equal(await viewer.count(), 1);
  await page.mouse.click(20, 20);
  await viewer.waitFor({ state: "detached" });
});

// The whole window's page with the sessions sidebar collapsed.
async function framePage() {
  const p = await browser.context.newPage();
  p.on("pageerror", (e) => console.error("page error:", e));
  await p.addInitScript(() => localStorage.setItem("qav.chatSidebar", "0"));
  await p.goto(app.url("/"));
  await p.waitForSelector("[data-testid=rail]");
  await p.waitForSelector("html[data-qav-events=open]", { state: "attached" });
  return p;
}

test("the rail's new chat makes a session while the sidebar is collapsed, from another view too", async () => {
  const p = await framePage();
  try {
    assert.equal(await p.getByTestId("sessions-sidebar").count(), 0);
    const before = new Set((await app.invoke("list_sessions")).sessions.map((s) => s.id));
    await p.getByTestId("rail-tools").click();
    await p.getByTestId("rail-new-chat").click();
    let made = [];
    const until = Date.now() + waitLimit();
    while (!made.length && Date.now() < until) {
      made = (await app.invoke("list_sessions")).sessions.filter((s) => !before.has(s.id));
      if (!made.length) await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(made.length, 1);
    assert.equal(await p.locator('[data-frame-view="chat"]').isVisible(), true);
    // The new session is the chat's current one.
    await p.getByTestId("rail-sidebar").click();
    await p.locator(`[data-session="${made[0].id}"][aria-selected="true"]`).waitFor();
  } finally {
    await p.close();
  }
});

test("files dropped while another view is shown leave the chat draft alone", async () => {
  await area().fill("");
  const p = await framePage();
  const draft = p.locator('[data-frame-view="chat"] [data-composer] textarea');
  const galleryDraft = () => area().inputValue();
  try {
    await p.locator('[data-frame-view="chat"] [data-composer] textarea:not([disabled])').waitFor();
    await draft.fill("草稿");
    await p.getByTestId("rail-memory").click();
    const at = { x: 300, y: 300 };
    await app.hook({ kind: "drag", type: "enter", paths: ["/tmp/qav-drop.txt"], position: at });
    // The chat-view page, whose chat is shown, hears the same notifications: they have arrived.
    await page.locator("[data-drop-overlay]").waitFor();
    assert.equal(await p.locator("[data-drop-overlay]").count(), 0);
    await app.hook({ kind: "drag", type: "drop", paths: ["/tmp/qav-drop.txt"], position: at });
    await page.waitForFunction(() => document.querySelector("[data-composer] textarea").value.includes("qav-drop.txt"));
    await p.getByTestId("rail-chat").click();
    assert.equal(await draft.inputValue(), "草稿");
    // Shown, the chat takes a drop as before.
    await app.hook({ kind: "drag", type: "drop", paths: ["/tmp/qav-shown.txt"], position: at });
    await p.waitForFunction(() => document.querySelector('[data-frame-view="chat"] [data-composer] textarea').value.includes("qav-shown.txt"));
    assert.equal(await draft.inputValue(), "草稿\n[qav-shown.txt](<file:///tmp/qav-shown.txt>)");
    assert.match(await galleryDraft(), /qav-drop\.txt/);
  } finally {
    await p.close();
    await area().fill("");
  }
});
