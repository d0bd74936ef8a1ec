// The AI settings view in Chromium against the UI test mode and the fake model provider:
// providers and their dialog (a selection dragged onto the backdrop, a fetch error and a new
// address, a fetch answered after its dialog was put away, Escape during a fetch), the model
// parameters' save rule, the behaviour cards' timers, a refused hotkey, a card whose load failed
// and the two switches that stay usable after one, changes the backend refuses, and a settings
// file at its bound.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { expectScreenshot, startFakeProvider } from "./harness.mjs";
import { sleep, startSuite, until } from "./settings-common.mjs";

// A model list server on the loopback that answers when the test says so: its root answers 404
// at once and its "/v1" holds every request until released, so a fetch of the root ends with
// the list and a corrected base, as late as the test wants.
async function startHeldModels() {
  const held = [];
  const server = createServer((req, res) => {
    if (!req.url.startsWith("/v1/models")) {
      res.writeHead(404, { "content-type": "application/json" });
      res.end('{"error":{"message":"not here"}}');
      return;
    }
    held.push(() => {
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify({ data: [{ id: "held-model" }] }));
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    baseUrl: `http://127.0.0.1:${server.address().port}`,
    held: () => held.length,
    release: () => held.splice(0).forEach((answer) => answer()),
    close: () => {
      held.splice(0).forEach((answer) => answer());
      server.closeAllConnections();
      return new Promise((r) => server.close(r));
    },
  };
}

let fake;
let models;
let suite;
before(async () => {
  fake = await startFakeProvider();
  await fake.send({ models: ["fake-large", "fake-small"] });
  models = await startHeldModels();
  suite = await startSuite();
});
after(async () => {
  await suite?.close();
  await models?.close();
  await fake?.stop();
});
const withView = (...a) => suite.view(...a);

const args = (calls) => calls.map((c) => c.args);
// The backend's refusal of a change that would outgrow a settings file.
const REFUSED = (file) => `设置内容过大：保存后 ${file} 将超过 8 MB 的上限，本次修改未保存`;

describe("AI settings view", () => {
  test("looks as its baselines: providers and parameters, behaviour, the dialog", () =>
    withView(
      "ai",
      async ({ app, page }) => {
        await page.locator("[data-provider]").waitFor();
        for (const id of ["ai-params", "ai-behaviour", "ai-hotkey"])
          await until(async () => (await page.getByTestId(id).getAttribute("data-load")) === "ok", id);
        await expectScreenshot(page, "ai-providers", { locator: page.getByTestId("providers") });
        await expectScreenshot(page, "ai-params", { locator: page.getByTestId("ai-params") });
        await expectScreenshot(page, "ai-behaviour", { locator: page.getByTestId("ai-behaviour") });
        await page.getByRole("button", { name: "+ 添加提供方" }).click();
        await page.getByRole("dialog").getByRole("button", { name: "Claude Sonnet 5" }).click();
        await expectScreenshot(page, "ai-dialog", { locator: page.getByRole("dialog") });
        for (const p of (await app.invoke("list_providers")).providers) await app.invoke("remove_provider", { id: p.id });
      },
      { before: (app) => app.invoke("add_provider", { name: "本地测试", protocol: "openai", baseUrl: "http://127.0.0.1:1/v1", apiKey: "", model: "local-model" }) },
    ));

  test("a preset is added and activated; a fetch corrects the base URL", () =>
    withView("ai", async ({ app, page }) => {
      await page.getByTestId("ai-overview").waitFor();
      await page.getByRole("button", { name: "+ 添加提供方" }).click();
      const dialog = page.getByRole("dialog");
      await dialog.getByRole("button", { name: "DeepSeek" }).click();
      assert.equal(await dialog.getByLabel("Base URL").inputValue(), "https://api.deepseek.com/v1");
      assert.equal(await dialog.getByLabel("API Key").getAttribute("placeholder"), "sk-…");
      await dialog.getByLabel("API Key").fill("sk-test");
      await dialog.getByRole("button", { name: "添加" }).click();
      await page.getByTestId("provider-dialog").waitFor({ state: "detached" });
      const card = page.locator("[data-provider]").filter({ hasText: "DeepSeek" });
      await card.waitFor();
      const sw = card.getByRole("switch");
      if ((await sw.getAttribute("aria-checked")) !== "true") await sw.click();
      await card.getByText("使用中").waitFor();
      const { providers } = await app.invoke("list_providers");
      assert.deepEqual(
        providers.map((p) => [p.name, p.model, p.active]),
        [["DeepSeek", "deepseek-chat", true]],
      );

      // Editing: the base answers 404, its "/v1" answers; the field is corrected with a note.
      await card.getByRole("button", { name: "编辑" }).click();
      await dialog.getByRole("heading", { name: "编辑提供方" }).waitFor();
      await dialog.getByLabel("Base URL").fill(fake.baseUrl + "/");
      await dialog.getByRole("button", { name: "从 API 获取" }).click();
      const note = dialog.getByTestId("fetch-note");
      await note.waitFor();
      assert.equal(await note.textContent(), `已自动检测到可用端点并纠正：${fake.baseUrl}/v1`);
      assert.equal(await dialog.getByLabel("Base URL").inputValue(), `${fake.baseUrl}/v1`);
      await dialog.getByTestId("model-list").getByRole("button", { name: /fake-small/ }).click();
      assert.equal(await dialog.getByLabel("模型").inputValue(), "fake-small");
      // Claude while editing keeps the saved fields.
      await dialog.getByRole("button", { name: "Claude", exact: true }).click();
      assert.equal(await dialog.getByLabel("Base URL").inputValue(), `${fake.baseUrl}/v1`);
      await dialog.getByRole("button", { name: "OpenAI", exact: true }).click();
      await dialog.getByRole("button", { name: "保存修改" }).click();
      await page.getByTestId("provider-dialog").waitFor({ state: "detached" });
      const [p] = (await app.invoke("list_providers")).providers;
      assert.deepEqual([p.base_url, p.model], [`${fake.baseUrl}/v1`, "fake-small"]);
    }));

  test("slider moves save once after 300 ms; an effort change saves at once and drops the pending save", () =>
    withView("ai", async ({ app, page, sent }) => {
      const card = page.getByTestId("ai-params");
      await until(async () => (await card.getAttribute("data-load")) === "ok", "parameters");
      await card.getByRole("button", { name: "自定义" }).click();
      await until(() => sent("set_ai_params").length === 1, "custom saved at once");
      assert.deepEqual(args(sent("set_ai_params")), [{ temperature: 0.7, reasoningEffort: "" }]);

      // Five moves within 300 ms, from inside the page in one go: timers spaced apart may fire
      // far later on a loaded machine.
      await card.getByRole("slider").evaluate((el) => {
        const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
        for (const v of ["0.8", "0.9", "1", "1.1", "1.2"]) {
          set.call(el, v);
          el.dispatchEvent(new Event("input", { bubbles: true }));
        }
      });
      // Waits for the save however loaded the machine is, then long enough for a second one to show.
      await until(() => sent("set_ai_params").length > 1, "slider saved");
      await sleep(400);
      assert.deepEqual(args(sent("set_ai_params")).slice(1), [{ temperature: 1.2, reasoningEffort: "" }]);
      await card.getByText("已保存").waitFor();

      // A move, then at once an effort: one save with both.
      await card.evaluate((root) => {
        const el = root.querySelector("input[type=range]");
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(el, "1.5");
        el.dispatchEvent(new Event("input", { bubbles: true }));
        [...root.querySelectorAll("button")].find((b) => b.textContent === "高").click();
      });
      await until(() => sent("set_ai_params").length > 2, "effort saved");
      await sleep(400);
      assert.deepEqual(args(sent("set_ai_params")).slice(2), [{ temperature: 1.5, reasoningEffort: "high" }]);
      await until(async () => {
        const stored = await app.invoke("get_ai_params");
        return stored.temperature === 1.5 && stored.reasoning_effort === "high";
      }, "parameters stored");
    }));

  test("ten keystrokes in the timeout make one save; a refused hotkey shows its text", () =>
    withView(
      "ai",
      async ({ page, sent, app }) => {
        const env = page.getByTestId("ai-toolenv");
        await until(async () => (await env.getAttribute("data-load")) === "ok", "tool environment");
        const field = env.getByLabel("工具超时（秒）");
        // Ten keystrokes in one go: three deletions of "120", then "0000300".
        await field.evaluate((el) => {
          const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
          for (const v of ["12", "1", "", "0", "00", "000", "0000", "00003", "000030", "0000300"]) {
            set.call(el, v);
            el.dispatchEvent(new Event("input", { bubbles: true }));
          }
        });
        await until(() => sent("set_tool_env_settings").length > 0, "timeout saved");
        await sleep(400);
        assert.deepEqual(args(sent("set_tool_env_settings")), [{ toolTimeoutSecs: 300, defaultShell: "" }]);
        const timeout = async () => (await app.invoke("get_tool_env_settings")).tool_timeout_secs;
        await until(async () => (await timeout()) === 300, "timeout stored");

        // Bounds as stored: 900 → 600.
        await field.fill("900");
        await until(async () => (await timeout()) === 600, "timeout bounded");

        const hotkey = page.getByTestId("ai-hotkey");
        await until(async () => (await hotkey.getAttribute("data-load")) === "ok", "hotkey");
        await hotkey.getByLabel("唤出主界面快捷键").fill("Alt+Shift+K");
        await hotkey.getByRole("button", { name: "保存" }).click();
        const error = page.getByTestId("hotkey-error");
        await error.waitFor();
        assert.match(await error.textContent(), /grab refused by test/);
      },
      { before: (app) => app.hook({ kind: "refuse-hotkey", error: "grab refused by test" }) },
    ));

  test("a behaviour card whose load failed stays disabled and stores nothing, until a retry", () =>
    withView(
      "ai",
      async ({ page, config, sent }) => {
        const card = page.getByTestId("ai-behaviour");
        await until(async () => (await card.getAttribute("data-load")) === "failed", "failed load");
        const before = config();
        for (const sw of await card.getByRole("switch").all()) await sw.click({ force: true });
        assert.equal(await card.getByLabel("工具审批模式").isDisabled(), true);
        await sleep(400);
        assert.equal(sent("set_behavior_settings").length, 0);
        assert.equal(config(), before);

        await card.getByRole("button", { name: "刷新" }).click();
        await until(async () => (await card.getAttribute("data-load")) === "ok", "retried load");
        // The configuration's own approval mode is shown, not the placeholder "ask".
        assert.equal(await card.getByLabel("工具审批模式").inputValue(), "allow_all");
      },
      { before: (app) => app.hook({ kind: "fail-next", cmd: "get_behavior_settings", error: "load failed" }) },
    ));

  test("the dialog keeps what was typed when a selection ends on the backdrop; a fetch error goes with a new address", () =>
    withView("ai", async ({ page }) => {
      await page.getByTestId("ai-overview").waitFor();
      await page.getByRole("button", { name: "+ 添加提供方" }).click();
      const dialog = page.getByRole("dialog");
      const name = dialog.getByLabel("名称（可选）");
      await name.fill("我的提供方");
      const backdrop = { x: 5, y: 5 };
      const drag = async (from, to) => {
        await page.mouse.move(from.x, from.y);
        await page.mouse.down();
        await page.mouse.move(to.x, to.y, { steps: 5 });
        await page.mouse.up();
      };
      // A selection of the typed name, let go over the backdrop; then a press on the backdrop let
      // go inside the card.
      const field = await name.boundingBox();
      const inField = { x: field.x + field.width - 4, y: field.y + field.height / 2 };
      await drag(inField, backdrop);
      await drag(backdrop, inField);
      assert.equal(await dialog.count(), 1);
      assert.equal(await name.inputValue(), "我的提供方");

      // Nothing answers on port 9: the fetch fails, and the error goes once the address changes.
      const base = dialog.getByLabel("Base URL");
      await base.fill("http://127.0.0.1:9/v1");
      await dialog.getByRole("button", { name: "从 API 获取" }).click();
      await dialog.getByTestId("fetch-error").waitFor();
      await base.fill(`${fake.baseUrl}/v1`);
      await dialog.getByTestId("fetch-error").waitFor({ state: "detached" });

      // A click that starts and ends on the backdrop closes the dialog.
      await page.mouse.click(backdrop.x, backdrop.y);
      await page.getByTestId("provider-dialog").waitFor({ state: "detached" });
    }));

  test("Escape keeps what was typed for the next opening, an input method's Escape keeps the dialog open; the close button discards", () =>
    withView("ai", async ({ page }) => {
      await page.getByTestId("ai-overview").waitFor();
      const add = page.getByRole("button", { name: "+ 添加提供方" });
      await add.click();
      const dialog = page.getByRole("dialog");
      const name = dialog.getByLabel("名称（可选）");
      const key = dialog.getByLabel("API Key");
      await key.fill("sk-pasted");
      await name.fill("我的提供方");
      // An input method ends its composition with Escape: reported as composing, or (WebKit) as
      // key 229 right after the composition's end.
      await name.evaluate((el) => {
        el.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", isComposing: true, bubbles: true, cancelable: true }));
        el.dispatchEvent(new CompositionEvent("compositionend", { data: "", bubbles: true }));
        el.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", keyCode: 229, bubbles: true, cancelable: true }));
      });
      await sleep(100);
      assert.equal(await page.getByTestId("provider-dialog").count(), 1);

      await name.press("Escape");
      await page.getByTestId("provider-dialog").waitFor({ state: "detached" });
      await add.click();
      assert.deepEqual([await name.inputValue(), await key.inputValue()], ["我的提供方", "sk-pasted"]);
      // The close button throws the draft away.
      await dialog.getByRole("button", { name: "关闭" }).click();
      await page.getByTestId("provider-dialog").waitFor({ state: "detached" });
      await add.click();
      assert.deepEqual([await name.inputValue(), await key.inputValue()], ["", ""]);
      await dialog.getByRole("button", { name: "关闭" }).click();
    }));

  // Alpha's key must never go to the address another opening fetched from.
  test("a fetch answered after its dialog was put away (close button; Escape) leaves the provider form opened next alone", () =>
    withView(
      "ai",
      async ({ app, page, answered }) => {
        await page.getByTestId("ai-overview").waitFor();
        const dialog = page.getByRole("dialog");
        const alpha = page.locator("[data-provider]").filter({ hasText: "Alpha" });
        await alpha.waitFor();
        const putAway = [
          ["the close button", () => dialog.getByRole("button", { name: "关闭" }).click()],
          ["Escape", () => dialog.getByLabel("名称（可选）").press("Escape")],
        ];
        for (const [how, away] of putAway) {
          models.release();
          const asked = answered("list_provider_models").length;
          await page.getByRole("button", { name: "+ 添加提供方" }).click();
          await dialog.getByLabel("Base URL").fill(models.baseUrl);
          await dialog.getByLabel("API Key").fill("sk-other");
          await dialog.getByRole("button", { name: "从 API 获取" }).click();
          await until(() => models.held() === 1, `the fetch held (${how})`);
          await away();
          await until(async () => (await page.getByTestId("provider-dialog").count()) === 0, `dialog put away (${how})`);

          await alpha.getByRole("button", { name: "编辑" }).click();
          await dialog.getByRole("heading", { name: "编辑提供方" }).waitFor();
          models.release();
          await until(() => answered("list_provider_models").length > asked, `the late answer (${how})`);
          // Given a few frames to land wherever it would.
          for (let i = 0; i < 5; i++) {
            await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 20))));
            assert.equal(await dialog.getByLabel("Base URL").inputValue(), "http://127.0.0.1:1/v1", how);
            assert.equal(await dialog.getByLabel("API Key").inputValue(), "sk-alpha", how);
            for (const id of ["fetch-note", "fetch-error", "model-list"]) assert.equal(await dialog.getByTestId(id).count(), 0, `${id} (${how})`);
          }
          await dialog.getByRole("button", { name: "保存修改" }).click();
          await until(async () => (await page.getByTestId("provider-dialog").count()) === 0, `saved (${how})`);
          const stored = (await app.invoke("list_providers")).providers.find((p) => p.name === "Alpha");
          assert.deepEqual([stored.base_url, stored.model], ["http://127.0.0.1:1/v1", "alpha-model"], how);
        }
      },
      { before: (app) => app.invoke("add_provider", { name: "Alpha", protocol: "openai", baseUrl: "http://127.0.0.1:1/v1", apiKey: "sk-alpha", model: "alpha-model" }) },
    ).finally(async () => {
      for (const p of (await suite.app.invoke("list_providers")).providers)
        if (p.name === "Alpha") await suite.app.invoke("remove_provider", { id: p.id });
    }));

  test("while the models are fetched the focus stays in the dialog, Escape closes it, and a second press fetches nothing", () =>
    withView("ai", async ({ page, sent }) => {
      await page.getByTestId("ai-overview").waitFor();
      const add = page.getByRole("button", { name: "+ 添加提供方" });
      await add.click();
      const dialog = page.getByRole("dialog");
      await dialog.getByLabel("Base URL").fill(models.baseUrl);
      await dialog.getByRole("button", { name: "从 API 获取" }).click();
      try {
        await until(() => models.held() === 1, "the fetch held");
        const fetching = dialog.getByRole("button", { name: "获取中…" });
        await fetching.waitFor();
        assert.equal(await page.evaluate(() => !!document.activeElement?.closest("[role=dialog]")), true, "focus in the dialog");
        // Pressed again from inside the page: it still takes presses (so keeps the focus), and ignores them.
        await fetching.evaluate((el) => el.click());
        await sleep(300);
        assert.equal(sent("list_provider_models").length, 1);
        await page.keyboard.press("Escape");
        await until(async () => (await page.getByTestId("provider-dialog").count()) === 0, "dialog closed by Escape");
        assert.equal(await add.evaluate((el) => el === document.activeElement), true, "focus back on the add button");
      } finally {
        models.release();
      }
    }));

  test("launch at login and administrator mode: a failed load counts as off and leaves the switch usable", () =>
    withView(
      "ai",
      async ({ page, sent }) => {
        const autostart = page.getByTestId("ai-autostart");
        const elevation = page.getByTestId("ai-elevation");
        for (const card of [autostart, elevation])
          await until(async () => (await card.getAttribute("data-load")) === "failed", "failed load");
        for (const card of [autostart, elevation]) {
          const sw = card.getByRole("switch");
          assert.equal(await sw.getAttribute("aria-checked"), "false");
          assert.equal(await sw.isDisabled(), false);
        }
        // The changes are asked for (the hooks refuse them, so nothing on this machine changes).
        await autostart.getByRole("switch").click();
        await until(() => sent("set_autostart").length === 1, "launch at login asked for");
        assert.deepEqual(args(sent("set_autostart")), [{ enabled: true }]);
        await autostart.locator('[role=switch][aria-checked="false"]').waitFor();
        await elevation.getByRole("switch").click();
        await until(() => sent("set_elevation").length === 1, "administrator mode asked for");
        assert.deepEqual(args(sent("set_elevation")), [{ enabled: true }]);
        await elevation.getByTestId("elev-status").getByText("refused by test", { exact: true }).waitFor();
      },
      {
        before: async (app) => {
          for (const cmd of ["get_autostart", "get_elevation", "set_autostart", "set_elevation"])
            await app.hook({ kind: "fail-next", cmd, error: cmd.startsWith("set_") ? "Error: refused by test" : "load failed" });
        },
      },
    ));

  test("the word list: split entries saved, restored to the built-in list", () =>
    withView("ai", async ({ page, app, sent, answered }) => {
      const card = page.getByTestId("ai-behaviour");
      await until(async () => (await card.getAttribute("data-load")) === "ok", "behaviour");
      const box = card.getByLabel("审核词表");
      const builtIn = (await app.invoke("get_behavior_settings")).blocked_words.length;
      await box.fill("甲, 乙；丙\n\n");
      await card.getByRole("button", { name: "保存词表" }).click();
      await until(async () => (await box.inputValue()) === "甲\n乙\n丙", "saved list");
      assert.equal(await card.getByTestId("word-status").textContent(), "自定义词库 · 3 条（已替换内置）");
      assert.deepEqual((await app.invoke("get_behavior_settings")).blocked_words, ["甲", "乙", "丙"]);
      // Auto-drive sends no list: the custom one survives.
      await card.getByRole("switch", { name: "auto-drive" }).click();
      await until(() => answered("set_behavior_settings").length > 1, "auto-drive saved");
      assert.deepEqual((await app.invoke("get_behavior_settings")).blocked_words, ["甲", "乙", "丙"]);

      await card.getByRole("button", { name: "恢复内置默认" }).click();
      await until(async () => (await card.getByTestId("word-status").textContent()) === `内置默认词库 · ${builtIn} 条`, "built-in list");

      // The built-in template saved unchanged stores nothing; an edited one is stored.
      const template = page.getByTestId("ai-template");
      await until(async () => (await template.getAttribute("data-load")) === "ok", "template");
      await template.getByRole("button", { name: "保存" }).click();
      await template.getByText("已保存").waitFor();
      assert.equal(sent("set_system_prompt").length, 0);
      assert.equal((await app.invoke("get_system_prompt")).is_default, true);
      await template.getByLabel("系统提示词模板").fill("你是测试助手。");
      await template.getByRole("button", { name: "保存" }).click();
      // Read back once the save has answered: its request alone may still be on the way.
      await until(() => answered("set_system_prompt").length === 1, "template saved");
      assert.equal(sent("set_system_prompt").length, 1);
      assert.equal((await app.invoke("get_system_prompt")).system_prompt, "你是测试助手。");
    }));

  test("a template too large for the settings file is refused, and the card says why", async () => {
    // The file is brought near its bound by a list that no text box shows (a blocked address), so
    // the page lays out only the small template that tips it over.
    const LIMIT = 8 << 20;
    const near = await startSuite({ browser: suite.browser, config: { ip_blocklist: ["x".repeat(LIMIT - (32 << 10))] } });
    try {
      await near.view("ai", async ({ page, app, config }) => {
        const template = page.getByTestId("ai-template");
        await until(async () => (await template.getAttribute("data-load")) === "ok", "template");
        const before = config();
        const room = LIMIT - Buffer.byteLength(before);
        assert.ok(room > 0 && room < 64 << 10, `room left in the file: ${room}`);
        // One byte more than the file has room for, put in as a paste would.
        await template.getByLabel("系统提示词模板").evaluate((el, n) => {
          const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
          set.call(el, "p".repeat(n));
          el.dispatchEvent(new Event("input", { bubbles: true }));
        }, room + 1);
        await template.getByRole("button", { name: "保存" }).click();
        const error = page.getByTestId("template-error");
        await error.waitFor();
        assert.equal(await error.textContent(), REFUSED("config.json"));
        // What was stored before stays, in memory and on disk.
        assert.equal((await app.invoke("get_system_prompt")).is_default, true);
        assert.equal(config(), before);
      });
    } finally {
      await near.close();
    }
  });

  // Each change is refused once by the hook, with the text the backend gives for a settings file
  // at its bound: the control shows the stored value again and its card says why.
  test("a refused change returns its control to the stored value, and its card says why", () =>
    withView(
      "ai",
      async ({ app, page }) => {
        for (const id of ["ai-params", "ai-guard", "ai-behaviour", "ai-template", "ai-desktop", "ai-syntax", "ai-autostart", "ai-hotkey"])
          await until(async () => (await page.getByTestId(id).getAttribute("data-load")) === "ok", id);
        const card = (id) => page.getByTestId(id);
        const provider = page.locator("[data-provider]").first();
        await provider.waitFor();
        const providerId = await provider.getAttribute("data-provider");
        const checked = (c) => c.getAttribute("aria-checked");
        const behaviour = async (key) => (await app.invoke("get_behavior_settings"))[key];
        const cases = [
          {
            name: "auto-drive",
            cmd: "set_behavior_settings",
            control: card("ai-behaviour").getByRole("switch", { name: "auto-drive" }),
            change: (c) => c.click(),
            read: checked,
            stored: () => behaviour("auto_drive"),
            error: card("ai-behaviour-error"),
          },
          {
            name: "tool approval",
            cmd: "set_behavior_settings",
            control: card("ai-behaviour").getByLabel("工具审批模式"),
            change: async (c) => c.selectOption((await c.inputValue()) === "ask" ? "auto" : "ask"),
            read: (c) => c.inputValue(),
            stored: () => behaviour("tool_approval"),
            error: card("ai-behaviour-error"),
          },
          {
            name: "desktop screen",
            cmd: "set_desktop_tools",
            control: card("ai-desktop").getByRole("switch", { name: "屏幕截图（screen）" }),
            change: (c) => c.click(),
            read: checked,
            stored: async () => (await app.invoke("get_desktop_tools")).screen,
            error: card("ai-desktop-error"),
          },
          {
            name: "syntax check",
            cmd: "set_syntax_check",
            control: card("ai-syntax").getByRole("switch"),
            change: (c) => c.click(),
            read: checked,
            stored: async () => (await app.invoke("get_syntax_check")).enabled,
            error: card("ai-syntax-error"),
          },
          {
            name: "launch at login",
            cmd: "set_autostart",
            control: card("ai-autostart").getByRole("switch"),
            change: (c) => c.click(),
            read: checked,
            stored: async () => (await app.invoke("get_autostart")).enabled,
            error: card("ai-autostart-error"),
          },
          {
            name: "reasoning effort",
            cmd: "set_ai_params",
            file: "ai_config.json",
            control: card("ai-params").getByRole("button", { name: "低", exact: true }),
            change: (c) => c.click(),
            read: (c) => c.getAttribute("aria-pressed"),
            stored: async () => (await app.invoke("get_ai_params")).reasoning_effort,
            error: card("ai-params-error"),
          },
          {
            // Debounced: the field shows the stored value once it loses the focus.
            name: "word repeat limit",
            cmd: "set_guard_limits",
            control: card("ai-guard").getByLabel("词重复上限"),
            change: (c) => c.fill("7"),
            read: async (c) => {
              await c.blur();
              return c.inputValue();
            },
            stored: async () => (await app.invoke("get_guard_limits")).word_repeat_max,
            error: card("ai-guard-error"),
          },
          {
            name: "provider switch",
            cmd: "set_provider_active",
            file: "ai_config.json",
            control: provider.getByRole("switch"),
            change: (c) => c.click(),
            read: checked,
            stored: async () => (await app.invoke("list_providers")).providers.find((p) => p.id === providerId)?.active,
            error: provider.getByTestId("provider-error"),
          },
          {
            name: "provider removal",
            cmd: "remove_provider",
            file: "ai_config.json",
            control: provider.getByRole("button", { name: "删除" }),
            change: (c) => c.click(),
            read: () => page.locator(`[data-provider="${providerId}"]`).count(),
            stored: async () => (await app.invoke("list_providers")).providers.some((p) => p.id === providerId),
            error: provider.getByTestId("provider-error"),
          },
          {
            name: "hotkey cleared",
            cmd: "set_hotkey",
            control: card("ai-hotkey").getByLabel("唤出主界面快捷键"),
            change: () => card("ai-hotkey").getByRole("button", { name: "清空" }).click(),
            read: (c) => c.inputValue(),
            stored: async () => (await app.invoke("get_hotkey")).hotkey,
            error: page.getByTestId("hotkey-error"),
          },
          {
            name: "template restored to the built-in one",
            cmd: "set_system_prompt",
            control: card("ai-template").getByLabel("系统提示词模板"),
            change: () => card("ai-template").getByRole("button", { name: "恢复默认" }).click(),
            read: (c) => c.inputValue(),
            stored: async () => (await app.invoke("get_system_prompt")).system_prompt,
            error: page.getByTestId("template-error"),
          },
        ];
        for (const c of cases) {
          const text = REFUSED(c.file ?? "config.json");
          await app.hook({ kind: "fail-next", cmd: c.cmd, error: text });
          const before = [await c.read(c.control), await c.stored()];
          await c.change(c.control);
          await c.error.getByText(text, { exact: true }).waitFor();
          assert.deepEqual([await c.read(c.control), await c.stored()], before, c.name);
        }
      },
      { before: (app) => app.invoke("add_provider", { name: "拒绝测试", protocol: "openai", baseUrl: "http://127.0.0.1:1/v1", apiKey: "", model: "m" }) },
    ));
});
