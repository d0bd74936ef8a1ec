// Accessibility of the window in Chromium against the UI test mode and the fake provider: axe-core
// on every view and every dialog in Chinese in both themes (English: a11y-en.test.mjs); a
// keyboard-only walk to the rail, the sessions list, the composer and send, an approval's buttons
// and every dialog's close button, each with a visible focus ring; and the contrast of the
// colours the design draws meaning with.
// A11Y_SHOTS=<folder> writes a picture of each focused control, to look at.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { app, axeTest, currentSession, LOOKS, openApp, PIXEL, provider, settled, show, use, violations } from "./a11y-common.mjs";

axeTest(LOOKS.filter(([lang]) => lang === "zh"));

// Tab (or Shift+Tab) until the focus is on an element matching `selector`.
async function tabTo(page, selector, { back = false, max = 400 } = {}) {
  for (let i = 0; i < max; i++) {
    if (await page.evaluate((sel) => document.activeElement?.matches(sel) ?? false, selector)) return;
    await page.keyboard.press(back ? "Shift+Tab" : "Tab");
  }
  throw new Error(`the keyboard never reached ${selector}`);
}

const shots = process.env.A11Y_SHOTS;
if (shots) mkdirSync(shots, { recursive: true });
let shot = 0;

// The focused control (or `holder`, which draws the ring for it) shows a ring of at least 2 px in
// a colour that is not transparent.
async function expectRing(page, what, holder) {
  const r = await page.evaluate((sel) => {
    const el = sel ? document.querySelector(sel) : document.activeElement;
    const s = getComputedStyle(el);
    const b = el.getBoundingClientRect();
    return { style: s.outlineStyle, width: parseFloat(s.outlineWidth), color: s.outlineColor, box: { x: b.x, y: b.y, width: b.width, height: b.height } };
  }, holder ?? null);
  assert.ok(r.style !== "none" && r.width >= 2 && !/^rgba\(.*, 0\)$|transparent/.test(r.color), `${what}: no focus ring (${r.style} ${r.width}px ${r.color})`);
  if (shots) {
    const pad = 16;
    const x = Math.max(0, r.box.x - pad);
    const y = Math.max(0, r.box.y - pad);
    const clip = { x, y, width: Math.min(page.viewportSize().width - x, r.box.width + 2 * pad), height: Math.min(page.viewportSize().height - y, r.box.height + 2 * pad) };
    await page.screenshot({ path: join(shots, `${String(++shot).padStart(2, "0")}-${what.replace(/\W+/g, "-")}.png`), clip });
  }
}

// Opens a dialog with Enter on the focused control, reaches its close button by Tab and closes it
// with Enter; the focus goes back to the control that opened it.
async function throughDialog(page, what, box, close) {
  const opener = await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80));
  await page.keyboard.press("Enter");
  await page.waitForSelector(box);
  await tabTo(page, `${box} ${close}`);
  await expectRing(page, `${what} close`);
  await page.keyboard.press("Enter");
  await page.waitForSelector(box, { state: "detached" });
  assert.equal(await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80)), opener, `${what}: the focus goes back`);
}

test("keyboard only: the rail, the sessions list, composer and send, an approval's buttons and every dialog's close button, each with a ring", async () => {
  await app.invoke("set_tool_approval", { mode: "ask" });
  const page = await openApp();
  await tabTo(page, "[data-testid=rail-chat]");
  await expectRing(page, "rail");
  await tabTo(page, "[data-testid=rail-new-chat]");
  await expectRing(page, "new chat");
  const before = await currentSession(page);
  await page.keyboard.press("Enter");
  await page.waitForFunction((old) => document.querySelector("[role=option][aria-selected=true]")?.getAttribute("data-session") !== old, before);
  const session = await currentSession(page);

  await tabTo(page, "[role=listbox]");
  await expectRing(page, "sessions list");
  // The arrows move the keyboard's row, drawn with a ring of its own; Enter picks it.
  const at = () => page.evaluate(() => document.getElementById(document.querySelector("[role=listbox]").getAttribute("aria-activedescendant"))?.dataset.session);
  assert.equal(await at(), session);
  await page.keyboard.press("ArrowDown");
  assert.notEqual(await at(), session);
  await expectRing(page, "sessions row", `[data-session="${await at()}"]`);
  await page.keyboard.press("ArrowUp");
  await page.keyboard.press("Enter");
  assert.equal(await currentSession(page), session);
  // The row's own buttons follow the keyboard's row: rename opens its field, Escape closes it.
  const rename = `[data-session="${session}"] button:is([aria-label="重命名"], [aria-label="Rename"])`;
  await tabTo(page, rename, { max: 5 });
  await expectRing(page, "rename");
  await page.keyboard.press("Enter");
  await page.waitForSelector(`[data-session="${session}"] input`);
  await page.keyboard.press("Escape");
  await page.waitForSelector(`[data-session="${session}"] input`, { state: "detached" });

  await tabTo(page, "[data-composer] textarea");
  await expectRing(page, "composer", "[data-composer-box]");
  await page.keyboard.type("后台跑一个");
  await tabTo(page, "[data-send]");
  await expectRing(page, "send");
  await provider.send({ push: { toolCalls: [{ name: "shell", arguments: { command: "echo walk; sleep 300", background: true } }] } });
  await provider.send({ push: { text: "跑着 running" } });
  await page.keyboard.press("Enter");
  const card = page.getByTestId("approval-card");
  await card.waitFor();
  await tabTo(page, "[data-testid=approval-card] button");
  await expectRing(page, "reject");
  await tabTo(page, "[data-testid=approval-card] button.pill");
  await expectRing(page, "allow");
  // The card in every language and theme, while it waits.
  const found = [];
  for (const [lang, mode] of [...LOOKS.slice(1), LOOKS[0]]) {
    await use(page, lang, mode);
    found.push(...(await violations(page, `${lang}-${mode} approval`, "[data-testid=approval-card]")));
  }
  assert.equal(found.length, 0, `violations:\n${found.join("\n")}`);
  await page.locator("[data-testid=approval-card] button.pill").focus();
  await page.keyboard.press("Enter");
  await card.waitFor({ state: "detached" });
  await page.getByTestId("jobs-badge").waitFor();
  await page.waitForSelector("[data-live]", { state: "detached" });
  await app.invoke("set_tool_approval", { mode: "allow_all" });
  await app.hook({ kind: "emit", name: "chat-image", payload: { session, data_url: PIXEL, path: "" } });
  await app.hook({ kind: "emit", name: "file-preview", payload: { session, path: join(app.dataDir, "notes.md"), kind: "md" } });
  await page.locator("[data-media-toolbar]").waitFor();

  // The dialogs in the dark theme, whose ring is light.
  await page.getByTestId("rail-mode").click();
  await tabTo(page, "[data-testid=rail-about]");
  await throughDialog(page, "about", "[data-testid=about]", "button.pill");
  await tabTo(page, "[data-media-toolbar] button");
  await throughDialog(page, "zoom", "[data-zoom-viewer]", "button[title]");
  await tabTo(page, "button[data-preview]");
  await throughDialog(page, "file preview", "[data-file-preview] [role=dialog]", "button.icon-btn");
  await tabTo(page, '[data-composer-box] button[aria-label="AI 接收内容预览"]');
  await throughDialog(page, "context preview", "[data-testid=preview-backdrop] [role=dialog]", "button.icon-btn");
  await tabTo(page, "[data-testid=jobs-button]");
  await page.keyboard.press("Enter");
  await tabTo(page, "[data-job] button:not([data-testid])");
  await expectRing(page, "job");
  await throughDialogFromPopover(page);
  await tabTo(page, "[data-testid=rail-audit]");
  await page.keyboard.press("Enter");
  await tabTo(page, "[data-testid=audit-table] tbody tr");
  await expectRing(page, "audit row");
  await throughDialog(page, "audit record", "[data-testid=audit-layer] [role=dialog]", "button.pill-outline");
  await tabTo(page, "[data-testid=rail-ai]", { back: true });
  await page.keyboard.press("Enter");
  await tabTo(page, "[data-provider] button.icon-btn");
  await throughDialog(page, "provider", "[data-testid=provider-dialog] [role=dialog]", "button.icon-btn");
  await page.close();
});

// The job's log opens from the pop-over, which closes on the way: the focus then goes back to the
// page, not to the row that is gone.
async function throughDialogFromPopover(page) {
  await page.keyboard.press("Enter");
  await page.waitForSelector("[data-testid=log-panel]");
  await tabTo(page, "[data-testid=log-panel] button.icon-btn");
  await expectRing(page, "job log close");
  await page.keyboard.press("Enter");
  await page.waitForSelector("[data-testid=log-panel]", { state: "detached" });
}

// Contrast of two computed colours of the page (any CSS form), as the contrast minimum counts it.
const contrastIn = (page, a, b) =>
  page.evaluate(
    ([x, y]) => {
      const g = new OffscreenCanvas(1, 1).getContext("2d");
      const rgb = (c) => {
        g.clearRect(0, 0, 1, 1);
        g.fillStyle = c;
        g.fillRect(0, 0, 1, 1);
        return [...g.getImageData(0, 0, 1, 1).data.slice(0, 3)];
      };
      const lum = (c) => {
        const [r, gg, bb] = rgb(c).map((v) => (v / 255 <= 0.03928 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4));
        return 0.2126 * r + 0.7152 * gg + 0.0722 * bb;
      };
      const [l1, l2] = [lum(x), lum(y)].sort((p, q) => q - p);
      return (l1 + 0.05) / (l2 + 0.05);
    },
    [a, b],
  );

test("the audit table's result dot stands out from its card in both themes, as the record's dialog does", async () => {
  const page = await openApp();
  await show(page, "audit");
  const dot = page.locator("[data-testid=audit-table] tbody [data-ok=true]").first();
  await dot.waitFor();
  for (const dark of [false, true]) {
    await use(page, "zh", dark ? "dark" : "light");
    const [mark, card] = await Promise.all([
      dot.evaluate((e) => getComputedStyle(e).backgroundColor),
      page.getByTestId("audit-table").evaluate((e) => getComputedStyle(e).backgroundColor),
    ]);
    const ratio = await contrastIn(page, mark, card);
    assert.ok(ratio >= 3, `${dark ? "dark" : "light"}: the dot (${mark}) on its card (${card}) reaches only ${ratio.toFixed(2)}:1`);
  }
  await page.close();
});

// The colour an element's text or icon shows in and the colour under it: its own background and
// its ancestors', laid over one another as the page draws them (on white, under an opaque page).
const shownColours = (locator) =>
  locator.evaluate((el) => {
    const g = new OffscreenCanvas(1, 1).getContext("2d");
    const layers = [];
    for (let e = el; e; e = e.parentElement) layers.unshift(getComputedStyle(e).backgroundColor);
    const paint = (colour) => {
      g.fillStyle = colour;
      g.fillRect(0, 0, 1, 1);
      return [...g.getImageData(0, 0, 1, 1).data.slice(0, 3)];
    };
    paint("#fff");
    let under = [255, 255, 255];
    for (const layer of layers) under = paint(layer);
    return { fg: paint(getComputedStyle(el).color), bg: under };
  });

const luminance = (rgb) => {
  const [r, g, b] = rgb.map((v) => (v / 255 <= 0.03928 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4));
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
};
const contrast = ({ fg, bg }) => {
  const [hi, lo] = [luminance(fg), luminance(bg)].sort((p, q) => q - p);
  return (hi + 0.05) / (lo + 0.05);
};

test("the jobs button's icon (3:1) and its badge's count (4.5:1) stand out in both themes", async () => {
  await app.invoke("set_tool_approval", { mode: "allow_all" });
  await provider.send({ push: { toolCalls: [{ name: "shell", arguments: { command: "echo jobs; sleep 300", background: true } }] } });
  await provider.send({ push: { text: "好" } });
  await app.invoke("chat", { sessionId: (await app.invoke("create_session", { title: "任务" })).id, message: "后台跑" });
  const page = await openApp();
  const button = page.getByTestId("jobs-button");
  const badge = page.getByTestId("jobs-badge");
  await badge.waitFor();
  const found = [];
  for (const mode of ["light", "dark"]) {
    await use(page, "zh", mode);
    await settled(page);
    const icon = await shownColours(button);
    const count = await shownColours(badge);
    if (contrast(icon) < 3) found.push(`${mode}: the icon ${icon.fg} on ${icon.bg} reaches ${contrast(icon).toFixed(2)}:1`);
    if (contrast(count) < 4.5) found.push(`${mode}: the count ${count.fg} on ${count.bg} reaches ${contrast(count).toFixed(2)}:1`);
  }
  assert.deepEqual(found, []);
  await page.close();
});
