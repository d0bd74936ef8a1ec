// The chat renderer in Chromium on the chat gallery page, against the UI test mode: math,
// diagrams on demand and from the cache, the zoom viewer, hostile answers, file previews,
// saving a diagram, and screenshots. UPDATE_BASELINES=1 rewrites the baselines.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { expectScreenshot, openBrowser, startApp, waitLimit } from "./harness.mjs";

const NO_MOTION = "*,*::before,*::after{transition:none!important;animation:none!important;caret-color:transparent!important}";

let app;
let browser;
before(async () => {
  app = await startApp();
  browser = await openBrowser({ viewport: { width: 900, height: 1700 } });
});
after(async () => {
  await browser?.close();
  await app?.stop();
});

/** Opens the gallery with `query`, recording requests and the diagram trace. */
async function gallery(query) {
  const page = await browser.context.newPage();
  const requests = [];
  const trace = [];
  page.on("request", (r) => requests.push(r.url()));
  page.on("console", (m) => m.text().startsWith("[mmd-step]") && trace.push(m.text()));
  page.on("pageerror", (e) => console.error("page error:", e));
  await page.goto(app.url(`/gallery.html?page=chat&${query}`));
  await page.waitForSelector("[data-gallery=chat]");
  return { page, requests, trace };
}

const mermaidFetched = (requests) => requests.some((u) => /\/assets\/mermaid[.-]/.test(u));
const starts = (trace) => trace.filter((l) => l.includes("开始")).length;

describe("diagrams and math", () => {
  test("math is typeset; the renderer is fetched only for a diagram; a theme switch back uses the cache", async () => {
    const { page, requests, trace } = await gallery("section=markdown");
    await page.waitForSelector(".katex-display .katex-html");
    assert.ok(await page.locator(".md .katex").count() >= 2);
    assert.equal(await page.locator(".md table td").count(), 6);
    await page.waitForTimeout(700);
    assert.equal(mermaidFetched(requests), false, "no diagram, no renderer");

    await page.evaluate(() => window.qavChat.show(["diagram"]));
    // The code shows at once, the drawing after the delay.
    await page.waitForSelector('[data-diagram="code"]');
    await page.waitForSelector('[data-diagram="svg"] svg');
    assert.ok(mermaidFetched(requests), "the renderer is fetched for the first diagram");
    assert.equal(starts(trace), 1);
    assert.match(trace.join("\n"), /render: OK\(\d+字符\)/);
    assert.equal(await page.locator("[data-bubble]").last().locator("p").last().textContent(), "以上。");

    await page.evaluate(() => window.qavChat.setMode("dark"));
    await page.waitForFunction(() => document.documentElement.classList.contains("dark"));
    await page.waitForFunction(() => document.querySelector('[data-diagram="svg"]'));
    // The dark drawing starts after the renderer's delay, however long that takes here; a second
    // one would follow within the time waited after it.
    for (const end = Date.now() + waitLimit(); starts(trace) < 2 && Date.now() < end; ) await page.waitForTimeout(100);
    await page.waitForTimeout(700);
    assert.equal(starts(trace), 2, "the dark theme draws once");
    const darkSvg = await page.locator('[data-diagram="svg"]').innerHTML();

    await page.evaluate(() => window.qavChat.setMode("light"));
    // Shown at once, with no new render.
    const immediate = await page.evaluate(() => !!document.querySelector('[data-diagram="svg"] svg'));
    assert.ok(immediate);
    await page.waitForTimeout(700);
    assert.equal(starts(trace), 2, "switching back renders nothing");
    assert.notEqual(await page.locator('[data-diagram="svg"]').innerHTML(), darkSvg);
    await page.close();
  });

  test("code that does not parse stays code and leaves no stray element", async () => {
    const { page, trace } = await gallery("section=broken");
    await page.waitForFunction(() => true);
    for (const end = Date.now() + waitLimit(); !trace.some((l) => l.includes("parse:")) && Date.now() < end; ) await page.waitForTimeout(100);
    assert.ok(trace.some((l) => l.includes("parse: FAIL")), trace.join("\n"));
    assert.equal(await page.locator('[data-diagram="code"]').count(), 1);
    assert.equal(await page.locator('[data-diagram="svg"]').count(), 0);
    assert.equal(await page.locator('[id^="dmermaid"], [id^="dmmd-"]').count(), 0);
    await page.close();
  });

  test("the zoom viewer stops at 1000%, Esc closes it; saving sends the SVG as a data URL", async () => {
    const { page } = await gallery("section=card");
    const card = page.locator("[data-diagram-card]");
    await card.locator('[data-diagram="svg"] svg').waitFor();
    await card.getByRole("button", { name: "预览" }).click();
    const viewer = page.locator("[data-zoom-viewer]");
    await viewer.waitFor();
    await viewer.hover();
    for (let i = 0; i < 20; i++) await page.mouse.wheel(0, -100);
    await page.waitForFunction(() => document.querySelector("[data-zoom-caption]")?.textContent?.startsWith("1000%"));
    assert.equal(await viewer.locator("[data-zoom-caption]").textContent(), "1000% · 滚轮缩放 · 拖拽平移 · 双击复位 · 点空白关闭");
    // Panned away, a click on the backdrop keeps it open; a double click resets.
    await page.mouse.move(100, 100);
    await page.mouse.down();
    await page.mouse.move(160, 140, { steps: 4 });
    await page.mouse.up();
    await page.mouse.dblclick(100, 100);
    await page.waitForFunction(() => document.querySelector("[data-zoom-caption]")?.textContent?.startsWith("100%"));
    assert.equal(await viewer.count(), 1);
    await page.keyboard.press("Escape");
    await viewer.waitFor({ state: "detached" });

    const target = join(app.dataDir, "saved-diagram.svg");
    await app.hook({ kind: "save-dialog", path: target });
    await card.getByRole("button", { name: "下载" }).click();
    const status = card.locator("[data-status]");
    await status.waitFor();
    assert.equal(await status.textContent(), `已保存：${target}`);
    const saved = readFileSync(target, "utf8");
    assert.match(saved, /^<svg[\s\S]*<\/svg>$/);
    const dialog = (await app.windowLog()).find((e) => e.op.includes("save_dialog"));
    assert.ok(dialog, "the save dialog was asked");
    assert.match(JSON.stringify(dialog.args), /请求_应答_ 流程\.svg/);
    await page.close();
  });
});

test("a hostile answer runs nothing and its links go nowhere", async () => {
  const { page, requests } = await gallery("section=hostile");
  await page.waitForSelector("[data-bubble]");
  for (const link of await page.locator("[data-bubble] a").all()) await link.click();
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator("[data-bubble] script, [data-bubble] iframe").count(), 0);
  assert.equal(await page.locator("[data-bubble] [onerror], [data-bubble] [onload]").count(), 0);
  assert.ok(requests.every((u) => !u.startsWith("javascript:")));
  assert.ok(page.url().includes("section=hostile"), "the page did not navigate");
  await page.close();
});

test("a markdown preview renders the file, a deleted one shows that it cannot be read", async () => {
  const file = join(app.dataDir, "note.md");
  writeFileSync(file, "# 说明\n\n公式 $x^2$\n\n<script>window.__pwned = 1</script>");
  const { page } = await gallery("section=basics");
  await page.evaluate((path) => window.qavChat.openPreview({ path, kind: "md" }), file);
  const body = page.locator("[data-preview-body]");
  await body.locator("h1").waitFor();
  assert.equal(await body.locator("h1").textContent(), "说明");
  // The typesetter may still be on its way for the first formula of the page.
  await body.locator(".katex").first().waitFor();
  assert.equal(await body.locator(".katex").count(), 1);
  await page.getByRole("button", { name: "修改此文件" }).click();
  await page.locator("[data-file-preview]").waitFor({ state: "detached" });
  assert.equal(await page.evaluate(() => window.qavChat.composer()), `请修改 ${file}：`);

  rmSync(file);
  assert.equal(existsSync(file), false);
  await page.evaluate((path) => window.qavChat.openPreview({ path, kind: "md" }), file);
  await page.waitForFunction(() => document.querySelector("[data-preview-body]")?.textContent === "(无法读取文件)");
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  // Other kinds go into a frame that may run scripts and nothing else.
  await page.locator("[data-file-preview]").click({ position: { x: 5, y: 5 } });
  await page.evaluate((path) => window.qavChat.openPreview({ path, kind: "html" }), join(app.dataDir, "p.html"));
  const frame = page.locator('iframe[title="file-preview"]');
  assert.equal(await frame.getAttribute("sandbox"), "allow-scripts");
  await page.close();
});

describe("screenshots of the gallery", () => {
  for (const lang of ["zh", "en"]) {
    for (const mode of ["light", "dark"]) {
      test(`${lang} ${mode}`, async () => {
        const { page } = await gallery(`lang=${lang}&mode=${mode}`);
        await page.addStyleTag({ content: NO_MOTION });
        await page.locator('[data-diagram-card] [data-diagram="svg"] svg').waitFor();
        await page.waitForSelector(".katex-display");
        await page.evaluate(() => document.fonts.ready);
        await expectScreenshot(page, `chat-gallery-${lang}-${mode}`, { locator: page.locator("[data-gallery=chat]") });
        await page.close();
      });
    }
  }
});
