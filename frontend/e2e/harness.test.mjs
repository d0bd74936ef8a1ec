// The harness's own helpers: the scripted fake provider and the MCP server reached from the
// page through the backend, and the screenshot comparison.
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
