// Debian's Chromium driven by playwright-core (no browser download), with the flags every
// browser suite uses. playwright-core starts it on a fresh temporary profile and removes that
// at close; each context inside it starts with empty storage.
import { chromium } from "playwright-core";

export const CHROMIUM = process.env.QAV_CHROMIUM ?? "/usr/bin/chromium";
export const FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: FLAGS });
}

/** A context with the suites' screen: 900×1000 at scale 1, plus the given options. */
export function newContext(browser, options = {}) {
  return browser.newContext({ viewport: { width: 900, height: 1000 }, deviceScaleFactor: 1, ...options });
}
