// The sessions sidebar and the context meter in Chromium on the side gallery page, against the
// UI test mode and the fake provider: create, rename and delete, the colour swipe, multi-select
// with a favourite, the meter's colour and compression. UPDATE_BASELINES=1 rewrites the baseline.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { expectScreenshot, openBrowser, startApp, startFakeProvider, waitLimit } from "./harness.mjs";

const NO_MOTION = "*,*::before,*::after{transition:none!important;animation:none!important;caret-color:transparent!important}";
// Long enough to pass a 4K limit, and varied: a repeated word would trip the repetition guard.
const LONG = Array.from({ length: 1500 }, (_, i) => `w${i * 7919}`).join(" ");

let app;
let browser;
let provider;
before(async () => {
  provider = await startFakeProvider();
  await provider.send({ default: { text: LONG } });
  app = await startApp();
  await app.invoke("add_provider", { name: "fake", protocol: "openai", baseUrl: `${provider.baseUrl}/v1`, apiKey: "sk-test", model: "fake" });
  browser = await openBrowser();
});
after(async () => {
  await browser?.close();
  await app?.stop();
  await provider?.stop();
});

async function side(init) {
  const page = await browser.context.newPage();
  page.on("pageerror", (e) => console.error("page error:", e));
  if (init) await page.addInitScript(init);
  await page.goto(app.url("/gallery.html?page=side"));
  await page.addStyleTag({ content: NO_MOTION });
  await page.waitForSelector("[data-testid=sessions-sidebar]");
  return page;
}

const rows = (page) => page.locator("[data-testid=sessions-sidebar] [role=option]");
const titles = (page) => rows(page).locator("[data-testid=title]").allTextContents();
const currentTitle = (page) => page.locator("[role=option][aria-selected=true] [data-testid=title]").textContent();
// Waits until the list shows exactly these titles, in any order.
const waitTitles = (page, list) =>
  page.waitForFunction(
    (want) => {
      const got = [...document.querySelectorAll("[role=option] [data-testid=title]")].map((e) => e.textContent).sort();
      return JSON.stringify(got) === JSON.stringify([...want].sort());
    },
    list,
  );
const sessionsFile = () => JSON.parse(readFileSync(join(app.dataDir, "sessions.json"), "utf8"));

async function onlySessions(titlesWanted) {
  const { sessions } = await app.invoke("list_sessions");
  const ids = [];
  for (const title of titlesWanted) {
    const { id } = await app.invoke("create_session", { title });
    ids.push(id);
  }
  for (const s of sessions) await app.invoke("delete_session", { sessionId: s.id });
  return ids;
}

test("create, rename, and deleting the only session leaves a new one", async () => {
  await onlySessions(["旧的"]);
  const page = await side();
  await waitTitles(page, ["旧的"]);
  await page.evaluate(() => window.dispatchEvent(new Event("qav-new-session")));
  await waitTitles(page, ["旧的", "新对话"]);
  // The new session is current and titled as new.
  assert.equal(await currentTitle(page), "新对话");

  const old = rows(page).filter({ hasText: "旧的" });
  await old.hover();
  await old.getByTitle("重命名").click();
  await page.keyboard.press("Control+A");
  await page.keyboard.type("改过的");
  await page.keyboard.press("Enter");
  await waitTitles(page, ["改过的", "新对话"]);

  // Escape leaves the title as it was.
  const renamed = rows(page).filter({ hasText: "改过的" });
  await renamed.hover();
  await renamed.getByTitle("重命名").click();
  await page.keyboard.type("丢掉");
  await page.keyboard.press("Escape");
  await page.waitForTimeout(300);
  assert.deepEqual((await titles(page)).sort(), ["改过的", "新对话"].sort());

  let left = ["改过的", "新对话"];
  for (const title of ["改过的", "新对话"]) {
    const row = rows(page).filter({ hasText: title });
    await row.hover();
    await row.getByTitle("删除").click();
    left = left.filter((t) => t !== title);
    if (left.length) await waitTitles(page, left);
  }
  // The backend always keeps one session, and it becomes current.
  await page.waitForFunction(() => document.querySelectorAll("[role=option]").length === 1 && !document.querySelector("[role=option] input"));
  await page.waitForFunction(() => document.querySelector("[role=option][aria-selected=true] [data-testid=title]")?.textContent === "新对话");
  assert.equal((await app.invoke("list_sessions")).sessions.length, 1);
  await page.close();
});

test("a swipe of 30 px opens the colour picker without switching; 20 px does not", async () => {
  const [a, b] = await onlySessions(["甲", "乙"]);
  await app.invoke("set_active_session", { sessionId: b });
  const page = await side();
  await waitTitles(page, ["甲", "乙"]);
  const row = rows(page).filter({ hasText: "甲" });
  const box = await row.boundingBox();
  const drag = async (dx, dy) => {
    await page.mouse.move(box.x + 40, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + 40 + dx / 2, box.y + box.height / 2 + dy / 2, { steps: 3 });
    await page.mouse.move(box.x + 40 + dx, box.y + box.height / 2 + dy, { steps: 3 });
    await page.mouse.up();
  };
  await page.waitForFunction(() => document.querySelector("[role=option][aria-selected=true] [data-testid=title]")?.textContent === "乙");
  await drag(20, 0);
  // The short drag is a plain click: it switches, and opens no picker.
  await page.waitForFunction(() => document.querySelector("[role=option][aria-selected=true] [data-testid=title]")?.textContent === "甲");
  assert.equal(await page.locator("[data-testid=color-picker]").count(), 0);
  await rows(page).filter({ hasText: "乙" }).click();
  await page.waitForFunction(() => document.querySelector("[role=option][aria-selected=true] [data-testid=title]")?.textContent === "乙");

  await drag(30, 10);
  await page.waitForSelector("[data-testid=color-picker]");
  await page.waitForTimeout(200);
  assert.equal(await currentTitle(page), "乙", "the release's click is swallowed");
  await page.getByTitle("#3b82f6").click();
  await page.waitForSelector("[data-testid=stripe]");
  assert.equal(sessionsFile().sessions.find((s) => s.id === a).color, "#3b82f6");
  await page.close();
});

// WCAG contrast of two computed "rgb(…)" colours.
function contrast(a, b) {
  const lum = (c) => {
    const [r, g, bl] = c.match(/[\d.]+/g).slice(0, 3).map((v) => {
      const x = Number(v) / 255;
      return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

test("an input method's Escape leaves the rename field open with its text; a plain Escape cancels", async () => {
  const [id] = await onlySessions(["原名"]);
  const page = await side();
  const row = page.locator(`[data-session="${id}"]`);
  await row.waitFor();
  await row.hover();
  await row.getByTitle("重命名").click();
  const field = row.locator("input");
  await field.waitFor();
  await field.fill("新的名字");
  // The composition's Escape: reported as composing, or (WebKit) as key 229 right after its end.
  await field.evaluate((el) => {
    el.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", isComposing: true, bubbles: true, cancelable: true }));
    el.dispatchEvent(new CompositionEvent("compositionend", { data: "", bubbles: true }));
    el.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", keyCode: 229, bubbles: true, cancelable: true }));
  });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50))));
  assert.equal(await field.count(), 1);
  assert.equal(await field.inputValue(), "新的名字");
  assert.equal(await field.evaluate((el) => el === document.activeElement), true);

  await page.keyboard.press("Escape");
  await row.locator("input").waitFor({ state: "detached" });
  assert.equal(await row.locator("[data-testid=title]").textContent(), "原名");
  assert.equal(sessionsFile().sessions.find((s) => s.id === id).title, "原名");
  await page.close();
});

test("the rename field of the current row is readable in the light theme", async () => {
  const [id] = await onlySessions(["当前的"]);
  await app.invoke("set_active_session", { sessionId: id });
  const page = await side();
  // By id: while renaming, the row's title is the field's value, not its text.
  const row = page.locator(`[data-session="${id}"]`);
  await page.locator(`[data-session="${id}"][aria-selected="true"]`).waitFor();
  await row.hover();
  await row.getByTitle("重命名").click();
  const field = row.locator("input");
  await field.waitFor();
  await page.keyboard.press("End");
  await page.keyboard.type("改名");
  // As drawn: computed colours may be in any colour space.
  const colours = await field.evaluate((el) => {
    const s = getComputedStyle(el);
    const g = new OffscreenCanvas(1, 1).getContext("2d");
    const rgb = (c) => {
      g.clearRect(0, 0, 1, 1);
      g.fillStyle = c;
      g.fillRect(0, 0, 1, 1);
      return `rgb(${[...g.getImageData(0, 0, 1, 1).data.slice(0, 3)].join(", ")})`;
    };
    return { text: rgb(s.color), back: rgb(s.backgroundColor) };
  });
  assert.ok(contrast(colours.text, colours.back) >= 4.5, JSON.stringify(colours));
  await page.mouse.move(600, 600);
  await expectScreenshot(page, "side-rename-field", { locator: row });
  await page.keyboard.press("Escape");
  await page.close();
});

test("multi-select: a favourite is kept and said so; favourites alone are refused", async () => {
  // Newest first below the favourite: "普通的" is made a second later (times are in seconds).
  const [fav, other] = await onlySessions(["收藏的", "另一个"]);
  await new Promise((r) => setTimeout(r, 1100));
  const { id: plain } = await app.invoke("create_session", { title: "普通的" });
  await app.invoke("set_session_favorite", { sessionId: fav, favorite: true });
  const page = await side();
  await waitTitles(page, ["收藏的", "普通的", "另一个"]);
  await page.evaluate(() => window.dispatchEvent(new Event("qav-toggle-multi")));
  await page.waitForSelector("[data-testid=multi-bar]");
  await rows(page).filter({ hasText: "收藏的" }).click();
  await rows(page).filter({ hasText: "普通的" }).click();
  await page.mouse.move(600, 600);
  await expectScreenshot(page, "side-multi-select", { locator: page.locator("[data-testid=sessions-sidebar]") });

  await page.getByText("删除所选 (2)").click();
  await page.waitForFunction(() => document.querySelectorAll("[role=option]").length === 2);
  assert.equal(await page.getByTestId("multi-note").textContent(), "收藏的对话已保护，未删除");
  assert.deepEqual(sessionsFile().sessions.map((s) => s.id).sort(), [fav, other].sort());
  // The favourite stays selected and the mode stays on: deleting again is refused.
  await page.getByText("删除所选 (1)").click();
  assert.equal(await page.getByTestId("multi-note").textContent(), "所选对话都是收藏，无法删除");
  assert.equal(sessionsFile().sessions.length, 2);
  assert.ok(!sessionsFile().sessions.some((s) => s.id === plain));
  await page.close();
});

test("meter: over the limit it turns red; compression shows the divider, a short session fails", async () => {
  const [long, short] = await onlySessions(["长的", "短的"]);
  await app.invoke("set_active_session", { sessionId: long });
  const page = await side(() => localStorage.setItem("qav.ctxLimitK", "4"));
  await page.waitForFunction((id) => window.qavSide?.current() === id, long);
  for (const text of ["一", "二"]) await page.evaluate((t) => window.qavSide.send(t), text);
  // The turns ran in the worker: wait until this process has both of them.
  const until = Date.now() + waitLimit();
  while ((await app.invoke("get_session", { sessionId: long })).messages.length < 4) {
    assert.ok(Date.now() < until, "both turns are stored");
    await new Promise((r) => setTimeout(r, 100));
  }
  const meter = page.getByTestId("context-meter");
  await page.waitForFunction(() => document.querySelector("[data-testid=context-meter]")?.dataset.color === "red");
  assert.match(await meter.textContent(), /^上下文较长，可能影响回复质量 约 \d+\.\dK \/ 4K tokens/);
  await meter.getByText("压缩对话").click();
  await page.waitForSelector("[data-testid=compressed-divider], [data-testid=composer-error]");
  assert.equal(await page.getByTestId("composer-error").count(), 0);
  assert.equal(sessionsFile().sessions.find((s) => s.id === long).messages[0].role, "system");

  await rows(page).filter({ hasText: "短的" }).click();
  await page.waitForFunction((id) => window.qavSide.current() === id, short);
  await page.evaluate(() => window.qavSide.send("三"));
  await page.waitForFunction(() => document.querySelector("[data-testid=context-meter]")?.dataset.color === "red");
  await meter.getByText("压缩对话").click();
  await page.waitForSelector("[data-testid=composer-error]");
  assert.equal(await page.getByTestId("composer-error").textContent(), "压缩失败：对话内容太少，无需压缩");

  // The limit is edited in place and stored.
  await meter.getByTestId("limit-button").click();
  await page.keyboard.press("Control+A");
  await page.keyboard.type("256");
  await page.keyboard.press("Enter");
  assert.equal(await page.evaluate(() => localStorage.getItem("qav.ctxLimitK")), "256");
  await meter.getByText("256K").waitFor();
  assert.notEqual(await meter.getAttribute("data-color"), "red");
  await page.close();
});
