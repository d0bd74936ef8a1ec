// The tools view on in-page answers (no backend):
//   gallery.html?page=tools[&lang=en][&mode=dark]   the fixtures of its screenshot;
//   gallery.html?page=tools-bench[&n=1000]          the benchmark: the view starts empty, and
//                                                   window.qavToolsBench.run() answers the ms
//                                                   from a "tools-updated" event with n tools to
//                                                   the painted frame showing them all;
//   gallery.html?page=tools-bench-plain[&n=1000]    the same answers as a plain table.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

import { invoke, listen } from "../api";
import { setLang } from "../i18n";
import { setMode, startTheme } from "../theme/store";
import ToolsView from "../views/tools/ToolsView";
import { benchAnswers, emptyAnswers, screenshotAnswers, installFakeBackend } from "./toolsFixtures";

declare global {
  interface Window {
    qavToolsBench?: { run(): Promise<number> };
  }
}

const query = new URLSearchParams(location.search);
const page = query.get("page");
const n = Number(query.get("n") ?? 1000);
const root = document.getElementById("root")!;

startTheme();
if (query.get("lang")) setLang(query.get("lang")!);
if (query.get("mode") === "dark") setMode("dark");

// Time from `start` to the painted frame after `done()` first holds.
function measure(start: () => void, done: () => boolean): Promise<number> {
  return new Promise((resolve) => {
    const t0 = performance.now();
    const finish = () => {
      observer.disconnect();
      requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0)));
    };
    const observer = new MutationObserver(() => {
      if (done()) finish();
    });
    observer.observe(root, { childList: true, subtree: true });
    start();
  });
}

const rows = () => root.querySelectorAll("[data-tool]").length;

if (page === "tools-bench-plain") {
  const backend = installFakeBackend(emptyAnswers());
  root.innerHTML = '<div class="p-6" data-gallery="tools-bench-plain"><table class="w-full text-sm"><tbody></tbody></table></div>';
  const body = root.querySelector("tbody")!;
  const cell = (tr: HTMLElement, text: string) => {
    const td = document.createElement("td");
    td.textContent = text;
    tr.appendChild(td);
  };
  void listen("tools-updated", async () => {
    const [tools, , , stats] = (await Promise.all([
      invoke("list_tools"),
      invoke("list_runtimes"),
      invoke("mcp_list"),
      invoke("get_tool_stats").catch(() => []),
    ])) as [{ tools: { id: string; name: string; description: string; kind: { kind: string }; created_by: string; enabled: boolean }[] }, unknown, unknown, { id: string; recent_n: number; recent_rate: number }[]];
    void invoke("list_plugins").catch(() => {});
    const byId = new Map(stats.map((s) => [s.id, s]));
    const frag = document.createDocumentFragment();
    for (const tool of tools.tools) {
      const tr = document.createElement("tr");
      tr.dataset.tool = tool.name;
      cell(tr, tool.name);
      cell(tr, tool.kind.kind);
      cell(tr, tool.created_by);
      const s = byId.get(tool.id);
      cell(tr, s ? `成功 ${Math.round(s.recent_rate * 100)}% (${s.recent_n})` : "");
      cell(tr, tool.description || "（无描述）");
      const td = document.createElement("td");
      const toggle = document.createElement("button");
      toggle.textContent = tool.enabled ? "on" : "off";
      const del = document.createElement("button");
      del.textContent = "删除";
      td.append(toggle, del);
      tr.appendChild(td);
      frag.appendChild(tr);
    }
    body.replaceChildren(frag);
  }).then(() => {
    window.qavToolsBench = {
      run: () =>
        measure(
          () => {
            Object.assign(backend.answers, benchAnswers(n));
            backend.emit("tools-updated");
          },
          () => rows() === n,
        ),
    };
  });
} else if (page === "tools-bench") {
  const backend = installFakeBackend(emptyAnswers());
  createRoot(root).render(<ToolsView onStats={() => {}} />);
  // Ready once the first (empty) reload has drawn and the view listens.
  const ready = () => {
    if (!root.querySelector("[data-card=registered]")) return void setTimeout(ready, 20);
    setTimeout(() => {
      window.qavToolsBench = {
        run: () =>
          measure(
            () => {
              Object.assign(backend.answers, benchAnswers(n));
              backend.emit("tools-updated");
            },
            () => rows() === n,
          ),
      };
    }, 100);
  };
  ready();
} else {
  installFakeBackend(screenshotAnswers());
  createRoot(root).render(
    <StrictMode>
      <div data-gallery="tools">
        <ToolsView onStats={() => {}} />
      </div>
    </StrictMode>,
  );
}
