// Theme store and appearance view in Chromium against the UI test mode (qav --qav-ui-test
// serving the built pages): what lands on the root element, and what is kept across reloads.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { waitLimit } from "./harness.mjs";
import { COMPONENTS, NO_MOTION, THEME, cssOf, go, open, rootState, withBrowser } from "./theme-common.mjs";

describe("theme store on the root element", () => {
  test("fresh profile, accents, opacity steps, look off, defaults after reload", () =>
    withBrowser(async (context) => {
      const page = await open(context, THEME);
      const fresh = await rootState(page);
      assert.deepEqual(fresh.classes, ["has-transparency"]);
      assert.equal(fresh.colorScheme, "light");
      assert.equal(fresh["--accent"], "#ea580c");
      assert.equal(fresh["--accent-fg"], "#ffffff");
      assert.equal(fresh["--look-bg-opacity"], "90%");
      assert.equal(fresh["--look-card-alpha"], "1.00");
      assert.equal(fresh["--look-card-radius"], "24px");
      assert.equal(fresh["--app-bg-image"], null);

      // Opacity slider: card alpha, and the transparency class that only 100 takes off.
      const slider = page.getByRole("slider").first();
      for (const [opacity, alpha, transparent] of [
        [10, "0.30", true],
        [60, "0.75", true],
        [85, "1.00", true],
        [100, "1.00", false],
      ]) {
        await slider.fill(String(opacity));
        const s = await rootState(page);
        assert.equal(s["--look-bg-opacity"], `${opacity}%`, `opacity ${opacity}`);
        assert.equal(s["--look-card-alpha"], alpha, `alpha at ${opacity}`);
        assert.equal(s.classes.includes("has-transparency"), transparent, `transparency at ${opacity}`);
      }

      for (const [swatch, accent, fg] of [
        ["amber", "#f59e0b", "#171717"],
        ["blue", "#2563eb", "#ffffff"],
      ]) {
        await page.getByRole("button", { name: swatch, exact: true }).click();
        const s = await rootState(page);
        assert.deepEqual([s["--accent"], s["--accent-fg"]], [accent, fg], swatch);
      }
      // The pill really paints with the accent and its text colour.
      await go(page, COMPONENTS);
      assert.equal(await cssOf(page, "#g-pill", "backgroundColor"), "rgb(37, 99, 235)");
      assert.equal(await cssOf(page, "#g-pill", "color"), "rgb(255, 255, 255)");

      await go(page, THEME);
      await page.getByRole("button", { name: "default", exact: true }).click();
      for (const stage of ["chosen", "after reload"]) {
        const s = await rootState(page);
        assert.equal(s["--accent"], null, stage);
        assert.equal(s["--accent-fg"], null, stage);
        assert.equal(await page.evaluate(() => localStorage.getItem("qav.accent.v1")), "", stage);
        if (stage === "chosen") await page.reload();
        await page.waitForSelector("[data-view]");
      }
      // Without an accent the stylesheet's own near-black one applies.
      await go(page, COMPONENTS);
      assert.equal(await cssOf(page, "#g-pill", "backgroundColor"), "rgb(23, 23, 23)");

      // Look off: every look property and class goes but the card alpha; the mode stays.
      await go(page, THEME);
      await page.getByRole("slider").first().fill("50");
      await page.getByRole("button", { name: "amber", exact: true }).click();
      await page.getByRole("switch").first().click();
      const off = await rootState(page);
      assert.deepEqual(off.classes, []);
      for (const p of ["--look-bg-color-light", "--look-bg-color-dark", "--look-bg-opacity", "--look-card-radius", "--app-bg-image"]) {
        assert.equal(off[p], null, p);
      }
      assert.equal(off["--look-card-alpha"], "0.65");
      assert.equal(off["--accent"], "#f59e0b");
      assert.equal(off.colorScheme, "light");
      // The customisation area is greyed and ignores the pointer; reset stays usable.
      assert.equal(await cssOf(page, "[data-testid=theme-custom]", "pointerEvents"), "none");
      await page.getByRole("button", { name: /恢复默认|Reset to defaults/ }).last().click();
      const reset = await rootState(page);
      assert.ok(reset.classes.includes("has-transparency"));
      assert.equal(reset["--accent"], "#f59e0b", "reset keeps the accent");
    }));

  test("a stored look is laid over the default look and written back whole", () =>
    withBrowser(async (context) => {
      const page = await open(context);
      await page.evaluate(() =>
        localStorage.setItem("qav.look.v1", JSON.stringify({ enabled: true, bgOpacity: 40, future: { a: 1 } })),
      );
      await page.reload();
      await page.waitForSelector("#g-card");
      const s = await rootState(page);
      assert.equal(s["--look-card-radius"], "24px");
      assert.equal(s["--look-card-alpha"], "0.55");
      const stored = JSON.parse(await page.evaluate(() => localStorage.getItem("qav.look.v1")));
      assert.deepEqual(stored.future, { a: 1 });
      assert.equal(stored.cardRadius, 24);

      // Broken JSON falls back to the default look.
      await page.evaluate(() => localStorage.setItem("qav.look.v1", "{not json"));
      await page.reload();
      await page.waitForSelector("#g-card");
      assert.equal((await rootState(page))["--look-bg-opacity"], "90%");
    }));

  test('"auto" follows the system preference at once', () =>
    withBrowser(async (context) => {
      const page = await open(context);
      await page.evaluate(() => localStorage.setItem("qav.theme.v1", "auto"));
      await page.emulateMedia({ colorScheme: "dark" });
      await page.reload();
      await page.waitForSelector("#g-card");
      assert.ok((await rootState(page)).classes.includes("dark"));
      for (const [scheme, dark] of [
        ["light", false],
        ["dark", true],
        ["light", false],
      ]) {
        await page.emulateMedia({ colorScheme: scheme });
        await page.waitForFunction((d) => document.documentElement.classList.contains("dark") === d, dark);
        const s = await rootState(page);
        assert.equal(s.classes.includes("dark"), dark, scheme);
        assert.equal(s.colorScheme, scheme);
      }
      // An explicit mode ignores the system.
      await page.evaluate(() => localStorage.setItem("qav.theme.v1", "light"));
      await page.reload();
      await page.waitForSelector("#g-card");
      await page.emulateMedia({ colorScheme: "dark" });
      assert.ok(!(await rootState(page)).classes.includes("dark"));
    }));

  test("background picture: size limit, applied, kept after a reload", () =>
    withBrowser(async (context) => {
      const page = await open(context, THEME);
      const alerts = [];
      page.on("dialog", (d) => {
        alerts.push(d.message());
        void d.dismiss();
      });
      const picture = (size) => {
        // A real PNG, padded after its end chunk to the wanted size.
        const png = Buffer.from(
          "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==",
          "base64",
        );
        return { name: "bg.png", mimeType: "image/png", buffer: Buffer.concat([png, Buffer.alloc(size - png.length)]) };
      };
      const input = page.getByTestId("theme-file");
      await input.setInputFiles(picture(5 * 1024 * 1024 + 1));
      for (const end = Date.now() + waitLimit(); alerts.length === 0 && Date.now() < end; ) await page.waitForTimeout(50);
      assert.deepEqual(alerts, ["图片不能超过 5MB"]);
      assert.ok(!(await rootState(page)).classes.includes("has-bg-image"));
      assert.equal(await input.inputValue(), "", "the chooser is cleared");

      await input.setInputFiles(picture(5 * 1024 * 1024));
      await page.waitForFunction(() => document.documentElement.classList.contains("has-bg-image"));
      assert.equal(alerts.length, 1);
      // The layer paints it; the view previews the data URL of the whole file.
      const layerImage = () => cssOf(page, "html", "backgroundImage", "::before");
      assert.match(await layerImage(), /^url\("blob:/);
      const previewLength = () => page.evaluate(() => document.querySelector("[data-view] img")?.getAttribute("src").length);
      const dataUrlLength = "data:image/png;base64,".length + Math.ceil((5 * 1024 * 1024) / 3) * 4;
      assert.equal(await previewLength(), dataUrlLength);
      await page.getByText(/已应用|Applied/).waitFor();
      // The picture stays out of local storage; a slider step writes only the small record.
      await page.getByRole("slider").first().fill("30");
      assert.ok((await page.evaluate(() => localStorage.getItem("qav.look.v1"))).length < 1000);

      // The write to IndexedDB runs in the background; a reload before it commits would drop it.
      const storedPictureLength = () =>
        page.evaluate(
          () =>
            new Promise((resolve) => {
              const req = indexedDB.open("qav.look");
              req.onsuccess = () => {
                const get = req.result.transaction("files").objectStore("files").get("bgImage");
                get.onsuccess = () => resolve(get.result?.length ?? 0);
                get.onerror = () => resolve(-1);
              };
              req.onerror = () => resolve(-1);
            }),
        );
      for (const end = Date.now() + waitLimit(); (await storedPictureLength()) !== dataUrlLength && Date.now() < end; ) await page.waitForTimeout(100);
      assert.equal(await storedPictureLength(), dataUrlLength);
      await page.reload();
      await page.waitForFunction(() => document.documentElement.classList.contains("has-bg-image"));
      assert.match(await layerImage(), /^url\("blob:/);
      assert.equal(await previewLength(), dataUrlLength);
      assert.equal((await rootState(page))["--look-bg-opacity"], "30%");

      await page.getByRole("button", { name: /移除图片|Remove image/ }).click();
      for (const end = Date.now() + waitLimit(); (await storedPictureLength()) !== 0 && Date.now() < end; ) await page.waitForTimeout(100);
      await page.reload();
      await page.waitForSelector("[data-view]");
      await page.waitForTimeout(300);
      assert.ok(!(await rootState(page)).classes.includes("has-bg-image"), "removed stays removed");
      await page.getByText(/点击上传背景图片|Click to upload/).waitFor();
    }));
});

