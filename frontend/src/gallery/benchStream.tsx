// The streaming benchmark's bare page: a turn's deltas appended to a <pre> as they come, with
// nothing else drawn. `window.qavBareStream(session, message)` runs one turn.
import { api } from "../api";

declare global {
  interface Window {
    qavBareStream?: (session: string, message: string) => Promise<number>;
  }
}

const pre = document.createElement("pre");
pre.style.whiteSpace = "pre-wrap";
pre.style.margin = "16px";
document.getElementById("root")!.append(pre);

window.qavBareStream = async (session, message) => {
  const text = document.createTextNode("");
  pre.replaceChildren(text);
  let deltas = 0;
  await api.chatStream(session, message, undefined, (p) => {
    const payload = p as { type?: string; text?: string };
    if (payload?.type === "delta" && typeof payload.text === "string") {
      text.appendData(payload.text);
      deltas++;
    }
  });
  return deltas;
};
