// Theme store, stylesheet and appearance view in Chromium against the UI test mode (qav
// --qav-ui-test serving the built pages). UPDATE_BASELINES=1 rewrites the screenshot baselines.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { expectScreenshot, openBrowser, startApp } from "./harness.mjs";

const THEME = "/gallery.html?page=theme";
const COMPONENTS = "/gallery.html?page=components";
const NO_MOTION = "*,*::before,*::after{transition:none!important;animation:none!important}";
const LOOK_PROPS = [
  "--accent",
  "--accent-fg",
  "--look-bg-color-light",
  "--look-bg-color-dark",
  "--look-bg-opacity",
  "--look-card-alpha",
  "--look-card-radius",
  "--app-bg-image",
];

let app;
before(async () => {
  app = await startApp();
});
after(() => app?.stop());

/** Each case starts on a fresh browser profile (empty local storage and IndexedDB). */
async function withBrowser(fn, context) {
  const browser = await openBrowser({ viewport: { width: 900, height: 1000 }, context });
  try {
    return await fn(browser.context);
  } finally {
    await browser.close();
  }
}

async function open(context, path = COMPONENTS) {
  const page = context.pages()[0] ?? (await context.newPage());
  page.on("pageerror", (e) => console.error("page error:", e));
  await page.goto(app.url(path));
  await page.waitForSelector("[data-gallery], [data-view]");
  return page;
}

/** Loads another page of the app in the same tab. */
async function go(page, path) {
  await page.goto(app.url(path));
  await page.waitForSelector("[data-gallery], [data-view]");
}

/** Root classes and inline properties the store sets. */
function rootState(page) {
  return page.evaluate((props) => {
    const el = document.documentElement;
    const out = { classes: [...el.classList].sort(), colorScheme: el.style.colorScheme };
    for (const p of props) out[p] = el.style.getPropertyValue(p) || null;
    return out;
  }, LOOK_PROPS);
}

const cssOf = (page, selector, prop, pseudo = null) =>
  page.evaluate(([s, p, ps]) => getComputedStyle(document.querySelector(s), ps)[p], [selector, prop, pseudo]);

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
        await page.waitForFunction((d) => document.documentElement.classList.contains("dark") === d, dark, { timeout: 2000 });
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
      await page.waitForTimeout(200);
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
      for (let i = 0; i < 100 && (await storedPictureLength()) !== dataUrlLength; i++) await page.waitForTimeout(100);
      assert.equal(await storedPictureLength(), dataUrlLength);
      await page.reload();
      await page.waitForFunction(() => document.documentElement.classList.contains("has-bg-image"));
      assert.match(await layerImage(), /^url\("blob:/);
      assert.equal(await previewLength(), dataUrlLength);
      assert.equal((await rootState(page))["--look-bg-opacity"], "30%");

      await page.getByRole("button", { name: /移除图片|Remove image/ }).click();
      for (let i = 0; i < 100 && (await storedPictureLength()) !== 0; i++) await page.waitForTimeout(100);
      await page.reload();
      await page.waitForSelector("[data-view]");
      await page.waitForTimeout(300);
      assert.ok(!(await rootState(page)).classes.includes("has-bg-image"), "removed stays removed");
      await page.getByText(/点击上传背景图片|Click to upload/).waitFor();
    }));
});

describe("stylesheet on the component gallery", () => {
  test("translucent surfaces, removals by no-border and no-shadow, the veil, md tables", () =>
    withBrowser(async (context) => {
      const page = await open(context);
      await page.evaluate(() =>
        localStorage.setItem("qav.look.v1", JSON.stringify({ bgOpacity: 10, borderOn: false, shadowOn: false })),
      );
      await page.reload();
      await page.waitForSelector("#g-card");
      await page.addStyleTag({ content: NO_MOTION });
      const setMode = (dark) => page.evaluate((d) => document.documentElement.classList.toggle("dark", d), dark);
      for (const [dark, card, field] of [
        [false, "rgba(245, 245, 245, 0.3)", "rgba(255, 255, 255, 0.3)"],
        [true, "rgba(23, 23, 23, 0.3)", "rgba(10, 10, 10, 0.3)"],
      ]) {
        await setMode(dark);
        assert.equal(await cssOf(page, "#g-card", "backgroundColor"), card);
        assert.equal(await cssOf(page, "#g-card", "backdropFilter"), "blur(12px)");
        assert.equal(await cssOf(page, "#g-field", "backgroundColor"), field);
        // The class beats a border utility on a pill and a shadow utility on a card.
        assert.equal(await cssOf(page, "#g-pill-border", "borderTopColor"), "rgba(0, 0, 0, 0)");
        assert.equal(await cssOf(page, "#g-card-shadow", "boxShadow"), "none");
        assert.equal(await cssOf(page, "html", "backgroundColor", "::after"), "rgba(0, 0, 0, 0)");
      }

      // The veil darkens under has-bg-image alone, without a picture.
      for (const [dark, veil] of [
        [false, "rgba(0, 0, 0, 0.35)"],
        [true, "rgba(0, 0, 0, 0.45)"],
      ]) {
        await page.evaluate((d) => {
          const el = document.documentElement;
          el.classList.toggle("dark", d);
          el.classList.add("has-bg-image");
          el.style.removeProperty("--app-bg-image");
        }, dark);
        assert.equal(await cssOf(page, "html", "backgroundColor", "::after"), veil);
        assert.equal(await cssOf(page, "html", "zIndex", "::after"), "-1");
      }

      // Without the look: opaque palette surfaces, borders and the utility shadow back.
      await page.evaluate(() => {
        const el = document.documentElement;
        el.className = "";
        el.removeAttribute("style");
      });
      assert.equal(await cssOf(page, "#g-card", "backgroundColor"), "oklch(0.97 0 none)");
      assert.equal(await cssOf(page, "#g-card", "borderTopLeftRadius"), "24px");
      assert.equal(await cssOf(page, "#g-pill-border", "borderTopColor"), "oklch(0.637 0.237 25.331)");
      assert.notEqual(await cssOf(page, "#g-card-shadow", "boxShadow"), "none");
      assert.equal(await cssOf(page, "html", "backgroundColor", "::before"), "rgba(0, 0, 0, 0)");
      await setMode(true);
      assert.equal(await cssOf(page, "#g-card", "backgroundColor"), "oklch(0.205 0 none)");
      assert.equal(await cssOf(page, "#g-pill", "backgroundColor"), "rgb(245, 245, 245)");
      assert.equal(await cssOf(page, "#g-dark-util", "color"), "oklch(0.708 0 none)");

      // A wide table scrolls inside the message instead of widening it.
      const md = await page.evaluate(() => {
        const table = document.querySelector("#g-md table");
        const box = document.querySelector("#g-md");
        return {
          overflow: getComputedStyle(table).overflowX,
          scrolls: table.scrollWidth > table.clientWidth,
          fits: table.getBoundingClientRect().width <= box.getBoundingClientRect().width + 0.5,
          svgFits: document.querySelector("#g-md-svg").getBoundingClientRect().width <= box.getBoundingClientRect().width + 0.5,
          nowrap: getComputedStyle(document.querySelector("#g-md td")).whiteSpace,
        };
      });
      assert.deepEqual(md, { overflow: "auto", scrolls: true, fits: true, svgFits: true, nowrap: "nowrap" });
    }));

  for (const [name, touch] of [
    ["a device that can hover", false],
    ["a device without hover", true],
  ]) {
    test(`hover styles on ${name}`, () =>
      withBrowser(
        async (context) => {
          const page = await open(context);
          // Opaque surfaces: the translucent ones are important and would hide the hover colour.
          await page.evaluate(() => localStorage.setItem("qav.look.v1", '{"bgOpacity":100}'));
          await page.reload();
          await page.waitForSelector("#g-card");
          await page.addStyleTag({ content: NO_MOTION });
          assert.equal(await page.evaluate(() => matchMedia("(hover: hover)").matches), !touch);
          const hovered = async (selector, prop) => {
            const rest = await cssOf(page, selector, prop);
            await page.hover(selector);
            const over = await cssOf(page, selector, prop);
            await page.mouse.move(0, 0);
            return [rest, over];
          };
          const [, pillFilter] = await hovered("#g-pill", "filter");
          assert.equal(pillFilter, "brightness(1.1)", "pill brightens everywhere");
          const [liftRest, liftOver] = await hovered("#g-pill-hover", "transform");
          const [iconRest, iconOver] = await hovered("#g-icon-btn", "backgroundColor");
          assert.equal(liftRest, "none");
          if (touch) {
            assert.equal(liftOver, "none");
            assert.equal(iconOver, iconRest);
          } else {
            assert.equal(liftOver, "matrix(1, 0, 0, 1, 0, -2)");
            assert.equal(iconOver, "oklch(0.922 0 none)");
          }
        },
        touch ? { hasTouch: true, isMobile: true } : {},
      ));
  }
});

describe("screenshots", () => {
  const pictureSvg =
    "data:image/svg+xml," +
    encodeURIComponent(
      '<svg xmlns="http://www.w3.org/2000/svg" width="400" height="300"><defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">' +
        '<stop offset="0" stop-color="#0ea5e9"/><stop offset="1" stop-color="#f97316"/></linearGradient></defs>' +
        '<rect width="400" height="300" fill="url(#g)"/><circle cx="300" cy="80" r="60" fill="#fde047"/></svg>',
    );
  const looks = {
    light: { mode: "light", look: { bgOpacity: 100 } },
    dark: { mode: "dark", look: { bgOpacity: 100 } },
    transparent: { mode: "light", look: { bgOpacity: 40, bgImage: pictureSvg } },
  };

  test("the gallery in light, dark and transparent looks matches its baselines", () =>
    withBrowser(async (context) => {
      const page = await open(context);
      for (const [name, { mode, look }] of Object.entries(looks)) {
        await page.evaluate(
          ([m, l]) => {
            localStorage.setItem("qav.theme.v1", m);
            localStorage.setItem("qav.accent.v1", "#ea580c");
            localStorage.setItem("qav.look.v1", JSON.stringify(l));
          },
          [mode, look],
        );
        await page.reload();
        await page.waitForSelector("#g-card");
        await page.addStyleTag({ content: NO_MOTION });
        await page.evaluate(() => document.fonts.ready);
        await expectScreenshot(page, `theme-gallery-${name}`);
      }
    }));
});
