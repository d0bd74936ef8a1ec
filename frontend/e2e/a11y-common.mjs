// What the accessibility suites share: the program with a filled chat, a browser, and axe-core on
// every view and every dialog in a language's two themes (language and theme switched in the
// page), failing on any critical or serious violation but the colours the design fixes (listed
// below). The suites split the looks between them, so that each stays within its time on a busy
// machine.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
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
export const PIXEL = "data:image/svg+xml," + encodeURIComponent('<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30"><rect width="40" height="30" fill="#0ea5e9"/></svg>');

export let app;
export let provider;
export let browser;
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

export async function openApp() {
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

export const currentSession = (page) => page.getAttribute("[role=option][aria-selected=true]", "data-session");

// The chat with what its views draw: an answer with a tool card, thinking, a task list, a table,
// math and a link; an image; a file preview; a background job; a sub-agent.
export async function fillChat(page) {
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
export async function violations(page, where, include) {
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
export const settled = (page) => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done()))));

// Language and theme, switched with the rail's buttons as a user does.
export const LOOKS = [["zh", "light"], ["zh", "dark"], ["en", "dark"], ["en", "light"]];
export async function use(page, lang, mode) {
  if ((await page.evaluate(() => document.documentElement.classList.contains("dark"))) !== (mode === "dark")) await page.getByTestId("rail-mode").click();
  if ((await page.evaluate(() => localStorage.getItem("qav.lang.v1") ?? "zh")) !== lang) await page.getByTestId("rail-lang").click();
}

export async function show(page, view) {
  await page.getByTestId(`rail-${view}`).click();
  await page.waitForSelector(`[data-frame-view=${view}]:not([hidden])`);
}

// A button by its name in either language.
export const named = (page, zh, en) => page.getByRole("button", { name: new RegExp(`^(${zh}|${en})$`) }).first();

// The dialogs, each with how it opens and its box; the chat's pop-overs too.
export const DIALOGS = [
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

export async function closeDialog(page, d) {
  if (d.close) await d.close(page);
  else await page.keyboard.press("Escape");
  await page.waitForSelector(d.box, { state: "detached" });
}

// The axe test over `looks` ([language, theme] pairs), named by its languages.
export function axeTest(looks) {
  const langs = [...new Set(looks.map(([lang]) => lang))].join("/");
  test(`axe finds no critical or serious violation on any view or dialog, in ${langs} and light/dark`, async () => {
    const page = await openApp();
    await fillChat(page);
    await show(page, "tools");
    await page.locator('[data-tool="shell"] .chip.text-emerald-600').waitFor();
    // The remote view's pairing card, probed (its STUN answers nothing here).
    await show(page, "remote");
    await page.getByTestId("remote-qr").locator("button").first().click();
    await page.getByTestId("nat-chip").waitFor();
    const found = [];
    for (const [lang, mode] of looks) {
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
}
