// Fixture pages for the browser suites and screenshots: gallery.html?page=<name> loads one of
// `pages`. Each page module draws into #root and may expose what its suite drives on window.
import "../index.css";

const pages: Record<string, () => Promise<unknown>> = {
  audit: () => import("./audit"),
  "audit-plain": () => import("./auditPlain"),
  bench: () => import("./bench"),
  "bench-marked": () => import("./benchMarked"),
  "bench-stream": () => import("./benchStream"),
  bridge: () => import("./bridge"),
  chat: () => import("./chat"),
  "chat-view": () => import("./chatView"),
  components: () => import("./components"),
  "model-list": () => import("./modelList"),
  side: () => import("./side"),
  frame: () => import("./frame"),
  theme: () => import("./theme"),
  tools: () => import("./tools"),
  "tools-bench": () => import("./tools"),
  "tools-bench-plain": () => import("./tools"),
  view: () => import("./view"),
};

const name = new URLSearchParams(location.search).get("page") ?? "";
const load = pages[name];
if (load) void load();
else document.getElementById("root")!.textContent = `no gallery page "${name}"`;
