// The tools view in Chromium against the UI test mode: script runs with the detected runtimes,
// the desktop switch of a gated tool, MCP scan / connect / pause / remove against the SDK's
// server, a plug-in folder, the screenshot of the view on fixtures, and the start-up detection's
// list reaching a view that missed its announcement, with a runtime whose check failed.
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { expectScreenshot, openBrowser, startApp, startMcpServer, waitLimit } from "./harness.mjs";

const plugin = {
  name: "备份",
  version: "1.0",
  description: "备份工作目录",
  tools: [
    { name: "snap", runtime: "python3", code: "print(1)" },
    { name: "prune", runtime: "python3", code: "print(2)" },
  ],
  skills: [{ name: "备份技巧", summary: "先快照再清理" }],
  jobs: [{ name: "backup", schedule: "daily 09:00", runtime: "python3", code: "print(1)" }],
};

let app;
let browser;
let page;

const readJson = (name) => JSON.parse(readFileSync(join(app.dataDir, name), "utf8"));
const row = (attr, value) => page.locator(`[data-${attr}="${value}"]`);
const status = () => page.locator("[data-card=mcp] [data-status]");

before(async () => {
  app = await startApp({
    files: { "toolhomes/plugins/backup/plugin.json": plugin },
  });
  await app.invoke("set_desktop_tools", { screen: true, mouse: false, keyboard: true, diagram: false, viewimage: false });
  browser = await openBrowser();
  page = await browser.open(app, "/gallery.html?page=view&view=tools");
  await page.waitForSelector("[data-view=tools]");
});

after(async () => {
  await browser?.close();
  await app?.stop();
});

describe("script card with the detected runtimes", () => {
  test("the js template echoes its parameters; bad JSON runs nothing; a saved tool is listed and stored", async () => {
    // The start-up detection announces the runtimes with "runtimes-updated".
    await page.waitForSelector('[data-card=runtimes] [data-runtime]');
    const { runtimes } = await app.invoke("list_runtimes");
    const node = runtimes.find((r) => r.lang === "js");
    assert.ok(node, `a js runtime is detected: ${JSON.stringify(runtimes)}`);
    await page.getByLabel("runtime").selectOption(node.id);
    assert.match(await page.getByLabel("code").inputValue(), /^\/\/ 从 stdin 读取参数 JSON/);

    await page.getByRole("button", { name: "测试运行" }).click();
    await page.waitForSelector("[data-result=ok]");
    const out = JSON.parse(await page.locator("[data-output]").textContent());
    assert.deepEqual(out.echo, { a: 1, b: 2 });
    assert.equal(typeof out.ts, "number");

    const runs = async () => (await app.invoke("list_audit")).entries.filter((e) => e.action === "script.run").length;
    const before = await runs();
    await page.getByLabel("测试参数（JSON）").fill("{ a: 1 }");
    await page.getByRole("button", { name: "测试运行" }).click();
    await page.waitForSelector("[data-result=failed]");
    assert.equal(await page.locator("[data-output]").textContent(), '"Error: 测试参数不是合法 JSON"');
    assert.equal(await runs(), before);

    await page.getByPlaceholder("工具名称（唯一）").fill("echo_js");
    await page.getByPlaceholder("工具描述").fill("回显参数");
    await page.getByRole("button", { name: "保存为工具" }).click();
    await row("tool", "echo_js").waitFor();
    assert.equal(await page.locator("[data-result]").count(), 0);
    const stored = readJson("tools.json").find((t) => t.name === "echo_js");
    assert.equal(stored?.kind?.runtime, node.id);
    // The same name again: the registry's refusal shows in the error line.
    await page.getByPlaceholder("工具名称（唯一）").fill("echo_js");
    await page.getByRole("button", { name: "保存为工具" }).click();
    await page.waitForSelector("[data-card=script] [data-error]");
  });
});

// The text the backend refuses a change with when the settings file is at its bound.
const REFUSED = "设置内容过大：保存后 config.json 将超过 8 MB 的上限，本次修改未保存";

describe("registered tools", () => {
  test("a refused desktop switch leaves the tool as stored and the card says why", async () => {
    const tool = row("tool", "view_image");
    await tool.getByText("设置页已关闭").waitFor();
    await app.hook({ kind: "fail-next", cmd: "set_desktop_tools", error: REFUSED });
    await tool.getByRole("switch").click();
    await page.getByTestId("registered-error").getByText(REFUSED, { exact: true }).waitFor();
    assert.equal(await tool.getByRole("switch").getAttribute("aria-checked"), "false");
    assert.equal(readJson("config.json").tool_viewimage, false);
  });

  test("a gated view_image switch turns on only its own desktop switch", async () => {
    const tool = row("tool", "view_image");
    await tool.getByText("设置页已关闭").waitFor();
    await tool.getByRole("switch").click();
    await tool.locator('[role=switch][aria-checked="true"]').waitFor();
    const config = readJson("config.json");
    assert.deepEqual(
      [config.tool_screen, config.tool_mouse, config.tool_keyboard, config.tool_diagram, config.tool_viewimage],
      [true, false, true, false, true],
    );
    assert.equal(await tool.getByText("设置页已关闭").count(), 0);
  });
});

describe("mcp card", () => {
  let server;
  before(async () => {
    server = await startMcpServer(["--port", "8000", "--next-free", "--name", "e2e-tools"]);
  });
  after(() => server?.stop());

  test("range checks come from the backend", async () => {
    const from = page.getByLabel("起始端口");
    const to = page.getByLabel("结束端口");
    for (const [a, b, text] of [
      ["8000", "10048", "一次最多扫描 2048 个端口"],
      ["8100", "8000", "端口范围无效（结束 < 开始）"],
    ]) {
      await from.fill(a);
      await to.fill(b);
      await page.getByRole("button", { name: "扫描" }).click();
      await page.waitForFunction((t) => document.querySelector("[data-card=mcp] [data-status]")?.textContent === t, text);
      assert.equal(await page.locator("[data-found]").count(), 0);
    }
    await from.fill("8000");
    await to.fill("8100");
  });

  test("scan finds the server; connect imports; again skips all; pause fades; remove takes its tools", async () => {
    assert.ok(server.port >= 8000 && server.port <= 8100, `port ${server.port}`);
    const root = `http://127.0.0.1:${server.port}`;
    await page.getByRole("button", { name: "扫描" }).click();
    const found = row("found", root);
    await found.waitFor();
    await found.getByRole("button", { name: "接入" }).click();
    await page.waitForFunction(() => /已导入/.test(document.querySelector("[data-card=mcp] [data-status]")?.textContent ?? ""));
    const first = (await status().textContent()).match(/^e2e-tools: 已导入 (\d+) · 跳过 0$/);
    assert.ok(first, await status().textContent());
    const n = Number(first[1]);
    assert.ok(n > 0);
    assert.equal(await page.locator("[data-found]").count(), 0);
    const srv = row("server", "e2e-tools");
    await srv.getByText(`${n} 个工具`).waitFor();
    await row("tool", "add").waitFor();

    const url = page.getByLabel(/或直接填 MCP 端点 URL/);
    await url.fill(` ${root} `);
    await url.press("Enter");
    await page.waitForFunction((t) => document.querySelector("[data-card=mcp] [data-status]")?.textContent === t, `e2e-tools: 已导入 0 · 跳过 ${n}`);
    assert.equal(await url.inputValue(), "");

    await srv.getByRole("switch").click();
    await page.waitForFunction(() => document.querySelector('[data-server="e2e-tools"]')?.className.includes("opacity-45"));
    assert.equal(readJson("mcp_servers.json")[0].enabled, false);
    await srv.getByText(`${n} 个工具`).waitFor();

    await srv.getByTitle("移除").click();
    await srv.waitFor({ state: "detached" });
    await row("tool", "add").waitFor({ state: "detached" });
    await page.getByText("尚未接入 MCP 服务器").waitFor();
  });
});

describe("plug-in card", () => {
  test("a refused switch leaves the plug-in as stored and the card says why", async () => {
    const p = row("plugin", "backup");
    await p.waitFor();
    await app.hook({ kind: "fail-next", cmd: "toggle_plugin", error: REFUSED });
    await p.getByRole("switch").click();
    await page.getByTestId("plugin-error").getByText(REFUSED, { exact: true }).waitFor();
    assert.equal(await p.getByRole("switch").getAttribute("aria-checked"), "true");
    assert.deepEqual(readJson("config.json").disabled_plugins ?? [], []);
  });

  test("chips per contribution and job; switched off it fades and its tools leave", async () => {
    const p = row("plugin", "backup");
    await p.waitFor();
    assert.deepEqual(await p.locator(".chip").allTextContents(), ["1.0", "2 工具", "1 技能", "backup · daily 09:00"]);
    await page.locator("[data-plugin-dir]").getByText(join(app.dataDir, "toolhomes", "plugins")).waitFor();
    await row("tool", "p_backup_snap").waitFor();
    await p.getByRole("switch").click();
    await page.waitForFunction(() => document.querySelector('[data-plugin="backup"]')?.className.includes("opacity-45"));
    await row("tool", "p_backup_snap").waitFor({ state: "detached" });
    await row("tool", "p_backup_prune").waitFor({ state: "detached" });
    assert.deepEqual(readJson("config.json").disabled_plugins, ["backup"]);
  });
});

describe("look", () => {
  test("the view on fixtures matches its baseline", async () => {
    const shot = await browser.open(app, "/gallery.html?page=tools");
    await shot.waitForSelector('[data-view=tools] [data-plugin="backup"]');
    await shot.waitForTimeout(200);
    await expectScreenshot(shot, "tools-view", { locator: shot.locator("[data-gallery=tools]") });
    await shot.close();
  });
});

describe("runtimes of the start-up detection", () => {
  let own;
  let ownBrowser;
  let bin;
  before(async () => {
    // Version commands of our own ahead of the machine's: node answers only once the test opens
    // its gate, so the detection ends when the test says; rustc fails as rustup does without a
    // default toolchain.
    bin = mkdtempSync(join(tmpdir(), "qav-rt-bin-"));
    const gate = join(bin, "gate");
    writeFileSync(join(bin, "node"), `#!/bin/sh\ni=0; while [ ! -e "${gate}" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done; echo v20.1.0\n`, { mode: 0o755 });
    writeFileSync(
      join(bin, "rustc"),
      "#!/bin/sh\necho \"error: rustup could not choose a version of rustc to run, because one wasn't specified explicitly, and no default is configured.\" >&2\nexit 1\n",
      { mode: 0o755 },
    );
    own = await startApp({ env: { PATH: `${bin}:${process.env.PATH}`, HOME: bin } });
    ownBrowser = await openBrowser();
  });
  after(async () => {
    await ownBrowser?.close();
    await own?.stop();
    if (bin) rmSync(bin, { recursive: true, force: true });
  });

  test("the card shows the list once known though its announcement came before the view listened", async () => {
    const tab = await ownBrowser.context.newPage();
    // The page's event stream is held back until the detection has announced its result.
    let release;
    const held = new Promise((r) => (release = r));
    await tab.route("**/__qav/events**", async (route) => {
      await held;
      await route.continue();
    });
    await tab.goto(own.url("/gallery.html?page=view&view=tools"));
    const card = tab.locator("[data-card=runtimes]");
    // The first list came back empty: the detection still waits for node.
    await card.getByText("未探测到解释器，点击「刷新探测」或手动添加").waitFor();
    writeFileSync(join(bin, "gate"), "");
    const until = Date.now() + waitLimit();
    while (!(await own.invoke("list_runtimes")).runtimes.some((r) => r.id === "node")) {
      assert.ok(Date.now() < until, "the detection ends");
      await new Promise((r) => setTimeout(r, 100));
    }
    // The announcement follows the stored list at once; it reaches no page.
    await new Promise((r) => setTimeout(r, 500));
    release();
    await card.locator('[data-runtime="node"]').waitFor();

    // rustc's failed check is no version: the runtime is listed as unusable, saying why.
    const rust = card.locator('[data-runtime="rustc"]');
    const chip = rust.getByText("不可用", { exact: true });
    await chip.waitFor();
    const why = "error: rustup could not choose a version of rustc to run, because one wasn't specified explicitly, and no default is configured.";
    assert.equal(await chip.getAttribute("title"), why);
    assert.equal(await rust.locator("[data-unusable]").textContent(), join(bin, "rustc"));
    assert.equal(await rust.getByText(/^error:/).count(), 0);
    const stored = (await own.invoke("list_runtimes")).runtimes.find((r) => r.id === "rustc");
    assert.deepEqual([stored.version, stored.unusable], ["", why]);
    await tab.close();
  });
});
