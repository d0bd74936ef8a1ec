// The remote access view in Chromium against the UI test mode: the connection test with a port
// held by another listener and with nothing changed, the password's length rule, the pairing QR
// read back with rsvg-convert and zbarimg, examples that show no secret while hidden, and the
// revision that the first probe raises.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { expectScreenshot } from "./harness.mjs";
import { startSuite, until } from "./settings-common.mjs";

let suite;
before(async () => {
  suite = await startSuite();
});
after(async () => suite?.close());
const withView = (...a) => suite.view(...a);

function listen() {
  return new Promise((done, fail) => {
    const server = createServer();
    server.once("error", fail);
    server.listen(0, "127.0.0.1", () => done(server));
  });
}

// The text a QR code in SVG carries.
function readQr(svg) {
  const dir = mkdtempSync(join(tmpdir(), "qav-qr-"));
  try {
    writeFileSync(join(dir, "qr.svg"), svg);
    const png = spawnSync("rsvg-convert", ["-w", "600", "-b", "white", "-o", join(dir, "qr.png"), join(dir, "qr.svg")]);
    assert.equal(png.status, 0, String(png.stderr));
    const read = spawnSync("zbarimg", ["--raw", "-q", join(dir, "qr.png")], { encoding: "utf8" });
    assert.equal(read.status, 0, read.stderr);
    return read.stdout.trim();
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

describe("remote access view", () => {
  test("looks as its baselines: settings, the QR card's relay rows, the examples", () =>
    withView("remote", async ({ page }) => {
      await page.getByTestId("remote-settings").waitFor();
      assert.equal(await page.getByLabel(/^STUN/).inputValue(), "127.0.0.1:9", "the suite's own settings are loaded");
      // The code and the probed addresses differ from run to run.
      await page.addStyleTag({ content: "[data-testid=qr-box] img, [data-testid=remote-qr] .chip, [data-testid=method-lan] { visibility: hidden }" });
      await expectScreenshot(page, "remote-settings", { locator: page.getByTestId("remote-settings") });
      await expectScreenshot(page, "remote-openai", { locator: page.getByTestId("remote-openai") });
      await expectScreenshot(page, "remote-agent", { locator: page.getByTestId("remote-agent") });
    }));

  test("a port in use is refused before anything is stored; an unchanged test stores and passes", () =>
    withView("remote", async ({ app, page, sent, config }) => {
      const settings = page.getByTestId("remote-settings");
      const server = await listen();
      const p = server.address().port;
      try {
        const before = config();
        await settings.getByLabel("端口").fill(String(p));
        await settings.getByRole("button", { name: "测试连接" }).click();
        const result = settings.getByTestId("test-result");
        await result.waitFor();
        assert.equal(await result.textContent(), `端口冲突：127.0.0.1:${p} 端口已被占用，请更换端口`);
        assert.equal(sent("save_remote_config").length, 0);
        assert.equal(config(), before);
        // Touching the port removes the line.
        await settings.getByLabel("端口").fill("8600");
        assert.equal(await result.count(), 0);
      } finally {
        server.close();
      }

      const revision = (await app.invoke("get_remote_config")).revision;
      const probes = sent("check_port").length;
      await settings.getByRole("button", { name: "测试连接" }).click();
      await until(async () => (await settings.getByTestId("test-result").count()) > 0, "test result");
      assert.equal(await settings.getByTestId("test-result").textContent(), "连接测试通过（含双重认证），服务运行于 http://127.0.0.1:8600");
      assert.equal(sent("check_port").length, probes, "an unchanged port is not probed");
      assert.equal((await app.invoke("get_remote_config")).revision, revision + 1);
      await page.getByTestId("remote-subtitle").getByText(`v${revision + 1}`).waitFor();
      // After a passing test the form equals the stored settings: nothing left to save.
      assert.equal(await settings.getByRole("button", { name: "保存", exact: true }).isDisabled(), true);
    }));

  test("a refused client key renewal keeps the stored key and says why", () =>
    withView("remote", async ({ app, page }) => {
      const refused = "设置内容过大：保存后 config.json 将超过 8 MB 的上限，本次修改未保存";
      const field = page.getByLabel("Client Key（自动生成，无需手填）");
      const stored = (await app.invoke("get_remote_config")).client_key;
      await until(async () => (await field.inputValue()) === stored, "the stored key");
      await app.hook({ kind: "fail-next", cmd: "regenerate_client_key", error: refused });
      await page.getByTestId("remote-settings").getByRole("button", { name: "轮换" }).first().click();
      await page.getByTestId("key-error").getByText(refused, { exact: true }).waitFor();
      assert.deepEqual([await field.inputValue(), (await app.invoke("get_remote_config")).client_key], [stored, stored]);
    }));

  test("the password's length rule, and examples without secrets while hidden", () =>
    withView("remote", async ({ app, page }) => {
      const panel = page.getByTestId("password-panel");
      await panel.getByLabel("自定义新密码（4-64 位，留空则自动生成）").fill("abc");
      await panel.getByRole("button", { name: "保存密码" }).click();
      const error = page.getByTestId("pwd-error");
      await error.waitFor();
      assert.equal(await error.textContent(), "密码长度需在 4-64 位之间");

      const { client_key: key, access_password: pwd } = await app.invoke("get_remote_config");
      const examples = async () =>
        (await page.getByTestId("examples-openai").textContent()) + (await page.getByTestId("examples-agent").textContent());
      const hidden = await examples();
      assert.ok(!hidden.includes(key) && !hidden.includes(pwd), "hidden examples hold no secret");
      assert.ok(hidden.includes("<CLIENT_KEY>") && hidden.includes("<ACCESS_PASSWORD>"));
      assert.equal(await page.getByLabel("Client Key（自动生成，无需手填）").getAttribute("type"), "password");
      await panel.getByRole("button", { name: "显示" }).click();
      const shown = await examples();
      assert.ok(shown.includes(`Authorization: Bearer ${key}`) && shown.includes(`X-Access-Password: ${pwd}`));
      assert.equal(await page.getByLabel("Client Key（自动生成，无需手填）").getAttribute("type"), "text");
      assert.equal(await page.getByLabel("Base URL").inputValue(), "http://127.0.0.1:8600/v1");
    }));

  test("the QR code carries the payload's enc; STUN and relay saves probe again", () =>
    withView("remote", async ({ page, answered, app }) => {
      const image = page.getByTestId("qr-image");
      await image.waitFor();
      // The log takes an answer once its body has come over to this side, which may be after
      // the page drew it.
      await until(() => answered("get_remote_qr").some((a) => a.ok), "QR answer logged");
      const [answer] = answered("get_remote_qr").filter((a) => a.ok);
      const src = await image.getAttribute("src");
      const svg = decodeURIComponent(src.slice(src.indexOf(",") + 1));
      assert.equal(readQr(svg), answer.value.payload.enc);

      const stun = page.getByLabel(/^STUN/);
      await stun.fill("127.0.0.1:9；127.0.0.2:9,");
      await stun.locator("..").getByRole("button").click();
      await until(async () => JSON.stringify((await app.invoke("get_remote_config")).stun_servers) === '["127.0.0.1:9","127.0.0.2:9"]', "STUN list");
      await until(() => answered("get_remote_qr").length >= 2, "second probe");

      const relay = page.getByLabel(/^云中继地址/);
      await relay.fill("ftp://nowhere");
      await relay.locator("..").getByRole("button").click();
      await page.getByTestId("qr-error").waitFor();
    }));

  test("the first open shows the stored revision, raised by the first probe's pairing id", async () => {
    // A program of its own: its configuration has no pairing id yet.
    const own = await startSuite();
    try {
      const page = await own.browser.context.newPage();
      // The probe is let through only once the settings have been answered, as a quick load and
      // a slower probe come at start.
      let loaded;
      const settingsAnswered = new Promise((r) => (loaded = r));
      page.on("response", (res) => {
        if (res.url().includes("/__qav/invoke") && JSON.parse(res.request().postData() ?? "{}").cmd === "get_remote_config") loaded();
      });
      await page.route("**/__qav/invoke", async (route) => {
        if (JSON.parse(route.request().postData() ?? "{}").cmd === "get_remote_qr") await settingsAnswered;
        await route.continue();
      });
      await page.goto(own.app.url("/gallery.html?page=view&view=remote"));
      await page.getByTestId("qr-image").waitFor();
      const { revision } = JSON.parse(readFileSync(join(own.app.dataDir, "config.json"), "utf8"));
      assert.equal(revision, 2);
      await page.getByTestId("remote-subtitle").getByText("v2").waitFor();
      await page.close();
    } finally {
      await own.close();
    }
  });
});
