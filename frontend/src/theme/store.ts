// Colour mode, accent and look: kept in local storage (the picture in IndexedDB), applied to
// <html> as classes and custom properties that theme.css reads. Read by views through useTheme().
import { useSyncExternalStore } from "react";
import { loadBgImage, saveBgImage } from "./bgImageDb";

export type Mode = "light" | "dark" | "auto";

export interface Look {
  enabled: boolean;
  bgColorLight: string;
  bgColorDark: string;
  bgOpacity: number;
  bgImage: string;
  borderOn: boolean;
  borderRadius: number;
  cardRadius: number;
  shadowOn: boolean;
  // Fields written by other versions are kept when the look is written back.
  [other: string]: unknown;
}

export interface ThemeState {
  mode: string;
  dark: boolean;
  accent: string;
  look: Look;
}

export const MODE_KEY = "qav.theme.v1";
export const ACCENT_KEY = "qav.accent.v1";
export const LOOK_KEY = "qav.look.v1";
export const DEFAULT_ACCENT = "#ea580c";

export const DEFAULT_LOOK: Readonly<Look> = Object.freeze({
  enabled: true,
  bgColorLight: "#ffffff",
  bgColorDark: "#18181b",
  bgOpacity: 90,
  bgImage: "",
  borderOn: true,
  borderRadius: 0,
  cardRadius: 24,
  shadowOn: true,
});

const LOOK_PROPS = [
  "--app-bg-image",
  "--look-card-radius",
  "--look-bg-color-light",
  "--look-bg-color-dark",
  "--look-bg-opacity",
] as const;
const LOOK_CLASSES = ["no-border", "no-shadow", "has-bg-image", "has-transparency"] as const;
const HEX6 = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i;
const DARK_QUERY = "(prefers-color-scheme: dark)";

// Storage may be missing or full; the setting then lasts for this page only.
function readKey(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}
function writeKey(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    /* kept applied for the page */
  }
}

/** Lays a stored look over the default look; a field of the wrong type takes its default. */
export function parseLook(text: string | null): Look {
  const look: Look = { ...DEFAULT_LOOK };
  if (text == null) return look;
  let stored: unknown;
  try {
    stored = JSON.parse(text);
  } catch {
    return look;
  }
  if (stored === null || typeof stored !== "object" || Array.isArray(stored)) return look;
  for (const [k, v] of Object.entries(stored as Record<string, unknown>)) {
    if (k in DEFAULT_LOOK && typeof v !== typeof DEFAULT_LOOK[k]) continue;
    look[k] = v;
  }
  return look;
}

/** The stored form: the whole record but the picture, which lives in IndexedDB. */
export function serializeLook(look: Look): string {
  const { bgImage: _picture, ...rest } = look;
  return JSON.stringify(rest);
}

/** "#171717" on light accents (luma above 0.6), white otherwise; null for a non-colour. */
export function accentForeground(accent: string): string | null {
  const m = HEX6.exec(accent);
  if (!m) return null;
  const [r, g, b] = [m[1], m[2], m[3]].map((h) => parseInt(h, 16));
  const luma = (0.299 * r + 0.587 * g + 0.114 * b) / 255;
  return luma > 0.6 ? "#171717" : "#ffffff";
}

/** Alpha of the translucent surfaces: 15 points above the background opacity, 0.3 to 1. */
export function cardAlpha(opacity: number): string {
  return Math.min(1, Math.max(0.3, (opacity + 15) / 100)).toFixed(2);
}

function prefersDark(): boolean {
  return typeof matchMedia === "function" && matchMedia(DARK_QUERY).matches;
}

function root(): HTMLElement {
  return document.documentElement;
}

function applyDark(dark: boolean): void {
  root().classList.toggle("dark", dark);
  root().style.colorScheme = dark ? "dark" : "light";
}

function applyAccent(accent: string): void {
  const fg = accentForeground(accent);
  const style = root().style;
  if (fg === null) {
    style.removeProperty("--accent");
    style.removeProperty("--accent-fg");
  } else {
    style.setProperty("--accent", accent);
    style.setProperty("--accent-fg", fg);
  }
}

// Chromium drops custom property values over 2 MB, so a picture of a few MB is handed to the
// stylesheet as a short object URL made from its data URL.
let pictureSource = "";
let pictureObjectUrl = "";

function dataUrlToBlob(url: string): Blob | null {
  const comma = url.indexOf(",");
  if (!url.startsWith("data:") || comma < 0) return null;
  const meta = url.slice(5, comma);
  const base64 = meta.endsWith(";base64");
  const type = (base64 ? meta.slice(0, -7) : meta).split(";")[0];
  try {
    const body = url.slice(comma + 1);
    if (!base64) return new Blob([decodeURIComponent(body)], { type });
    const bin = atob(body);
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    return new Blob([bytes], { type });
  } catch {
    return null;
  }
}

function pictureUrl(picture: string): string {
  if (picture === pictureSource && pictureObjectUrl) return pictureObjectUrl;
  if (pictureObjectUrl) URL.revokeObjectURL(pictureObjectUrl);
  pictureSource = "";
  pictureObjectUrl = "";
  const blob = typeof URL.createObjectURL === "function" ? dataUrlToBlob(picture) : null;
  if (!blob) return picture;
  pictureSource = picture;
  pictureObjectUrl = URL.createObjectURL(blob);
  return pictureObjectUrl;
}

export function applyLook(look: Look | null): void {
  const el = root();
  const style = el.style;
  if (!look || !look.enabled) {
    for (const p of LOOK_PROPS) style.removeProperty(p);
    for (const c of LOOK_CLASSES) el.classList.remove(c);
    return;
  }
  const color = (prop: string, value: string) =>
    value ? style.setProperty(prop, value) : style.removeProperty(prop);
  color("--look-bg-color-light", look.bgColorLight);
  color("--look-bg-color-dark", look.bgColorDark);
  const opacity = typeof look.bgOpacity === "number" ? look.bgOpacity : 100;
  style.setProperty("--look-bg-opacity", `${opacity}%`);
  style.setProperty("--look-card-alpha", cardAlpha(opacity));
  if (look.bgImage) {
    style.setProperty("--app-bg-image", `url(${JSON.stringify(pictureUrl(look.bgImage))})`);
    el.classList.add("has-bg-image");
  } else {
    style.removeProperty("--app-bg-image");
    el.classList.remove("has-bg-image");
  }
  const radius = typeof look.cardRadius === "number" ? look.cardRadius : 24;
  style.setProperty("--look-card-radius", `${radius}px`);
  el.classList.toggle("no-border", look.borderOn === false);
  el.classList.toggle("no-shadow", look.shadowOn === false);
  el.classList.toggle("has-transparency", opacity < 100);
}

let state: ThemeState | null = null;
const listeners = new Set<() => void>();
let media: MediaQueryList | null = null;
// Until the stored picture has been read, a look change that leaves bgImage alone must not
// erase it; once the user picks or removes a picture, the late read no longer counts.
let pictureTouched = false;
let storedPicture = "";

function onSystemScheme(): void {
  if (!state || state.mode !== "auto") return;
  const dark = prefersDark();
  applyDark(dark);
  publish({ ...state, dark });
}

function follow(mode: string): void {
  const wanted = mode === "auto" && typeof matchMedia === "function";
  if (wanted && !media) {
    media = matchMedia(DARK_QUERY);
    media.addEventListener("change", onSystemScheme);
  } else if (!wanted && media) {
    media.removeEventListener("change", onSystemScheme);
    media = null;
  }
}

function publish(next: ThemeState): void {
  state = next;
  for (const l of listeners) l();
}

function modeIsDark(mode: string): boolean {
  return mode === "dark" || (mode === "auto" && prefersDark());
}

/** Reads the three settings and applies them; main.tsx calls it before the first render. */
export function startTheme(): ThemeState {
  if (state) return state;
  const mode = readKey(MODE_KEY) ?? "light";
  const accent = readKey(ACCENT_KEY) ?? DEFAULT_ACCENT;
  const look = parseLook(readKey(LOOK_KEY));
  const dark = modeIsDark(mode);
  state = { mode, dark, accent, look };
  writeKey(MODE_KEY, mode);
  applyDark(dark);
  follow(mode);
  writeKey(ACCENT_KEY, accent);
  applyAccent(accent);
  if (look.bgImage) {
    // A picture kept in local storage by hand or by an older build moves to IndexedDB.
    storedPicture = look.bgImage;
    pictureTouched = true;
    void saveBgImage(look.bgImage);
  }
  writeKey(LOOK_KEY, serializeLook(look));
  applyLook(look);
  if (!pictureTouched) {
    void loadBgImage().then((picture) => {
      if (!picture || pictureTouched || !state) return;
      storedPicture = picture;
      const next = { ...state.look, bgImage: picture };
      applyLook(next);
      publish({ ...state, look: next });
    });
  }
  return state;
}

function current(): ThemeState {
  return state ?? startTheme();
}

export function setMode(mode: Mode | string): void {
  const s = current();
  const dark = modeIsDark(mode);
  writeKey(MODE_KEY, mode);
  applyDark(dark);
  follow(mode);
  publish({ ...s, mode, dark });
}

/** The frame's light/dark button: always leaves "auto" for an explicit mode. */
export function toggleMode(): void {
  setMode(current().dark ? "light" : "dark");
}

export function setAccent(accent: string): void {
  const s = current();
  writeKey(ACCENT_KEY, accent);
  applyAccent(accent);
  publish({ ...s, accent });
}

export function setLook(look: Look): void {
  const s = current();
  const picture = look.bgImage || "";
  if (picture !== (s.look.bgImage || "")) pictureTouched = true;
  writeKey(LOOK_KEY, serializeLook(look));
  // The picture is written only when it changes, never at each slider step.
  if (pictureTouched && picture !== storedPicture) {
    storedPicture = picture;
    void saveBgImage(picture);
  }
  applyLook(look);
  publish({ ...s, look });
}

/** Sets some fields of the look and keeps the others. */
export function patchLook(patch: Partial<Look>): void {
  setLook({ ...current().look, ...patch });
}

export function resetLook(): void {
  setLook({ ...DEFAULT_LOOK });
}

/** Calls `listener` after every change of the theme; the returned function stops it. */
export function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function getTheme(): ThemeState {
  return current();
}

export function useTheme(): ThemeState {
  return useSyncExternalStore(subscribe, current, current);
}

/** Forgets the started state; for tests that start the store again on a fresh document. */
export function resetThemeForTests(): void {
  follow("");
  state = null;
  pictureTouched = false;
  storedPicture = "";
  listeners.clear();
}
