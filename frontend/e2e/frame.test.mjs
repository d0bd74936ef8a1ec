// The application frame in Chromium against the UI test mode: the rail and its language, the
// window keeper, the title bar's figures, the port notice, the update badge and box (through
// the test hooks, and through a signed fake release feed from check to install), quitting with
// Ctrl+Q, and screenshots of the frame and the about dialog. UPDATE_BASELINES=1 rewrites the
// baselines.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { generateKeyPairSync } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { expectScreenshot, openBrowser, qavBinary, repoDir, startApp, waitLimit } from "./harness.mjs";

const NO_MOTION = "*,*::before,*::after{transition:none!important;animation:none!important;caret-color:transparent!important}";
// The memory figure changes from run to run.
const HIDE_MEMORY = "[data-testid=dash-mem]{visibility:hidden!important}";

let app;
let browser;
before(async () => {
  // Not headless: the page shows the window at start-up.
  app = await startApp({ env: { QAV_HEADLESS: "0" } });
  browser = await openBrowser({ viewport: { width: 900, height: 600 } });
});
after(async () => {
  await browser?.close();
  await app?.stop();
});

async function frame(path = "/", storage = {}) {
  const page = await browser.context.newPage();
  page.on("pageerror", (e) => console.error("page error:", e));
  // The stored preferences go in before the page's own script reads them (once per tab).
  await page.addInitScript((s) => {
    if (sessionStorage.getItem("seeded")) return;
    sessionStorage.setItem("seeded", "1");
    localStorage.clear();
    for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
  }, storage);
  await page.goto(app.url(path));
  await page.waitForSelector("[data-testid=rail]");
  // Events the hooks make the backend send before the page's stream is open reach no one.
  await page.waitForSelector("html[data-qav-events=open]", { state: "attached" });
  return page;
}

async function until(fn, what, ms = waitLimit()) {
  const end = Date.now() + ms;
  while (!(await fn())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const railLabels = (page) => page.$$eval("nav[data-testid=rail] > button", (bs) => bs.map((b) => b.getAttribute("aria-label")));
const ops = async (name) => (await app.windowLog()).filter((e) => e.op === name);

describe("frame", () => {
  test("rail in zh, then in en after the language button; start-up shows the window twice", async () => {
    const page = await frame();
    const zh = await railLabels(page);
    assert.equal(zh[0], "对话");
    assert.deepEqual(zh.slice(4, 11), ["工具", "记忆", "技能", "审计", "远程", "AI 设置", "外观主题"]);
    await page.getByRole("button", { name: "切换到 English" }).click();
    const en = await railLabels(page);
    assert.equal(en[0], "Chat");
    assert.equal(en[10], "Appearance");
    assert.equal(await page.getByTestId("rail-lang").textContent(), "中");
    assert.equal(await page.evaluate(() => localStorage.getItem("qav.lang.v1")), "en");
    // Both shows are asked for (the shell refuses them from a page; that is ignored).
    const until = Date.now() + waitLimit();
    while ((await ops("window:show")).length < 2 && Date.now() < until) await page.waitForTimeout(100);
    assert.equal((await ops("window:show")).length, 2);
    await page.close();
  });

  test("a stored language other than zh and en shows the window in Chinese", async () => {
    for (const stored of ["__proto__", "toString"]) {
      const page = await frame("/", { "qav.lang.v1": stored });
      const labels = await railLabels(page);
      assert.equal(labels[0], "对话", stored);
      assert.deepEqual(labels.slice(4, 6), ["工具", "记忆"], stored);
      await page.close();
    }
  });

  test("a burst of moves gives one set-position, to where a fifth of the window stays", async () => {
    const page = await frame();
    await page.waitForTimeout(300);
    const before = (await ops("window:set_position")).length;
    // In one piece: as separate requests, even sent at once, a loaded machine delivers them
    // wider apart than the keeper's wait.
    await app.hook({ kind: "moved", positions: [-3000, -3100, -3200, -3300, -3400].map((x) => ({ x, y: 50 })) });
    await until(async () => (await ops("window:set_position")).length > before, "the keeper's move");
    // Time for a second one, which would come the keeper's wait after a notification.
    await page.waitForTimeout(700);
    const moves = (await ops("window:set_position")).slice(before);
    assert.deepEqual(
      moves.map((m) => m.args),
      [{ x: 160 - 1120, y: 50 }],
    );
    // A maximised window is never moved.
    await app.hook({ kind: "window-state", maximized: true });
    await app.hook({ kind: "moved", x: -3000, y: 50 });
    await page.waitForTimeout(500);
    assert.equal((await ops("window:set_position")).length, before + 1);
    await app.hook({ kind: "window-state", maximized: false, position: { x: 100, y: 80 } });
    await page.close();
  });

  test("title bar figures, the sidebar flag and the port notice", async () => {
    // The frame with empty views: on the app's page the chat view sends figures of its own,
    // whenever its answers come in.
    const page = await frame("/gallery.html?page=frame", { "qav.chatSidebar": "0" });
    // The memory read-out is the title bar's effect after the one that listens for the figures.
    assert.match(await page.getByTestId("dash-mem").textContent(), /^\d+ MB$/);
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("qav-dash", { detail: { sessions: 3, tokens: 1536, limitK: 128 } })));
    await page.locator("[data-testid=dash-tokens]", { hasText: /^1\.5K \/ 128K tok$/ }).waitFor();
    assert.equal(await page.getByTestId("title-version").textContent(), `v${await (await app.fetch("/__qav/version")).json()}`);
    assert.equal(await page.getByTestId("rail-multi").count(), 0);
    await page.getByTestId("rail-sidebar").click();
    assert.equal(await page.getByTestId("rail-multi").count(), 1);
    assert.equal(await page.evaluate(() => localStorage.getItem("qav.chatSidebar")), "1");

    await app.hook({ kind: "emit", name: "remote-port-switched", payload: { from: 8765, to: 8767 } });
    await page.getByTestId("port-notice").waitFor();
    assert.equal(await page.locator("[data-testid=port-notice] .font-mono").textContent(), ":8767");
    await page.getByTestId("port-notice").getByRole("button").click();
    assert.equal(await page.getByTestId("port-notice").count(), 0);
    // The context menu is suppressed outside text fields.
    assert.equal(await page.evaluate(() => document.querySelector("nav").dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true }))), false);
    await page.close();
  });

  test("update notices through the hooks: failed check, progress, the apply badge and a failed apply", async () => {
    // A check stored just now keeps the title bar's own check from taking the injected failure.
    const page = await frame("/", { "qav-last-update-check": String(Date.now()) });
    await page.getByTestId("rail-about").click();
    await app.hook({ kind: "fail-next", cmd: "check_updates", error: "暂时无法获取最新版本信息" });
    await page.getByRole("button", { name: "检查更新" }).click();
    assert.equal(await page.getByTestId("update-error").textContent(), "暂时无法获取最新版本信息");

    await app.hook({ kind: "emit", name: "update-progress", payload: { state: "downloading", downloaded: 1536, total: 0, speed: 0, version: "9.9.9", file: "a" } });
    await page.getByTestId("update-progress").waitFor();
    assert.equal(await page.getByTestId("update-rate").textContent(), "0 B/s");
    assert.match(await page.getByTestId("update-bar").getAttribute("class"), /animate-pulse/);
    assert.equal(await page.getByTestId("update-sizes").textContent(), "1.5 KB");

    await app.hook({ kind: "emit", name: "update-state", payload: { state: "downloaded", version: "9.9.9", file: "a" } });
    await page.getByTestId("update-progress").waitFor({ state: "detached" });
    const badge = page.getByTestId("update-badge");
    assert.equal(await badge.textContent(), "重启更新 v9.9.9");
    assert.equal(await badge.getAttribute("title"), "可更新到 v9.9.9");

    await page.getByRole("button", { name: "好的" }).click();
    await app.hook({ kind: "fail-next", cmd: "update_apply", error: "更新包文件缺失" });
    await badge.click();
    await page.getByTestId("about").waitFor();
    assert.equal(await page.getByTestId("update-error").textContent(), "更新包文件缺失");
    await page.close();
  });

  test("screenshots of the frame and the about dialog", async () => {
    for (const lang of ["zh", "en"]) {
      for (const mode of ["light", "dark"]) {
        const page = await frame("/gallery.html?page=frame", { "qav.lang.v1": lang, "qav.theme.v1": mode });
        await page.addStyleTag({ content: NO_MOTION + HIDE_MEMORY });
        await page.getByTestId("title-version").waitFor();
        await expectScreenshot(page, `frame-${lang}-${mode}`);
        await page.getByTestId("rail-about").click();
        await page.locator("[data-testid=about-companion] img").waitFor();
        await page.waitForFunction(() => document.querySelector("[data-testid=about-companion] img")?.complete);
        await expectScreenshot(page, `about-${lang}-${mode}`);
        await page.close();
      }
    }
  });
});

// A release feed on loopback, and an install of the program under test that it updates: the
// program installed by scripts/package.sh in a temporary folder, and release 9.9.9 whose archive,
// signed with a key of this run, holds a stub that records its start. "latest.json" is refused
// until open(), so that the program's start-up update task (one question, 6 s after the start)
// leaves the download to the page. The archive goes out in pieces, slowly enough for progress.
async function startFeed() {
  const dir = mkdtempSync(join(tmpdir(), "qav-feed-"));
  const { privateKey, publicKey } = generateKeyPairSync("ed25519");
  writeFileSync(join(dir, "key.pem"), privateKey.export({ type: "pkcs8", format: "pem" }), { mode: 0o600 });
  const starts = join(dir, "starts.log");
  writeFileSync(join(dir, "stub"), `#!/bin/sh\necho "new \${QAV_RESTART_OF:-}" >> '${starts}'\n`, { mode: 0o755 });
  const pack = (args) => {
    const r = spawnSync("bash", [join(repoDir, "scripts", "package.sh"), ...args], { encoding: "utf8" });
    if (r.status !== 0) throw new Error(`package.sh ${args.join(" ")} failed:\n${r.stderr}`);
  };
  const module = join(dirname(qavBinary()), "libqav-desktop.so");
  pack(["--out", join(dir, "inst"), "--binary", qavBinary(), ...(existsSync(module) ? ["--module", module] : [])]);
  pack(["--out", join(dir, "pkg"), "--version", "9.9.9", "--binary", join(dir, "stub"), "--key", join(dir, "key.pem")]);
  const name = "QAV_9.9.9_linux-x64.tar.gz";
  const archive = readFileSync(join(dir, "pkg", name));
  const signature = readFileSync(join(dir, "pkg", `${name}.sig`));

  let open = false;
  let refused = 0;
  let base = "";
  const server = createServer((req, res) => {
    if (req.url === "/latest.json") {
      if (!open) {
        refused++;
        res.statusCode = 503;
        res.end();
        return;
      }
      res.setHeader("content-type", "application/json");
      res.end(JSON.stringify({ version: "9.9.9", notes: "修复与改进", url: `${base}/releases/9.9.9`, assets: { "linux-x64": `${base}/${name}` } }));
    } else if (req.url === `/${name}.sig`) {
      res.end(signature);
    } else if (req.url === `/${name}`) {
      res.setHeader("content-length", archive.length);
      const piece = Math.ceil(archive.length / 12);
      let sent = 0;
      const timer = setInterval(() => {
        res.write(archive.subarray(sent, sent + piece));
        sent += piece;
        if (sent >= archive.length) {
          clearInterval(timer);
          res.end();
        }
      }, 150);
      res.on("close", () => clearInterval(timer));
    } else {
      res.statusCode = 404;
      res.end();
    }
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  base = `http://127.0.0.1:${server.address().port}`;
  return {
    url: `${base}/latest.json`,
    // Base64 of the DER public key, as the program takes it.
    publicKey: publicKey.export({ type: "spki", format: "der" }).toString("base64"),
    program: join(dir, "inst", "QAV", "bin", "qav"),
    installed: () => JSON.parse(readFileSync(join(dir, "inst", "QAV", "qav-bundle.json"), "utf8")).version,
    starts: () => (existsSync(starts) ? readFileSync(starts, "utf8") : ""),
    refused: () => refused,
    open: () => (open = true),
    stop: async () => {
      server.closeAllConnections();
      await new Promise((r) => server.close(r));
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

describe("update notices against a fake release feed", () => {
  test("check, badge, download with percentage and speed, the apply badge, install and restart", async () => {
    const feed = await startFeed();
    const other = await startApp({
      binary: feed.program,
      // No worker: after the restart nothing of the program is left running.
      files: { "config.json": { agent_worker_enabled: false } },
      env: { QAV_FAKE_UPDATE_URL: feed.url, QAV_UI_TEST_UPDATE_KEY: feed.publicKey },
    });
    try {
      const page = await browser.context.newPage();
      page.on("pageerror", (e) => console.error("page error:", e));
      // The page's clock stands still from its start: its first scheduled check comes when the
      // test moves it on.
      const start = Date.UTC(2026, 5, 1);
      await page.clock.install({ time: start });
      await page.clock.pauseAt(start + 1000);
      await page.goto(other.url("/"));
      await page.waitForSelector("[data-testid=rail]");
      await until(() => feed.refused() > 0, "the start-up update task's question");
      feed.open();
      await page.clock.fastForward(3100);
      const badge = page.getByTestId("update-badge");
      await badge.waitFor();
      assert.equal(await badge.textContent(), "新版本可用 v9.9.9");
      assert.equal(await badge.getAttribute("title"), "修复与改进");
      await page.clock.resume();

      await page.getByTestId("rail-about").click();
      const box = page.getByTestId("update-box");
      await box.getByRole("button", { name: "检查更新" }).click();
      await box.getByText("v9.9.9").waitFor();
      // Every rate the box shows on the way, however short-lived.
      await page.evaluate(() => {
        window.rates = [];
        new MutationObserver(() => {
          const rate = document.querySelector("[data-testid=update-rate]")?.textContent;
          if (rate && rate !== window.rates.at(-1)) window.rates.push(rate);
        }).observe(document.body, { subtree: true, childList: true, characterData: true });
      });
      await box.getByRole("button", { name: "下载更新" }).click();
      // Done: the box offers the apply, and the title bar's badge has turned into it.
      await box.getByRole("button", { name: "重启更新" }).waitFor();
      await page.locator("[data-testid=update-badge]", { hasText: /^重启更新 v9\.9\.9$/ }).waitFor();
      assert.equal(await page.getByTestId("update-progress").count(), 0);
      assert.equal(await page.getByTestId("update-error").count(), 0);
      const rates = await page.evaluate(() => window.rates);
      assert.ok(rates.some((r) => /^\d+% · [\d.]+ (B|KB)\/s$/.test(r)), `rates shown: ${JSON.stringify(rates)}`);
      const staged = JSON.parse(readFileSync(join(other.dataDir, "upgrade", "state.json"), "utf8"));
      assert.deepEqual([staged.version, staged.state, staged.file], ["9.9.9", "downloaded", "QAV_9.9.9_linux-x64.tar.gz"]);

      // The badge installs the release and restarts into it: the program ends, and the stub
      // starts once, told which process it replaces.
      await page.getByRole("button", { name: "好的" }).click();
      const exited = new Promise((r) => other.child.once("exit", (code) => r(code)));
      await badge.click();
      assert.equal(await exited, 0);
      await until(() => feed.starts() !== "", "the new version's start");
      assert.equal(feed.starts(), `new ${other.pid}\n`);
      assert.equal(feed.installed(), "9.9.9");
      await page.close();
    } finally {
      // The feed's server goes whatever happens to the program's folder: left listening, it
      // would keep this suite's process alive.
      try {
        await other.stop();
      } finally {
        await feed.stop();
      }
    }
  });
});

describe("quit", () => {
  test("Ctrl+Q records app.quit via ui and the program exits 0", async () => {
    const own = await startApp();
    try {
      const page = await browser.context.newPage();
      await page.goto(own.url("/gallery.html?page=frame"));
      await page.waitForSelector("[data-testid=rail]");
      const exited = new Promise((r) => own.child.once("exit", (code) => r(code)));
      await page.keyboard.press("Control+q");
      assert.equal(await exited, 0);
      const text = ["audit.json", "audit.json.journal"]
        .map((f) => join(own.dataDir, f))
        .filter(existsSync)
        .map((f) => readFileSync(f, "utf8"))
        .join("\n");
      assert.match(text, /"app\.quit"/);
      assert.match(text, /\\?"via\\?":\s*\\?"ui\\?"/);
      await page.close().catch(() => {});
    } finally {
      await own.stop();
    }
  });
});

describe("context limit", () => {
  test("the title bar shows the limit in force, the model's own as the meter does", async () => {
    // The active model's context size is known (32768 tokens), the local setting is 128K.
    const base = "http://127.0.0.1:9/v1";
    const own = await startApp({
      files: {
        "ai_config.json": {
          providers: [{ id: "p1", name: "small", protocol: "openai", base_url: base, api_key: "sk-test", model: "m", active: true }],
          model_context: { [`${base}|m`]: 32768 },
        },
        "sessions.json": {
          sessions: [{
            id: "s-ctx", title: "一段对话", created: "2026-03-01 09:00:00", updated: "2026-03-01 09:00:00",
            messages: [{ role: "user", content: "x".repeat(3000), ts: "2026-03-01 09:00:00" }],
          }],
          active: "s-ctx",
        },
      },
    });
    try {
      const page = await browser.context.newPage();
      await page.goto(own.url("/"));
      const meter = page.getByTestId("context-meter");
      await meter.getByText("32K tokens").waitFor();
      assert.match(await meter.textContent(), /约 [\d.]+K? \/ 32K tokens/);
      await page.getByTestId("dash-tokens").getByText(/ \/ 32K tok$/).waitFor();
      await page.close();
    } finally {
      await own.stop();
    }
  });
});

describe("window background", () => {
  test("the page hands its colour to the backend, and the next window starts with the stored one", async () => {
    const own = await startApp({ files: { "window.json": { background: "#0f172a" } } });
    try {
      const made = (await own.windowLog()).find((e) => e.op === "create_window");
      assert.equal(made?.args.background, "#0f172a");
      const stored = () => JSON.parse(readFileSync(join(own.dataDir, "window.json"), "utf8")).background;
      const page = await browser.context.newPage();
      await page.addInitScript(() => {
        if (sessionStorage.getItem("seeded")) return;
        sessionStorage.setItem("seeded", "1");
        localStorage.clear();
        localStorage.setItem("qav.theme.v1", "dark");
      });
      await page.goto(own.url("/"));
      await until(() => stored() === "#18181b", "the dark colour stored");
      await page.getByTestId("rail-mode").click();
      await until(() => stored() === "#ffffff", "the light colour stored");
      await page.close();
    } finally {
      await own.stop();
    }
  });
});
