// The harness's own helpers: the scripted fake provider and the MCP server reached from the
// page through the backend, the pages' waits, and the screenshot comparison.
import assert from "node:assert/strict";
import { existsSync, rmSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { comparePng, expectScreenshot, openBrowser, startApp, startFakeProvider, startMcpServer } from "./harness.mjs";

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

test("the fake provider's scripted models reach the page through the backend", async () => {
  const provider = await startFakeProvider();
  try {
    await provider.send({ models: ["fake-small", "fake-large"] });
    const models = await page.evaluate(
      (base) => window.qavBridge.api.listProviderModels("openai", `${base}/v1`, "sk-test"),
      provider.baseUrl,
    );
    assert.deepEqual(JSON.stringify(models).match(/fake-(small|large)/g).sort(), ["fake-large", "fake-small"]);
    assert.ok((await provider.requests()).some((r) => r.path === "/v1/models"));
  } finally {
    await provider.stop();
  }
});

test("the MCP server connects through the backend", async () => {
  const mcp = await startMcpServer(["--json"]);
  try {
    const got = await page.evaluate(async (url) => {
      await window.qavBridge.api.mcpConnect(url);
      return window.qavBridge.api.mcpList();
    }, mcp.url);
    const server = got.servers.find((s) => s.url === mcp.url);
    assert.equal(server?.name, "node-mcp-test");
    assert.equal(server?.enabled, true);
  } finally {
    await mcp.stop();
  }
});

// A busy machine may take longer than Playwright's own 30 s to lay out a large page: the pages the
// harness opens wait as long as the suite's time-out allows.
test("an action waits for a control that comes after more than 30 s", async () => {
  await page.setContent("<main></main>");
  await page.evaluate(() =>
    setTimeout(() => {
      const late = document.createElement("button");
      late.textContent = "late";
      late.onclick = () => (window.clicked = true);
      document.querySelector("main").append(late);
    }, 31_000),
  );
  await page.getByRole("button", { name: "late" }).click();
  assert.equal(await page.evaluate(() => window.clicked), true);
});

test("screenshots compare within the tolerance and report a changed page", async () => {
  const name = `harness-selftest-${process.pid}`;
  const file = join(import.meta.dirname, "baselines", `${name}.png`);
  try {
    await page.setContent("<div style='width:200px;height:80px;background:#2b6ce0'></div>");
    assert.deepEqual(await expectScreenshot(page, name), { written: true });
    const same = await expectScreenshot(page, name);
    assert.equal(same.ratio, 0);
    await page.setContent("<div style='width:200px;height:80px;background:#e02b2b'></div>");
    await assert.rejects(expectScreenshot(page, name), /differs from its baseline/);
    const a = await page.screenshot();
    assert.equal((await comparePng(page, a, a)).ratio, 0);
  } finally {
    if (existsSync(file)) rmSync(file);
  }
});
