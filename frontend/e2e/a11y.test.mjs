// Accessibility of the window in Chromium against the UI test mode and the fake provider: axe-core
// on every view and every dialog in zh/en × light/dark (language and theme switched in the page),
// failing on any critical or serious violation but the colours the design fixes (listed below);
// then a keyboard-only walk to the rail, the sessions list, the composer and send, an approval's
// buttons and every dialog's close button, each with a visible focus ring.
// A11Y_SHOTS=<folder> writes a picture of each focused control, to look at.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import AxeBuilder from "@axe-core/playwright";
import { freePort, openBrowser, startApp, startFakeProvider } from "./harness.mjs";

const NO_MOTION = "*,*::before,*::after{transition:none!important;animation:none!important;caret-color:transparent!important}";

// Colours that miss the contrast minimum by the design's own choice; `color-contrast` is not
// counted on an element inside one of these, with these colours.
const FIXED_COLOURS = [
  // Text on the accent: the accent is the user's (orange by default) and the design derives the
  // text on it from its brightness, which puts white on the default orange.
  { selector: ".pill, .accent-solid", on: (data, accent) => data.bgColor === accent },
  // A tool shown off (paused, or switched off in the settings) is drawn faded as a whole.
  { selector: "[data-tool].opacity-45", on: () => true },
  // A tool's success rate is green from 80 % and amber below 50 %, in the shades the design names.
  { selector: "[data-tool] .chip.text-emerald-600, [data-tool] .chip.text-amber-600", on: () => true },
];

const ANSWER = [
  "## 计划 Plan",
  "",
  "- [x] 读取目录 read the folder",
  "- [ ] 写报告 write the report",
  "",
  "| 文件 file | 大小 size |",
  "| --- | ---: |",
  "| a.txt | 1 KB |",
  "",
  "> 注意 note: `df -h` 已执行，公式 $a^2+b^2$。",
  "",
  "[链接 link](https://example.com)",
].join("\n");
const PIXEL = "data:image/svg+xml," + encodeURIComponent('<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30"><rect width="40" height="30" fill="#0ea5e9"/></svg>');

let app;
let provider;
let browser;
before(async () => {
  provider = await startFakeProvider();
  await provider.send({ default: { text: "好" } });
  app = await startApp({
    files: {
      "config.json": { remote_enabled: true, host: "127.0.0.1", port: await freePort(), client_key: "qav_0123456789abcdef0123456789abcdef", revision: 1 },
      "notes.md": "# 笔记 Notes\n\n- [ ] 待办 todo\n",
    },
  });
  await app.invoke("add_provider", { name: "fake", protocol: "openai", baseUrl: `${provider.baseUrl}/v1`, apiKey: "sk-test", model: "fake" });
  await app.invoke("add_memory", { content: "用户喜欢简洁的回答 / prefers short answers" });
  await app.invoke("add_skill", { name: "整理 tidy", summary: "把下载目录按类型整理 / sort downloads by type" });
  // A shell call in this process (the window's plain chat), so that the tools view shows its
  // success rate from the start.
  await provider.send({ push: { toolCalls: [{ name: "shell", arguments: { command: "echo rate" } }] } });
  await provider.send({ push: { text: "好" } });
  await app.invoke("chat", { sessionId: (await app.invoke("create_session", { title: "统计" })).id, message: "跑一下" });
  browser = await openBrowser();
});
after(async () => {
  await browser?.close();
  await app?.stop();
  await provider?.stop();
});

async function openApp() {
  const page = await browser.context.newPage();
  page.on("pageerror", (e) => console.error("page error:", e));
  await page.addInitScript(() => {
    if (sessionStorage.getItem("seeded")) return;
    sessionStorage.setItem("seeded", "1");
    localStorage.clear();
  });
  await page.goto(app.url("/"));
  await page.waitForSelector("[data-testid=rail]");
  await page.waitForSelector("html[data-qav-events=open]", { state: "attached" });
  await page.addStyleTag({ content: NO_MOTION });
  return page;
}

const currentSession = (page) => page.getAttribute("[role=option][aria-selected=true]", "data-session");

// The chat with what its views draw: an answer with a tool card, thinking, a task list, a table,
// math and a link; an image; a file preview; a background job; a sub-agent.
async function fillChat(page) {
  await provider.send({ push: { text: "", reasoning: "先看看目录", toolCalls: [{ name: "shell", arguments: { command: "echo qav-a11y" } }] } });
  await provider.send({ push: { text: ANSWER } });
  await page.locator("[data-composer] textarea").fill("看看目录");
  await page.locator("[data-composer] textarea").press("Enter");
  await page.locator('[data-entry="agent"] table').waitFor();
  await page.waitForSelector("[data-live]", { state: "detached" });
  await provider.send({ push: { toolCalls: [{ name: "shell", arguments: { command: "echo one; sleep 300", background: true } }] } });
  await provider.send({ push: { text: "后台跑着 running" } });
  await page.locator("[data-composer] textarea").fill("后台跑");
  await page.locator("[data-composer] textarea").press("Enter");
  await page.getByTestId("jobs-badge").waitFor();
  await page.waitForSelector("[data-live]", { state: "detached" });
  // Entries that only the page holds, after the turns (whose end reloads the list).
  const session = await currentSession(page);
  await app.hook({ kind: "emit", name: "chat-image", payload: { session, data_url: PIXEL, path: "" } });
  await app.hook({ kind: "emit", name: "file-preview", payload: { session, path: join(app.dataDir, "notes.md"), kind: "md" } });
  await page.locator("[data-media-toolbar]").waitFor();
  await app.hook({ kind: "emit", name: "subagent-lifecycle", payload: { phase: "spawn", session_id: "sub-a11y", parent: session, title: "查资料", task: "找文章", depth: 1 } });
}

// Critical and serious violations on the page as it is, but the fixed colours.
async function violations(page, where, include) {
  // In the page itself (no blank page opened for every run: the page has no frames from elsewhere);
  // the rule that a control's visible label is part of its name is still experimental in axe.
  let axe = new AxeBuilder({ page })
    .setLegacyMode()
    .options({ resultTypes: ["violations"], rules: { "label-content-name-mismatch": { enabled: true } } });
  if (include) axe = axe.include(include);
  const { violations } = await axe.analyze();
  const accent = (await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--accent"))).trim().toLowerCase();
  const out = [];
  for (const v of violations) {
    if (v.impact !== "critical" && v.impact !== "serious") continue;
    for (const n of v.nodes) {
      const data = n.any[0]?.data ?? {};
      if (v.id === "color-contrast") {
        const inside = await page.evaluate(
          ([target, selectors]) => selectors.map((s) => !!document.querySelector(target)?.closest(s)),
          [n.target[0], FIXED_COLOURS.map((f) => f.selector)],
        );
        if (FIXED_COLOURS.some((f, i) => inside[i] && f.on(data, accent))) continue;
      }
      out.push(`${where}: ${v.id} ${n.target.join(" ")}: ${(n.any[0]?.message ?? n.failureSummary ?? "").split("\n")[0]}`);
    }
  }
  return out;
}

// Two frames later what changed has been drawn.
const settled = (page) => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done()))));

// Language and theme, switched with the rail's buttons as a user does.
const LOOKS = [["zh", "light"], ["zh", "dark"], ["en", "dark"], ["en", "light"]];
async function use(page, lang, mode) {
  if ((await page.evaluate(() => document.documentElement.classList.contains("dark"))) !== (mode === "dark")) await page.getByTestId("rail-mode").click();
  if ((await page.evaluate(() => localStorage.getItem("qav.lang.v1") ?? "zh")) !== lang) await page.getByTestId("rail-lang").click();
}

async function show(page, view) {
  await page.getByTestId(`rail-${view}`).click();
  await page.waitForSelector(`[data-frame-view=${view}]:not([hidden])`);
}

// A button by its name in either language.
const named = (page, zh, en) => page.getByRole("button", { name: new RegExp(`^(${zh}|${en})$`) }).first();

// The dialogs, each with how it opens and its box; the chat's pop-overs too.
const DIALOGS = [
  { name: "about", view: "chat", open: (p) => p.getByTestId("rail-about").click(), box: "[data-testid=about]" },
  { name: "audit record", view: "audit", open: (p) => p.locator("[data-testid=audit-table] tbody tr").first().click(), box: "[data-testid=audit-layer] [role=dialog]" },
  { name: "provider", view: "ai", open: (p) => named(p.locator("[data-provider]").first(), "编辑", "Edit").click(), box: "[data-testid=provider-dialog] [role=dialog]" },
  { name: "context preview", view: "chat", open: (p) => named(p, "AI 接收内容预览", "What the AI receives").click(), box: "[data-testid=preview-backdrop] [role=dialog]" },
  { name: "zoom", view: "chat", open: (p) => p.locator("[data-media-toolbar] button").first().click(), box: "[data-zoom-viewer]" },
  { name: "file preview", view: "chat", open: (p) => p.getByText("点击预览").click(), box: "[data-file-preview] [role=dialog]" },
  {
    name: "job log",
    view: "chat",
    open: async (p) => {
      await p.getByTestId("jobs-button").click();
      await p.locator("[data-job]").first().click();
    },
    box: "[data-testid=log-panel]",
  },
  { name: "approval mode", view: "chat", open: (p) => named(p, "工具审批", "Tool approval").click(), box: "[data-composer-box] [role=dialog]" },
  { name: "plan", view: "chat", open: (p) => named(p, "计划", "Plan").click(), box: "[data-composer-box] [role=dialog]" },
  { name: "delegation", view: "chat", open: (p) => named(p, "委派子代理", "Delegate to sub-agents").click(), box: "[data-composer-box] [role=dialog]" },
  { name: "jobs", view: "chat", open: (p) => p.getByTestId("jobs-button").click(), box: "[data-composer-box] [role=dialog]" },
  {
    name: "tag colours",
    view: "chat",
    // A swipe to the right on the current session's row.
    open: async (p) => {
      const row = await p.locator("[role=option][aria-selected=true]").boundingBox();
      await p.mouse.move(row.x + 20, row.y + row.height / 2);
      await p.mouse.down();
      await p.mouse.move(row.x + 70, row.y + row.height / 2, { steps: 4 });
      await p.mouse.up();
    },
    box: "[data-testid=color-picker]",
    close: (p) => p.locator("[data-testid=color-picker] button.icon-btn").click(),
  },
];

async function closeDialog(page, d) {
  if (d.close) await d.close(page);
  else await page.keyboard.press("Escape");
  await page.waitForSelector(d.box, { state: "detached" });
}

test("axe finds no critical or serious violation on any view or dialog, in zh/en and light/dark", async () => {
  const page = await openApp();
  await fillChat(page);
  await show(page, "tools");
  await page.locator('[data-tool="shell"] .chip.text-emerald-600').waitFor();
  // The remote view's pairing card, probed (its STUN answers nothing here).
  await show(page, "remote");
  await page.getByTestId("remote-qr").locator("button").first().click();
  await page.getByTestId("nat-chip").waitFor();
  const found = [];
  for (const [lang, mode] of LOOKS) {
    await use(page, lang, mode);
    const combo = `${lang}-${mode}`;
    for (const view of ["chat", "tools", "memory", "skills", "audit", "remote", "ai", "theme"]) {
      await show(page, view);
      await settled(page);
      found.push(...(await violations(page, `${combo} ${view}`)));
    }
    for (const d of DIALOGS) {
      await show(page, d.view);
      await d.open(page);
      await page.waitForSelector(d.box);
      await settled(page);
      // The dialog alone: the page behind it had its turn above.
      found.push(...(await violations(page, `${combo} ${d.name}`, d.box)));
      await closeDialog(page, d);
    }
  }
  assert.equal(found.length, 0, `violations:\n${found.join("\n")}`);
  await page.close();
});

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
