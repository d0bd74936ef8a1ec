// Audit view and diagnostics card in Chromium: against the UI test mode with a fixture log, a
// crash log, remote access on 8787 and the guardian armed; then the fixture page (fixed records
// and diagnostics) for the screenshots.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { expectScreenshot, openBrowser, startApp, waitLimit } from "./harness.mjs";

const rec = (id, actor, action, target, detail = {}, ok = true) => ({ id, ts: `2026-03-01 09:00:0${id.length}`, actor, action, target, detail, ok });

const files = {
  "audit.json": [
    rec("e1", "agent", "tool.invoke", "shell", { command: "ls", secret: "zebra" }),
    rec("e2", "local-app", "app.quit", "QAV"),
    rec("e3", "remote:10.0.0.7", "remote.chat", "session-1", {}, false),
  ],
  "crash.log":
    JSON.stringify({ time: "2026-03-01 08:00:00", thread: "main", msg: "first panic", loc: "src/a.cpp:1" }) +
    "\n" +
    JSON.stringify({ time: "2026-03-01 08:30:00", thread: "io", msg: "no location here", loc: "" }) +
    "\n",
};

let app, browser;
before(async () => {
  app = await startApp({ files, env: { QAV_GUARDIAN: "1" } });
  browser = await openBrowser();
  // Remote access on, as the remote view turns it on (loopback only).
  await app.invoke("save_remote_config", { remoteEnabled: true, host: "127.0.0.1", port: 8787 }).catch((e) => console.error("remote access:", e));
  // The guardian takes the watch shortly after the start.
  const until = Date.now() + waitLimit();
  while (Date.now() < until && (await app.invoke("get_diagnostics")).guardian?.armed !== true) await new Promise((r) => setTimeout(r, 200));
});
after(async () => {
  await browser?.close();
  await app?.stop();
});

const actions = (page) => page.locator("tbody tr td:nth-child(3)").allTextContents();

// Waits until two answers of list_audit a second apart are the same.
async function quietLog() {
  let last = "";
  for (let i = 0; i < 30; i++) {
    const now = JSON.stringify(await app.invoke("list_audit"));
    if (now === last) return;
    last = now;
    await new Promise((r) => setTimeout(r, 1000));
  }
}

describe("audit view against the backend", () => {
  test("diagnostics: remote port, missing file in amber, crash without location, guardian on", async () => {
    const diag = await app.invoke("get_diagnostics");
    assert.equal(diag.guardian?.armed, true, "the guardian did not arm");
    const missing = diag.files.find((f) => !f.exists);
    assert.ok(missing, "some data file is missing");

    const page = await browser.open(app, "/gallery.html?page=view&view=audit");
    const summary = page.getByTestId("diag-summary");
    await summary.waitFor();
    assert.match(await summary.textContent(), / · linux x86_64\s*2 次崩溃$/);
    await page.getByRole("button", { name: /诊断/ }).click();
    const body = page.getByTestId("diag-body");
    await body.waitFor();
    const value = (label) => body.locator("div.min-w-0", { has: page.getByText(label, { exact: true }) }).locator("div").nth(1).textContent();
    // 8787 unless another program holds it, when the backend moves to a free port.
    assert.equal(diag.remote.enabled, true);
    assert.equal(await value("远程访问"), `开 :${diag.remote.port}`);
    assert.equal(await value("守护进程"), "开");
    const cell = body.locator(`[data-file="${missing.name}"] span`).nth(1);
    assert.equal(await cell.textContent(), "缺失");
    // Amber, in the step that reads on the card.
    assert.equal(await cell.evaluate((e) => getComputedStyle(e).color), "oklch(0.555 0.163 48.998)");
    assert.equal(await page.getByTestId("diag-crashes").textContent(), "2026-03-01 08:30:00 [io] no location here\n  ?\n2026-03-01 08:00:00 [main] first panic\n  src/a.cpp:1");
    await page.close();
  });

  test("filter, delete without the dialog, clear, and a quiet poll that touches nothing", async () => {
    const page = await browser.open(app, "/gallery.html?page=view&view=audit");
    await page.getByText("tool.invoke").waitFor();
    const filter = page.getByPlaceholder("过滤：actor / action / target");
    await filter.fill("TOOL");
    assert.deepEqual(await actions(page), ["tool.invoke"]);
    await filter.fill("local-app app");
    assert.ok((await actions(page)).includes("app.quit"));
    await filter.fill("zebra");
    await page.getByText("暂无审计记录").waitFor();
    await filter.fill("");

    // The header row stays in view while the table scrolls.
    const table = page.getByTestId("audit-table");
    assert.equal(await page.locator("thead th").first().evaluate((e) => getComputedStyle(e).position), "sticky");

    // A row's delete: no dialog, the row goes, "audit.delete" comes on top.
    await page.locator("tr", { has: page.getByText("app.quit") }).locator("[data-delete]").click();
    await page.getByText("app.quit").waitFor({ state: "detached" });
    assert.equal((await actions(page))[0], "audit.delete");
    assert.equal(await page.getByRole("dialog").count(), 0);

    // A row opens its dialog; the layer outside it closes it.
    await page.getByText("remote.chat").click();
    await page.getByRole("dialog").getByText("remote.chat · session-1").waitFor();
    await page.mouse.click(5, 5);
    assert.equal(await page.getByRole("dialog").count(), 0);

    // Clear leaves one record, by the local user.
    await page.getByRole("button", { name: "清空" }).click();
    await page.waitForFunction(() => document.querySelectorAll("tbody tr").length === 1);
    assert.deepEqual(await actions(page), ["audit.clear"]);
    assert.equal(await page.locator("tbody tr td:nth-child(2)").textContent(), "local-user");

    // Polls that bring the same log change nothing in the page.
    await quietLog();
    await table.evaluate((el) => {
      window.__mutations = 0;
      new MutationObserver((m) => (window.__mutations += m.length)).observe(el.closest("[data-view]"), {
        subtree: true,
        childList: true,
        attributes: true,
        characterData: true,
      });
    });
    await page.waitForTimeout(5600);
    assert.equal(await page.evaluate(() => window.__mutations), 0);
    await page.close();
  });
});

describe("audit view screenshots", () => {
  test("50 fixture rows, and the open diagnostics card", async () => {
    const page = await browser.open(app, "/gallery.html?page=audit&rows=50");
    await page.waitForFunction(() => document.querySelectorAll("tbody tr").length === 50);
    await page.getByTestId("diag-summary").waitFor();
    await expectScreenshot(page, "audit-view");
    await page.getByRole("button", { name: /诊断/ }).click();
    await page.getByTestId("diag-body").waitFor();
    const pair = (label) => page.getByTestId("diag-body").locator("div.min-w-0", { has: page.getByText(label, { exact: true }) }).locator("div").nth(1).textContent();
    assert.equal(await pair("远程访问"), "开 :8787");
    assert.equal(await pair("运行时长"), "1d 1h");
    assert.equal(await page.getByTestId("diag-worst").locator("span").nth(1).textContent(), "成功 40% · 3/5 次失败");
    await expectScreenshot(page, "audit-diagnostics", { locator: page.getByTestId("diag-card") });
    await page.close();
  });
});
