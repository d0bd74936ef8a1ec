// The command bridge against the backend's UI test mode in Chromium.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { openBrowser, startApp } from "./harness.mjs";

let app;
let browser;
let page;

before(async () => {
  app = await startApp();
  browser = await openBrowser();
  page = await browser.open(app, "/gallery.html?page=bridge");
  await page.waitForFunction(() => window.qavBridge !== undefined);
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

test("the api's methods and direct commands are the dispatcher's commands", async () => {
  const names = await page.evaluate(() => [
    ...window.qavBridge.METHODS.map((m) => m[1]),
    ...window.qavBridge.DIRECT_COMMANDS,
  ]);
  const table = await (await app.fetch("/__qav/commands")).json();
  assert.equal(names.length, 122);
  assert.deepEqual([...names].sort(), [...table].sort());
});

test("commands answer through the dispatcher, and a wrong argument kind fails with the shell's text", async () => {
  const got = await page.evaluate(async () => {
    const { api } = window.qavBridge;
    const created = await api.createSession("浏览器测试");
    const list = await api.listSessions();
    let failure;
    try {
      await api.checkPort("127.0.0.1", "x");
    } catch (e) {
      failure = e;
    }
    return { created, titles: list.sessions.map((s) => s.title), failure };
  });
  assert.ok(got.titles.includes("浏览器测试"));
  assert.equal(typeof got.failure, "string");
  assert.match(got.failure, /^invalid args `port` for command `check_port`: /);
});

test("a requested failure reaches the page as text, once", async () => {
  await app.hook({ kind: "fail-next", cmd: "list_tools", error: "工具列表不可用" });
  const got = await page.evaluate(async () => {
    const { api } = window.qavBridge;
    const first = await api.listTools().then(() => "ok", (e) => e);
    const second = await api.listTools().then(() => "ok", (e) => e);
    return [first, second];
  });
  assert.deepEqual(got, ["工具列表不可用", "ok"]);
});

test("backend events reach subscribers, and unsubscribing stops them", async () => {
  await page.evaluate(async () => {
    window.seen = [];
    window.stopSeen = await window.qavBridge.listen("tools-updated", (p) => window.seen.push(p));
  });
  await page.evaluate(() => window.qavBridge.api.registerTool("e2e_probe", "probe", "http://127.0.0.1:9/probe"));
  await page.waitForFunction(() => window.seen.length > 0);
  const count = await page.evaluate(() => {
    window.stopSeen();
    return window.seen.length;
  });
  await page.evaluate(() => window.qavBridge.api.registerTool("e2e_probe2", "probe", "http://127.0.0.1:9/probe"));
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await page.evaluate(() => window.seen.length), count);
});

test("window operations are recorded and shell notifications reach the page", async () => {
  const got = await page.evaluate(async () => {
    const w = window.qavBridge.appWindow;
    window.focusSeen = [];
    await w.onFocusChanged((f) => window.focusSeen.push(f));
    await w.toggleMaximize();
    const maximized = await w.isMaximized();
    await w.setPosition({ x: 40, y: 50 });
    return { maximized, position: await w.outerPosition(), version: await window.qavBridge.appVersion() };
  });
  assert.deepEqual(got, { maximized: true, position: { x: 40, y: 50 }, version: "0.6.22" });
  await app.hook({ kind: "focus", focused: false });
  await page.waitForFunction(() => window.focusSeen.length === 1);
  assert.deepEqual(await page.evaluate(() => window.focusSeen), [false]);
  const ops = (await app.windowLog()).map((e) => e.op);
  assert.ok(ops.includes("create_window"));
  assert.ok(ops.includes("window:toggle_maximize"));
  assert.ok(ops.includes("window:set_position"));
});

test("requests need the token: none or a wrong one answers 403, the first address sets the cookie", async () => {
  for (const path of ["/", "/__qav/commands", "/?qav_token=wrong"]) {
    const res = await fetch(app.base + path, { redirect: "manual" });
    assert.equal(res.status, 403, path);
  }
  const post = await fetch(app.base + "/__qav/invoke", {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ cmd: "list_sessions", args: {} }),
  });
  assert.equal(post.status, 403);
  const first = await fetch(app.url("/"), { redirect: "manual" });
  assert.equal(first.status, 302);
  const cookie = first.headers.get("set-cookie");
  assert.match(cookie, /HttpOnly/);
  assert.match(cookie, /SameSite=Strict/);
  // The page's own script cannot read the token.
  assert.equal(await page.evaluate(() => document.cookie), "");
});

test("routes of the page get the app page; local files come by their path under the asset rules", async () => {
  const res = await app.fetch("/settings");
  assert.equal(res.status, 200);
  assert.match(res.headers.get("content-type"), /text\/html/);
  writeFileSync(join(app.dataDir, "marker.txt"), "本地文件");
  const text = await page.evaluate(
    async (path) => (await fetch(window.qavBridge.convertFileSrc(path))).text(),
    join(app.dataDir, "marker.txt"),
  );
  assert.equal(text, "本地文件");
  const outside = await page.evaluate(async () => (await fetch(window.qavBridge.convertFileSrc("/etc/hostname"))).status);
  assert.equal(outside, 403);
});
