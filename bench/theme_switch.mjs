// Switching between light and dark with 500 cards on screen, in Chromium:
//   ours:  one stylesheet, the `dark` class toggled on <html> (what the theme store does);
//   other: two prebuilt stylesheets, one light and one dark, swapped by enabling one of them.
// Reports the median time from the switch to the next frame and to a forced style and layout,
// and the ratio ours / other (target: within 1.2).
//
//   (cd frontend && npm ci && npm run build) && node bench/theme_switch.mjs [rounds]
import { createRequire } from "node:module";
import { readFile, readdir } from "node:fs/promises";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const frontend = fileURLToPath(new URL("../frontend/", import.meta.url));
const { chromium } = createRequire(join(frontend, "package.json"))("playwright-core");
const dist = process.env.QAV_FRONTEND_DIST ?? join(frontend, "dist");
const rounds = Number(process.argv[2] ?? 60);

const assets = join(dist, "assets");
const cssName = (await readdir(assets)).find((f) => f.startsWith("index-") && f.endsWith(".css"));
if (!cssName) throw new Error(`no built stylesheet in ${assets}; run npm run build in frontend/`);
const css = await readFile(join(assets, cssName), "utf8");
// The prebuilt pair: the same rules with dark mode fixed off or on.
const lightCss = css.replaceAll(".dark", ".qav-never-dark");
const darkCss = css.replaceAll(".dark", ":root");

const card = (i) => `
  <section class="card" style="margin:8px">
    <div class="flex items-center justify-between gap-3">
      <h2 class="text-sm font-semibold text-neutral-800 dark:text-neutral-100">Card ${i}</h2>
      <span class="font-mono text-xs text-neutral-500 dark:text-neutral-400">#${i}</span>
    </div>
    <p class="mt-1 text-xs text-neutral-500 dark:text-neutral-400">Some text on a card</p>
    <div class="mt-4 flex items-center gap-2">
      <button class="pill">Pill</button><button class="pill-outline pill-hover">Outline</button>
      <span class="chip">chip</span><button class="icon-btn">x</button>
      <input class="field" placeholder="field">
    </div>
  </section>`;
const body = `<div class="grid grid-cols-4">${Array.from({ length: 500 }, (_, i) => card(i)).join("")}</div>`;

function page(kind) {
  const sheets =
    kind === "ours"
      ? `<style>${css}</style>`
      : `<style id="light">${lightCss}</style><style id="dark">${darkCss}</style>`;
  return `<!doctype html><html class="has-transparency" style="--look-card-alpha:0.75"><head>${sheets}</head><body>${body}</body></html>`;
}

// Runs in the page: one switch, timed to a forced style and layout and to the next frame.
function switchOnce(kind) {
  return new Promise((resolve) => {
    const root = document.documentElement;
    const t0 = performance.now();
    if (kind === "ours") {
      root.classList.toggle("dark");
    } else {
      const light = document.getElementById("light");
      const dark = document.getElementById("dark");
      const toDark = !light.disabled;
      light.disabled = toDark;
      dark.disabled = !toDark;
    }
    void document.body.offsetHeight;
    void getComputedStyle(document.querySelector(".card:last-child")).backgroundColor;
    const forced = performance.now() - t0;
    requestAnimationFrame(() => {
      const ch = new MessageChannel();
      ch.port1.onmessage = () => resolve({ forced, frame: performance.now() - t0 });
      ch.port2.postMessage(0);
    });
  });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const browser = await chromium.launch({
  executablePath: process.env.QAV_CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
try {
  const tabs = {};
  for (const kind of ["ours", "other"]) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    tabs[kind] = await context.newPage();
    await tabs[kind].setContent(page(kind));
    if (kind === "other") await tabs[kind].evaluate(() => (document.getElementById("dark").disabled = true));
    for (let i = 0; i < 6; i++) await tabs[kind].evaluate(switchOnce, kind); // warm-up
  }
  const times = { ours: [], other: [] };
  // Interleaved, so that a busy moment of the machine hits both alike.
  for (let r = 0; r < rounds; r++) {
    for (const kind of r % 2 ? ["other", "ours"] : ["ours", "other"]) {
      times[kind].push(await tabs[kind].evaluate(switchOnce, kind));
    }
  }
  const row = (kind) => ({
    forced: median(times[kind].map((t) => t.forced)),
    frame: median(times[kind].map((t) => t.frame)),
  });
  const ours = row("ours");
  const other = row("other");
  console.log(`500 cards, ${rounds} switches each, median ms`);
  console.log(`  dark class on <html>:        style+layout ${ours.forced.toFixed(2)}  next frame ${ours.frame.toFixed(2)}`);
  console.log(`  swap of two stylesheets:     style+layout ${other.forced.toFixed(2)}  next frame ${other.frame.toFixed(2)}`);
  console.log(`  ratio ours/other:            style+layout ${(ours.forced / other.forced).toFixed(2)}  next frame ${(ours.frame / other.frame).toFixed(2)}  (target <= 1.20)`);
} finally {
  await browser.close();
}
