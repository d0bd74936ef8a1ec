// The colour the window shows before the page draws. The theme lives in the web view's storage,
// which the desktop cannot read before the page runs, so the page hands the colour it draws on
// to the backend, and the next window starts with it instead of the toolkit's white.
import { api } from "../api";
import { getTheme, subscribe, type Look } from "./store";

const HEX6 = /^#[0-9a-f]{6}$/i;

/** The look's background colour of the mode in force, or the stylesheet's own when it has none. */
export function windowBackground(theme: { dark: boolean; look: Look }): string {
  const own = theme.look.enabled ? (theme.dark ? theme.look.bgColorDark : theme.look.bgColorLight) : "";
  if (typeof own === "string" && HEX6.test(own)) return own.toLowerCase();
  return theme.dark ? "#18181b" : "#ffffff";
}

// A colour chooser being dragged changes the look many times a second: the last one goes.
const SETTLE_MS = 250;
let sent = "";
let timer: ReturnType<typeof setTimeout> | undefined;

function send(): void {
  const colour = windowBackground(getTheme());
  clearTimeout(timer);
  if (colour === sent) return;
  timer = setTimeout(() => {
    sent = colour;
    api.setWindowBackground(colour).catch(() => {
      sent = "";
    });
  }, SETTLE_MS);
}

/** Hands the colour over now and after every theme change; the app page calls it once. */
export function mirrorWindowBackground(): () => void {
  send();
  return subscribe(send);
}
