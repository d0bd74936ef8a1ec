export { getLang, LANG_KEY, reloadLang, setLang, subscribe, t, tables, toggleLang, useLang } from "./store";
export type { Lang } from "./store";
