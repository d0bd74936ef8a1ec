// The command bridge as the browser suites drive it.
import * as bridge from "../api";
import * as i18n from "../i18n";

declare global {
  interface Window {
    qavBridge?: typeof bridge & { i18n: typeof i18n };
  }
}

window.qavBridge = { ...bridge, i18n };
document.getElementById("root")!.textContent = "bridge ready";
