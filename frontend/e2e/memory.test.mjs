// Memory and skills views in Chromium against the UI test mode with fixture stores: the
// selection pill, goals and to-dos as listed, a memory removed by another process, and skills.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { openBrowser, startApp } from "./harness.mjs";

const mem = (id, content, kind = "raw") => ({ id, ts: `2026-03-0${id} 09:00:00`, kind, content, source: "user" });

const files = {
  "memories.json": [mem("1", "prefers tabs"), mem("2", "works in Berlin", "summary"), mem("3", "uses Debian"), mem("4", "likes tea")],
  "sessions.json": {
    sessions: [{ id: "s-live", title: "Trip plans", created: "2026-03-01 09:00:00", updated: "2026-03-01 09:00:00", messages: [] }],
    active: "s-live",
  },
  "goals.json": [
    { id: "1", ts: "2026-03-01 09:00:00", updated_ts: "2026-03-02 10:00:00", title: "Book the train", detail: "before Friday", status: "active", source: "ai", session_id: "s-live" },
    { id: "2", ts: "2026-03-01 09:00:00", updated_ts: "", title: "Pick a hotel", detail: "", status: "achieved", source: "ai", session_id: "s-live" },
    { id: "3", ts: "2026-03-01 11:00:00", updated_ts: "", title: "Orphaned goal", detail: "", status: "active", source: "ai", session_id: "s-deleted" },
  ],
  "todos.json": [
    { id: "1", ts: "2026-03-01 09:30:00", goal_id: "1", content: "compare fares", status: "pending", source: "ai", session_id: "s-live" },
    { id: "2", ts: "2026-03-01 09:31:00", goal_id: "1", content: "already booked", status: "completed", source: "ai", session_id: "s-live" },
  ],
  "skills.json": [{ id: "1", ts: "2026-03-01 09:00:00", name: "deploy", summary: "ship with make release", source: "ai" }],
};

let app, browser;
before(async () => {
  app = await startApp({ files });
  browser = await openBrowser();
});
after(async () => {
  await browser?.close();
  await app?.stop();
});

const texts = (page, sel) => page.locator(sel).allTextContents();

describe("memory view", () => {
  test("goals and to-dos as listed, the selection and its pill, a removal by another process", async () => {
    const page = await browser.open(app, "/gallery.html?page=view&view=memory");
    await page.getByText("prefers tabs").waitFor();

    // Only active goals; a deleted session's goal shows the id; completed to-dos are hidden.
    assert.deepEqual(await texts(page, "[data-goal]"), ["Orphaned goal", "Book the train"]);
    assert.deepEqual(await texts(page, "[data-testid=goals] [data-session-chip]"), ["s-deleted", "Trip plans"]);
    assert.deepEqual(await texts(page, "[data-todo]"), ["compare fares"]);
    assert.equal(await page.getByText("2026-03-02 10:00:00").count(), 1);

    // Three memories selected by hand, then gone with the pill.
    for (const m of ["prefers tabs", "works in Berlin", "uses Debian"]) await page.getByLabel(m, { exact: true }).check();
    const pill = page.getByRole("button", { name: "删除所选 (3)" });
    await pill.waitFor();
    await pill.click();
    await page.getByText("prefers tabs").waitFor({ state: "detached" });
    assert.equal(await page.getByRole("button", { name: /删除所选/ }).count(), 0);
    assert.deepEqual(await texts(page, "[data-memory]").then((t) => t.length), 1);
    const onDisk = JSON.parse(readFileSync(join(app.dataDir, "memories.json"), "utf8"));
    assert.deepEqual(onDisk.map((m) => m.content), ["likes tea"]);

    // Another process rewrites the file without the last memory: it leaves within one poll.
    await page.getByLabel("likes tea", { exact: true }).check();
    const tmp = join(app.dataDir, "memories.json.other");
    writeFileSync(tmp, "[]");
    renameSync(tmp, join(app.dataDir, "memories.json"));
    // One poll is 3 s; the rest of the default wait is room for a loaded machine.
    await page.getByText("likes tea").waitFor({ state: "detached" });
    await page.getByText("暂无记忆").waitFor();
    assert.equal(await page.getByRole("button", { name: /删除所选/ }).count(), 0);

    // Add with Enter; deleting a goal takes its to-dos with it.
    const field = page.getByPlaceholder("添加一条记忆…");
    await field.fill("  remember the milk ");
    await field.press("Enter");
    await page.getByText("remember the milk").waitFor();
    assert.equal(await field.inputValue(), "");
    await page.locator(".card", { has: page.getByText("Book the train") }).getByRole("button", { name: "删除" }).click();
    await page.getByText("Book the train").waitFor({ state: "detached" });
    await page.getByText("compare fares").waitFor({ state: "detached" });
    await page.close();
  });
});

describe("skills view", () => {
  test("loads once, adds with name and summary, deletes", async () => {
    const page = await browser.open(app, "/gallery.html?page=view&view=skills");
    await page.getByText("deploy", { exact: true }).waitFor();
    const add = page.getByRole("button", { name: "添加" });
    await page.getByPlaceholder("技能名称").fill("backup");
    assert.equal(await add.isDisabled(), true);
    await page.getByPlaceholder("一句话说明").fill("rsync to the NAS");
    await add.click();
    await page.getByText("rsync to the NAS").waitFor();
    assert.equal(await page.getByPlaceholder("技能名称").inputValue(), "");
    await page.locator("[data-skill]", { has: page.getByText("deploy", { exact: true }) }).getByRole("button", { name: "删除" }).click();
    await page.getByText("ship with make release").waitFor({ state: "detached" });
    const list = await app.invoke("list_skills");
    assert.deepEqual(list.skills.map((s) => s.name), ["backup"]);
    await page.close();
  });
});
