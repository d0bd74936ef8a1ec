// The app page's chunks in Chromium against the UI test mode: the scripts of the first paint
// (the release build's entry script; here the pages share theirs) hold neither the markdown
// pipeline, the math typesetter nor the views other than the chat; the
// other views arrive right after it as chunks of their own and mount; the pipeline follows when
// the page is idle, before any answer needs it; the typesetter (with its style sheet) is fetched
// for the first answer that needs it.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { openBrowser, startApp, startFakeProvider } from "./harness.mjs";

let app;
let browser;
let provider;
before(async () => {
  provider = await startFakeProvider();
  app = await startApp();
  await app.invoke("add_provider", { name: "fake", protocol: "openai", baseUrl: `${provider.baseUrl}/v1`, apiKey: "sk-test", model: "fake-model" });
  browser = await openBrowser({ viewport: { width: 1120, height: 740 } });
});
after(async () => {
  await browser?.close();
  await app?.stop();
  await provider?.stop();
});

test("the first paint needs the frame and the chat view only; views follow at once, the text's pipeline when idle, math when needed", async () => {
  const page = await browser.context.newPage();
  page.on("pageerror", (e) => console.error("page error:", e));
  const fetched = [];
  page.on("request", (r) => fetched.push(new URL(r.url()).pathname));
  // The scripts the page had when the rail and the chat's composer were first there.
  await page.addInitScript(() => {
    new MutationObserver((_, seen) => {
      if (!document.querySelector("[data-testid=rail]") || !document.querySelector("[data-composer]")) return;
      seen.disconnect();
      window.__atPaint = performance.getEntriesByType("resource").map((e) => new URL(e.name).pathname).filter((p) => p.endsWith(".js"));
    }).observe(document, { childList: true, subtree: true });
  });
  await page.goto(app.url("/"));
  await page.waitForFunction(() => window.__atPaint);
  const atPaint = await page.evaluate(() => window.__atPaint);
  assert.ok(atPaint.length > 0);
  assert.deepEqual(atPaint.filter((p) => /(?<!Chat)View-|markdown|typesetter|katex|mermaid/.test(p)), []);
  const code = await page.evaluate(async (ps) => (await Promise.all(ps.map(async (p) => (await fetch(p)).text()))).join("\n"), atPaint);
  assert.doesNotMatch(code, /KaTeX parse error/, "the typesetter is not there at the first paint");
  assert.doesNotMatch(code, /Cannot close `/, "the markdown parser is not there at the first paint");

  // Every other view mounts without being opened.
  for (const view of ["tools", "memory", "skills", "audit", "remote", "ai", "theme"])
    await page.waitForSelector(`[data-frame-view=${view}] > *`, { state: "attached" });
  const chunk = (name) => fetched.some((p) => new RegExp(`^/assets/${name}-[\\w-]+\\.(js|css)$`).test(p));
  for (const name of ["ToolsView", "MemoryView", "SkillsView", "AuditView", "RemoteView", "AiView", "ThemeView"])
    assert.ok(chunk(name), `${name} came as a chunk of its own`);
  // No answer yet: the markdown pipeline comes anyway, while the page is idle; the typesetter does not.
  await page.waitForFunction(() => performance.getEntriesByType("resource").some((e) => /\/assets\/markdown-[\w-]+\.js$/.test(e.name)));
  assert.equal(chunk("typesetter"), false, "no formula yet");

  await provider.send({ push: { text: "**粗体** 与 $a^2$" } });
  await page.fill("[data-composer] textarea", "算");
  await page.press("[data-composer] textarea", "Enter");
  await page.waitForSelector(".md strong");
  await page.waitForSelector(".md .math-inline .katex");
  assert.match(await page.$eval(".katex", (el) => getComputedStyle(el).fontFamily), /KaTeX/);
  assert.ok(chunk("markdown") && chunk("typesetter"), fetched.filter((p) => p.startsWith("/assets/")).join(" "));
  assert.ok(!fetched.some((p) => /\/assets\/mermaid/.test(p)), "no diagram, no diagram renderer");
  await page.close();
});
