// What the theme suites share: the program in its UI test mode, one browser whose storage each
// case empties, and readers of the root element and of computed styles.
import { after, before } from "node:test";
import { openBrowser, startApp } from "./harness.mjs";

export const THEME = "/gallery.html?page=theme";
export const COMPONENTS = "/gallery.html?page=components";

export const NO_MOTION = "*,*::before,*::after{transition:none!important;animation:none!important}";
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

export let app;
let shared;
before(async () => {
  app = await startApp();
  shared = await openBrowser({ viewport: { width: 900, height: 1000 } });
});
after(async () => {
  await shared?.close();
  await app?.stop();
});

/**
 * Runs a case with empty local storage and IndexedDB: in the shared browser, whose profile was
 * fresh for the first case and is emptied for the next; with context options, in a browser of its own.
 */
export async function withBrowser(fn, context) {
  if (!context) {
    const page = shared.context.pages()[0] ?? (await shared.context.newPage());
    await page.goto(app.url(COMPONENTS));
    await page.evaluate(
      () =>
        new Promise((resolve) => {
          localStorage.clear();
          const req = indexedDB.deleteDatabase("qav.look");
          req.onsuccess = req.onerror = req.onblocked = () => resolve();
        }),
    );
    await page.goto("about:blank");
    page.removeAllListeners("dialog");
    return fn(shared.context);
  }
  const browser = await openBrowser({ viewport: { width: 900, height: 1000 }, context });
  try {
    return await fn(browser.context);
  } finally {
    await browser.close();
  }
}

const watched = new WeakSet();
export async function open(context, path = COMPONENTS) {
  const page = context.pages()[0] ?? (await context.newPage());
  if (!watched.has(page)) page.on("pageerror", (e) => console.error("page error:", e));
  watched.add(page);
  await page.goto(app.url(path));
  await page.waitForSelector("[data-gallery], [data-view]");
  return page;
}

/** Loads another page of the app in the same tab. */
export async function go(page, path) {
  await page.goto(app.url(path));
  await page.waitForSelector("[data-gallery], [data-view]");
}

/** Root classes and inline properties the store sets. */
export function rootState(page) {
  return page.evaluate((props) => {
    const el = document.documentElement;
    const out = { classes: [...el.classList].sort(), colorScheme: el.style.colorScheme };
    for (const p of props) out[p] = el.style.getPropertyValue(p) || null;
    return out;
  }, LOOK_PROPS);
}

export const cssOf = (page, selector, prop, pseudo = null) =>
  page.evaluate(([s, p, ps]) => getComputedStyle(document.querySelector(s), ps)[p], [selector, prop, pseudo]);

