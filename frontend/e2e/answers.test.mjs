// Hostile answers in the whole window (rail, sessions, chat, composer) in Chromium against the UI
// test mode, from a stored session as a restart finds it: an answer drawn to cover the window stays
// inside its bubble, and nothing an answer or a session colour holds makes the page ask for an
// address outside loopback, counted both as requests and as content-policy violations.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { openBrowser, startApp } from "./harness.mjs";

const REMOTE = "http://198.51.100.7";
const COVER = '<div class="fixed inset-0 z-[9999] bg-white">盖住整个窗口</div>';
const REMOTE_PARTS = [
  `<picture><source srcset="${REMOTE}/source.png 2x"><img src="p.png" alt="图"></picture>`,
  `<svg width="40" height="40"><rect width="40" height="40" fill="url(${REMOTE}/paint.svg#g)" stroke="url('${REMOTE}/stroke.svg#s')"/>` +
    `<use href="${REMOTE}/use.svg#u"/><use xlink:href="${REMOTE}/xlink.svg#u"/></svg>`,
  `![远程](//198.51.100.7/relative.png)`,
  "```mermaid\ngraph TD\n" + `A["<img src='${REMOTE}/label.png'> <span style='background-image:url(${REMOTE}/span.png)'>标签</span>"] --> B` + "\n```",
];

const stamp = "2026-01-01 00:00:00";
const session = (id, title, color, answer) => ({
  id, title, color, created: stamp, updated: stamp,
  messages: [{ role: "user", content: "看看" }, { role: "assistant", content: answer }],
});
const files = {
  "sessions.json": {
    sessions: [
      session("s-cover", "盖住", "", `${COVER}\n\n正文在下面`),
      session("s-remote", "远程", `#fff url(${REMOTE}/colour.png)`, [...REMOTE_PARTS, "远程的回答"].join("\n\n")),
      session("s-plain", "普通", "#3b82f6", "普通的回答"),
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
const quick = { timeout: 5000 };

test("an answer drawn to cover the window stays in its bubble: the rail, sessions and composer take their clicks", async () => {
  await app.invoke("set_active_session", { sessionId: "s-cover" });
  const { page } = await open();
  const bubble = page.locator("[data-bubble]", { hasText: "盖住整个窗口" });
  await bubble.waitFor();
  await page.locator("[data-composer] textarea").click(quick);
  await page.keyboard.type("还能输入");
  assert.equal(await page.locator("[data-composer] textarea").inputValue(), "还能输入");
  const [inner, box] = await Promise.all([bubble.getByText("盖住整个窗口").boundingBox(), bubble.boundingBox()]);
  assert.ok(inner.x >= box.x && inner.y >= box.y && inner.x + inner.width <= box.x + box.width && inner.y + inner.height <= box.y + box.height,
    `the answer's block ${JSON.stringify(inner)} lies outside its bubble ${JSON.stringify(box)}`);
  await row(page, "s-plain").click(quick);
  await page.locator("[data-bubble]", { hasText: "普通的回答" }).waitFor();
  await page.getByTestId("rail-tools").click(quick);
  await page.waitForFunction(() => document.querySelector("[data-bubble]")?.checkVisibility() === false);
  await page.close();
});

test("nothing drawn from an answer or a session colour asks for an address outside loopback", async () => {
  await app.invoke("set_active_session", { sessionId: "s-remote" });
  const { page, outside } = await open();
  const bubble = page.locator("[data-bubble]", { hasText: "远程的回答" });
  await bubble.waitFor();
  await bubble.locator("svg rect").waitFor();
  await bubble.locator('[data-diagram="svg"]', { hasText: "标签" }).waitFor();
  // A colour set now with an address is not stored; the sidebar draws none of either.
  const answer = await app.invoke("set_session_color", { sessionId: "s-plain", color: `#3b82f6 url(${REMOTE}/set.png)` });
  assert.equal(answer.color, `#3b82f6 url(${REMOTE}/set.png)`);
  const { sessions } = await app.invoke("list_sessions");
  assert.deepEqual(sessions.filter((s) => s.id !== "s-cover").map((s) => [s.id, s.color]).sort(), [
    ["s-plain", ""],
    ["s-remote", `#fff url(${REMOTE}/colour.png)`],
  ]);
  await app.invoke("set_session_color", { sessionId: "s-cover", color: "#3b82f6" });
  await row(page, "s-cover").getByTestId("stripe").waitFor({ timeout: 15000 });
  // Late requests (images decode, diagrams render) have had their time.
  await page.waitForTimeout(1000);
  assert.deepEqual(await outside(), []);
  assert.equal(await row(page, "s-remote").getByTestId("stripe").count(), 0);
  assert.equal(await row(page, "s-cover").getByTestId("stripe").evaluate((el) => getComputedStyle(el).backgroundColor), "rgb(59, 130, 246)");
  await page.close();
});
