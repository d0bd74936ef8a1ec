// The stylesheet on the component gallery in Chromium against the UI test mode: computed styles
// of the component classes under the look, and screenshots compared with their baselines
// (UPDATE_BASELINES=1 rewrites them).
import { describe, test } from "node:test";
import { expectScreenshot } from "./harness.mjs";
import assert from "node:assert/strict";
import { COMPONENTS, NO_MOTION, THEME, cssOf, go, open, rootState, withBrowser } from "./theme-common.mjs";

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
      // The page's own colour, as 8-bit RGB and alpha: the look's colour at its opacity.
      const pageColour = async () => {
        const c = await cssOf(page, "html", "backgroundColor");
        if (c === "rgba(0, 0, 0, 0)") return [0, 0, 0, 0];
        const [r, g, b, a] = /^color\(srgb ([\d.e-]+) ([\d.e-]+) ([\d.e-]+) \/ ([\d.]+)\)$/.exec(c).slice(1).map(Number);
        return [...[r, g, b].map((v) => Math.round(v * 255)), a];
      };
      for (const [dark, card, field, colour] of [
        [false, "rgba(245, 245, 245, 0.3)", "rgba(255, 255, 255, 0.3)", [255, 255, 255, 0.1]],
        [true, "rgba(23, 23, 23, 0.3)", "rgba(10, 10, 10, 0.3)", [24, 24, 27, 0.1]],
      ]) {
        await setMode(dark);
        assert.deepEqual(await pageColour(), colour);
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
      assert.deepEqual(await pageColour(), [0, 0, 0, 0]);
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

  test("a picture under the look's opacity: colour, picture and opacity are one layer, the colour only under the picture", () =>
    withBrowser(async (context) => {
      const page = await open(context);
      const blue = "data:image/svg+xml," + encodeURIComponent('<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30"><rect width="40" height="30" fill="#0000ff"/></svg>');
      await page.evaluate((picture) => {
        localStorage.setItem("qav.theme.v1", "light");
        localStorage.setItem("qav.look.v1", JSON.stringify({ bgColorLight: "#ff0000", bgOpacity: 50, bgImage: picture }));
      }, blue);
      await page.reload();
      await page.waitForFunction(() => document.documentElement.classList.contains("has-bg-image"));
      // Only the window's layers: the interface hidden, nothing in motion.
      await page.addStyleTag({ content: NO_MOTION + "#root{visibility:hidden}" });
      const png = (await page.screenshot({ clip: { x: 20, y: 20, width: 1, height: 1 } })).toString("base64");
      const pixel = await page.evaluate(async (b64) => {
        const img = new Image();
        img.src = `data:image/png;base64,${b64}`;
        await img.decode();
        const g = new OffscreenCanvas(1, 1).getContext("2d");
        g.drawImage(img, 0, 0);
        return [...g.getImageData(0, 0, 1, 1).data.slice(0, 3)];
      }, png);
      // The blue picture covers its colour: the layer at 50 % over the white page, then the veil.
      const veil = 1 - 0x59 / 255;
      const expected = [127.5, 127.5, 255].map((c) => Math.round(c * veil));
      assert.ok(pixel.every((c, i) => Math.abs(c - expected[i]) <= 2), `pixel ${pixel}, expected ${expected}`);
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
