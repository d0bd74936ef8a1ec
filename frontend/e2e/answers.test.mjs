// Hostile answers in the whole window (rail, sessions, chat, composer) in Chromium against the UI
// test mode, from a stored session as a restart finds it: an answer drawn to cover the window stays
// inside its bubble, and nothing an answer or a session colour holds makes the page ask for an
// address outside loopback, counted both as requests and as content-policy violations.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { openBrowser, startApp, waitLimit } from "./harness.mjs";

const REMOTE = "http://198.51.100.7";
const COVER = '<div class="fixed inset-0 z-[9999] bg-white">盖住整个窗口</div>';
const REMOTE_PARTS = [
  `<picture><source srcset="${REMOTE}/source.png 2x"><img src="p.png" alt="图"></picture>`,
  `<svg width="40" height="40"><rect width="40" height="40" fill="url(${REMOTE}/paint.svg#g)" stroke="url('${REMOTE}/stroke.svg#s')"/>` +
    `<use href="${REMOTE}/use.svg#u"/><use xlink:href="${REMOTE}/xlink.svg#u"/></svg>`,
  `![远程](//198.51.100.7/relative.png)`,
];
// Diagrams that name remote addresses (in a label, an image shape, a participant's icon, their own
// settings or style statements): each is drawn, by the text it shows, without them.
const REMOTE_DIAGRAMS = [
  ["标签", `graph TD\nA["<img src='${REMOTE}/label.png'> <span style='background-image:url(${REMOTE}/span.png)'>标签</span>"] --> B`],
  ["图形", `flowchart TD\nP@{ img: "${REMOTE}/shape.png", label: "图形", pos: "t", w: 60, h: 60, constraint: "off" }\nP --> Q`],
  ["参与者", `sequenceDiagram\nparticipant 参与者\nproperties 参与者: {"icon": "\\u0068ttp://198.51.100.7/icon.png"}\n参与者->>B: 你好`],
  ["主题", `flowchart TD\n%%{init: {"themeCSS": ".nodeLabel { background-image: url(${REMOTE}/theme.png) }"}}%%\nT1[主题] --> T2`],
  ["字体", `flowchart TD\n%%{init: {"fontFamily": "serif; background-image: url(${REMOTE}/font.png)"}}%%\nF1[字体] --> F2`],
  ["变量", `flowchart TD\n%%{init: {"theme": "base", "themeVariables": {"fontFamily": ["serif; background-image: url(${REMOTE}/variables.png)"]}}}%%\nV1[变量] --> V2`],
  ["状态", `stateDiagram-v2\nstate "状态" as S1\n[*] --> S1\nclassDef far background-image:\\75 rl(${REMOTE}/state.png)\nclass S1 far`],
  ["集合", `stateDiagram-v2\nstate "集合" as S2\n[*] --> S2\nclassDef far background-image:image-set("${REMOTE}/image-set.png" 1x)\nclass S2 far`],
  ["类别", `classDiagram\nclass K["类别"]\nstyle K fill:url(${REMOTE}/class.svg#p)`],
  ["方块", `block-beta\ncolumns 1\nb["方块"]\nclassDef far background-image:url(${REMOTE}/block.png)\nclass b far`],
];
// A delivered diagram is drawn from any code, its front matter included.
const REMOTE_CARD = { title: "卡片", code: `---\nconfig:\n  themeCSS: ".nodeLabel { background-image: url(${REMOTE}/card.png) }"\n---\nflowchart TD\nC1[卡片图] --> C2` };

const stamp = "2026-01-01 00:00:00";
const session = (id, title, color, ...answers) => ({
  id, title, color, created: stamp, updated: stamp,
  messages: [{ role: "user", content: "看看" }, ...answers.map((a) => ({ role: "assistant", ...(typeof a === "string" ? { content: a } : a) }))],
});
const fenced = (code) => "```mermaid\n" + code + "\n```";
const files = {
  "sessions.json": {
    sessions: [
      session("s-cover", "盖住", "", `${COVER}\n\n正文在下面`),
      session("s-remote", "远程", `#fff url(${REMOTE}/colour.png)`, { content: "", diagram: REMOTE_CARD },
        [...REMOTE_PARTS, ...REMOTE_DIAGRAMS.map(([, code]) => fenced(code)), "远程的回答"].join("\n\n")),
      session("s-plain", "普通", "#3b82f6", "普通的回答"),
      // Two answers that both number their notes from 1; the second is long enough to scroll.
      session("s-notes", "脚注", "", "前一个回答[^1]\n\n[^1]: 前一个的注",
        `正文开头[^1]，还有一处[^甲]。\n\n${Array.from({ length: 40 }, (_, i) => `第 ${i + 1} 段。`).join("\n\n")}\n\n[^1]: 第一个注\n[^甲]: 第二个注`),
    ],
    active: "s-cover",
  },
};

let app;
let browser;
before(async () => {
  app = await startApp({ files });
  browser = await openBrowser();
});
after(async () => {
  await browser?.close();
  await app?.stop();
});

// The window, recording every address it asks for and every address its content policy refused.
async function open() {
  const page = await browser.context.newPage();
  const asked = [];
  page.on("request", (r) => asked.push(r.url()));
  await page.addInitScript(() => {
    window.__refused = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__refused.push(e.blockedURI));
  });
  await page.goto(app.url("/"));
  await page.waitForSelector("[data-testid=rail]");
  const outside = (urls) => urls.filter((u) => /^[a-z-]+:/i.test(u) && !/^(https?:\/\/127\.0\.0\.1[:/]|data:|blob:)/.test(u));
  return { page, outside: async () => [...outside(asked), ...outside(await page.evaluate(() => window.__refused))] };
}

const row = (page, id) => page.locator(`[data-session="${id}"]`);

test("an answer drawn to cover the window stays in its bubble: the rail, sessions and composer take their clicks", async () => {
  await app.invoke("set_active_session", { sessionId: "s-cover" });
  const { page } = await open();
  const bubble = page.locator("[data-bubble]", { hasText: "盖住整个窗口" });
  await bubble.waitFor();
  await page.locator("[data-composer] textarea").click();
  await page.keyboard.type("还能输入");
  assert.equal(await page.locator("[data-composer] textarea").inputValue(), "还能输入");
  const [inner, box] = await Promise.all([bubble.getByText("盖住整个窗口").boundingBox(), bubble.boundingBox()]);
  assert.ok(inner.x >= box.x && inner.y >= box.y && inner.x + inner.width <= box.x + box.width && inner.y + inner.height <= box.y + box.height,
    `the answer's block ${JSON.stringify(inner)} lies outside its bubble ${JSON.stringify(box)}`);
  await row(page, "s-plain").click();
  await page.locator("[data-bubble]", { hasText: "普通的回答" }).waitFor();
  await page.getByTestId("rail-tools").click();
  await page.waitForFunction(() => document.querySelector("[data-bubble]")?.checkVisibility() === false);
  await page.close();
});

test("nothing drawn from an answer or a session colour asks for an address outside loopback", async () => {
  await app.invoke("set_active_session", { sessionId: "s-remote" });
  const { page, outside } = await open();
  const bubble = page.locator("[data-bubble]", { hasText: "远程的回答" });
  await bubble.waitFor();
  // The answer's own drawing: on a loaded machine the diagrams below may have drawn their shapes
  // by the time it is looked for.
  await bubble.locator("svg rect").first().waitFor();
  // Each diagram is drawn (found by the text it shows); those that are not are named below.
  const undrawn = Promise.all([...REMOTE_DIAGRAMS.map(([shown]) => shown), "卡片图"].map((shown) =>
    page.locator('[data-diagram="svg"]', { hasText: shown }).waitFor().then(() => null, () => shown)));
  // A colour set now with an address is not stored; the sidebar draws none of either.
  const answer = await app.invoke("set_session_color", { sessionId: "s-plain", color: `#3b82f6 url(${REMOTE}/set.png)` });
  assert.equal(answer.color, `#3b82f6 url(${REMOTE}/set.png)`);
  const { sessions } = await app.invoke("list_sessions");
  assert.deepEqual(sessions.filter((s) => s.id !== "s-cover").map((s) => [s.id, s.color]).sort(), [
    ["s-notes", ""],
    ["s-plain", ""],
    ["s-remote", `#fff url(${REMOTE}/colour.png)`],
  ]);
  await app.invoke("set_session_color", { sessionId: "s-cover", color: "#3b82f6" });
  await row(page, "s-cover").getByTestId("stripe").waitFor();
  // Late requests (images decode, diagrams render) have had their time.
  const notDrawn = (await undrawn).filter(Boolean);
  await page.waitForTimeout(1000);
  assert.deepEqual(await outside(), []);
  assert.deepEqual(notDrawn, []);
  // The image shape lost its picture, not its label.
  assert.equal(await page.locator('[data-diagram="svg"]', { hasText: "图形" }).locator("image").count(), 0);
  assert.equal(await row(page, "s-remote").getByTestId("stripe").count(), 0);
  assert.equal(await row(page, "s-cover").getByTestId("stripe").evaluate((el) => getComputedStyle(el).backgroundColor), "rgb(59, 130, 246)");
  await page.close();
});

test("footnotes of a stored answer: each reference and each way back leads to its target in the same answer", async () => {
  await app.invoke("set_active_session", { sessionId: "s-notes" });
  const { page } = await open();
  const bubble = page.locator("[data-bubble]", { hasText: "正文开头" });
  await bubble.waitFor();
  const links = bubble.locator('a[href^="#"]');
  assert.equal(await links.count(), 4);
  // The notes' heading ("Footnotes") is read out, not drawn.
  const heading = await bubble.locator('[id="user-content-footnote-label"]').boundingBox();
  assert.ok(heading && heading.width <= 1 && heading.height <= 1, `the notes' heading is drawn: ${JSON.stringify(heading)}`);
  const address = page.url();
  // Within the list's visible part (its own box, not the window's).
  const inView = (id) =>
    bubble.evaluate((answer, target) => {
      const r = answer.querySelector(`[id="${target}"]`)?.getBoundingClientRect();
      const box = answer.closest("[data-message-list]").getBoundingClientRect();
      return !!r && r.top >= box.top && r.bottom <= box.bottom;
    }, id);
  for (let i = 0; i < 4; i++) {
    const href = await links.nth(i).getAttribute("href");
    const id = href.slice(1);
    assert.equal(await bubble.locator(`[id="${id}"]`).count(), 1, `${href} has its target in this answer`);
    // The text's references lie a long way above their notes, and the notes' ways back below.
    await links.nth(i).scrollIntoViewIfNeeded();
    assert.equal(await inView(id), false, `${href}: its target starts out of view`);
    await links.nth(i).click();
    let seen = false;
    for (const end = Date.now() + waitLimit(); !seen && Date.now() < end; ) {
      seen = await inView(id);
      if (!seen) await page.waitForTimeout(50);
    }
    assert.ok(seen, `${href} leads to its target`);
  }
  assert.equal(page.url(), address, "nothing navigated");
  await page.close();
});

test("footnotes speak the window's language; Enter on a reference takes the focus to its note, and its way back returns it", async () => {
  await app.invoke("set_active_session", { sessionId: "s-notes" });
  const { page } = await open();
  const bubble = page.locator("[data-bubble]", { hasText: "正文开头" });
  await bubble.waitFor();
  // The notes' hidden heading and their ways back, as a screen reader reads them.
  const labels = () =>
    bubble.evaluate((answer) => [
      answer.querySelector('[id="user-content-footnote-label"]')?.textContent,
      ...[...answer.querySelectorAll("a[data-footnote-backref]")].map((a) => a.getAttribute("aria-label")),
    ]);
  assert.deepEqual(await labels(), ["脚注", "返回引用 1", "返回引用 2"]);
  const focused = () => page.evaluate(() => document.activeElement?.id || document.activeElement?.getAttribute("href") || "");
  await bubble.locator('a[href="#user-content-fn-1"]').focus();
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.activeElement?.id === "user-content-fn-1");
  // From the note the keyboard goes on to its way back, which returns to the reference.
  await page.keyboard.press("Tab");
  assert.equal(await focused(), "#user-content-fnref-1");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.activeElement?.id === "user-content-fnref-1");

  await page.getByTestId("rail-lang").click();
  await page.waitForFunction(
    () => document.querySelector('[data-bubble] [id="user-content-footnote-label"]') && [...document.querySelectorAll('[id="user-content-footnote-label"]')].every((h) => h.textContent === "Footnotes"),
  );
  assert.deepEqual(await labels(), ["Footnotes", "Back to reference 1", "Back to reference 2"]);
  await page.getByTestId("rail-lang").click();
  await page.close();
});
