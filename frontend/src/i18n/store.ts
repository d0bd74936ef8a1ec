// The localisation store: the current language (kept in local storage), the lookup of texts by
// key with {name} placeholders, and change notifications for the parts that draw texts.
import { useSyncExternalStore } from "react";

import { en } from "./en";
import { zh } from "./zh";

export type Lang = "zh" | "en";
export const LANG_KEY = "qav.lang.v1";

type Family = Record<string, string>;
function flatten(table: Record<string, Family>): Map<string, string> {
  const out = new Map<string, string>();
  for (const [family, texts] of Object.entries(table))
    for (const [name, text] of Object.entries(texts)) out.set(`${family}.${name}`, text);
  return out;
}

export const tables: Record<Lang, Map<string, string>> = { zh: flatten(zh), en: flatten(en) };

function storage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

// Read once at load; a stored value is taken as it is until the next setLang.
let lang: string = storage()?.getItem(LANG_KEY) ?? "zh";
const subscribers = new Set<() => void>();

export function getLang(): string {
  return lang;
}

export function setLang(code: string): void {
  lang = code === "en" ? "en" : "zh";
  try {
    storage()?.setItem(LANG_KEY, lang);
  } catch {
    // A full or refused storage keeps the choice for this page only.
  }
  for (const fn of [...subscribers]) fn();
}

export function toggleLang(): void {
  setLang(lang === "zh" ? "en" : "zh");
}

export function subscribe(fn: () => void): () => void {
  subscribers.add(fn);
  return () => subscribers.delete(fn);
}

// The current language's text, else the Chinese one, else the key itself; then each parameter
// fills every {name} of its name. Any stored language but "en" reads the Chinese table (indexing
// the tables with it would find "__proto__" or "toString").
export function t(key: string, params?: Record<string, string | number>): string {
  let text = (lang === "en" ? tables.en.get(key) : undefined) ?? tables.zh.get(key) ?? key;
  if (params) for (const [name, value] of Object.entries(params)) text = text.split(`{${name}}`).join(String(value));
  return text;
}

// Redraws the calling component when the language changes; answers the current language.
export function useLang(): string {
  return useSyncExternalStore(subscribe, getLang, getLang);
}

// For tests: the language as if the page had just loaded.
export function reloadLang(): void {
  lang = storage()?.getItem(LANG_KEY) ?? "zh";
}
