// What the window needs to know of the look. The colour it shows before the page draws: the
// theme lives in the web view's storage, which the desktop cannot read before the page runs, so
// the page hands the colour it draws on to the backend, and the next window starts with it
// instead of the toolkit's white. And whether cards are translucent: their blur is drawn only
// while the view composites its layers, which costs memory the opaque look does without.
import { api, appWindow } from "../api";
import { cardAlpha, getTheme, subscribe, type Look } from "./store";

const HEX6 = /^#[0-9a-f]{6}$/i;

/** The look's background colour of the mode in force, or the stylesheet's own when it has none. */
export function windowBackground(theme: { dark: boolean; look: Look }): string {
  const own = theme.look.enabled ? (theme.dark ? theme.look.bgColorDark : theme.look.bgColorLight) : "";
  if (typeof own === "string" && HEX6.test(own)) return own.toLowerCase();
  return theme.dark ? "#18181b" : "#ffffff";
}

/** Whether the look draws translucent cards (an alpha below 1), which blur what lies behind them. */
export function translucentLook(look: Look): boolean {
  if (!look.enabled) return false;
  return Number(cardAlpha(typeof look.bgOpacity === "number" ? look.bgOpacity : 100)) < 1;
}

// A colour chooser or a slider being dragged changes the look many times a second: the last one goes.
const SETTLE_MS = 250;
let sent = "";
let sentTranslucent: boolean | null = null;
let timer: ReturnType<typeof setTimeout> | undefined;

function send(): void {
  const theme = getTheme();
  const colour = windowBackground(theme);
  const translucent = translucentLook(theme.look);
  clearTimeout(timer);
  if (colour === sent && translucent === sentTranslucent) return;
  timer = setTimeout(() => {
    if (colour !== sent) {
      sent = colour;
      api.setWindowBackground(colour).catch(() => {
        sent = "";
      });
    }
    if (translucent !== sentTranslucent) {
      sentTranslucent = translucent;
      const failed = () => (sentTranslucent = null);
      try {
        appWindow.setTranslucent(translucent).catch(failed);
      } catch {
        failed();
      }
    }
  }, SETTLE_MS);
}

/** Hands the colour and the translucency over now and after every theme change; the app page calls it once. */
export function mirrorWindowBackground(): () => void {
  send();
  return subscribe(send);
}
