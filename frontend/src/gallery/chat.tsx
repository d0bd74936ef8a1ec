// Fixture messages through the chat renderer, as the render suite and its screenshots drive
// them. ?section=<name> shows one section only; the page exposes `window.qavChat`.
import { StrictMode, useState } from "react";
import { createRoot } from "react-dom/client";
import { setLang, useLang } from "../i18n";
import { FilePreview, MessageView, type MessageEntry, type Preview } from "../chat/Message";
import { RunningChip } from "../chat/cards";
import { setMode, startTheme, useTheme } from "../theme/store";

const DOT =
  "data:image/svg+xml;base64," +
  btoa('<svg xmlns="http://www.w3.org/2000/svg" width="160" height="90"><rect width="160" height="90" rx="12" fill="#fde68a"/><circle cx="80" cy="45" r="26" fill="#ea580c"/></svg>');

export const FIXTURES: Record<string, MessageEntry[]> = {
  basics: [
    { role: "user", content: "帮我看看磁盘还剩多少，\n再画一张流程图。" },
    { role: "user", content: "[后台任务完成] job-7 (exit 0)\n/var/log 清理完毕\n释放 1.2 GB" },
    {
      role: "assistant",
      content: "",
      thinking: "先跑 df，再整理输出。",
      tool_calls: [
        { tool: "shell", params: { command: "ls /nope" }, ok: false, result: { stderr: "ls: cannot access '/nope': No such file or directory", code: 2 } },
        { tool: "shell", params: { command: "true" }, ok: true, result: { stdout: "", stderr: "", code: 0 } },
        { tool: "read_file", params: { path: "/tmp/a.json" }, ok: true, result: { lines: 2, text: "{}" } },
        { tool: "send_file", params: { path: "C:\\docs\\report.pdf", note: "月报" }, ok: true, result: { bytes: 1536 } },
      ],
    },
  ],
  markdown: [
    {
      role: "assistant",
      content: [
        "## 结果",
        "质能方程 $E = mc^2$，以及",
        "$$",
        "\\int_0^1 x^2\\,dx = \\frac{1}{3}",
        "$$",
        "",
        "| 分区 | 已用 | 可用 |",
        "| --- | ---: | ---: |",
        "| / | 41G | 17G |",
        "| /home | 120G | 380G |",
        "",
        "- **粗体** 与 *斜体*，`inline code`",
        "- [文档](https://example.com/docs)",
        "",
        "```python",
        "print('hello')",
        "```",
      ].join("\n"),
    },
  ],
  diagram: [
    {
      role: "assistant",
      content: "流程如下：\n\ngraph TD\nA[开始] --> B{检查}\nB --> C[完成]\n\n以上。",
    },
  ],
  broken: [
    { role: "assistant", content: "```mermaid\nflowchart TD\n  A --> [[[ ]]] --\n```" },
  ],
  card: [
    { role: "assistant", content: "", diagram: { code: "flowchart LR\n  A[请求] --> B[处理] --> C[应答]", title: "请求/应答: 流程" } },
  ],
  media: [
    { role: "assistant", content: "", image: DOT },
    { role: "assistant", content: "", preview: { path: "/tmp/qav-gallery-note.md", kind: "md" } },
    { role: "assistant", content: "", tool_calls: [{ tool: "send_file", params: { path: "/tmp/qav-missing/data.csv" }, ok: true, result: { bytes: 0 } }] },
  ],
  hostile: [
    {
      role: "assistant",
      content: [
        "<script>window.__pwned = 'script'</script>",
        '<img src="x" onerror="window.__pwned = \'img\'">',
        '<svg onload="window.__pwned = \'svg\'"><circle r="4" /></svg>',
        '<iframe src="javascript:parent.__pwned = \'iframe\'"></iframe>',
        "[点我](javascript:window.__pwned='link')",
        '<a href="javascript:window.__pwned=\'html-link\'" id="x">html link</a>',
      ].join("\n\n"),
    },
  ],
};

const params = new URLSearchParams(location.search);
const only = params.get("section");
const initialSections = only ? only.split(",") : ["basics", "markdown", "card", "media"];

interface ChatGallery {
  openPreview(p: Preview): void;
  composer(): string;
  show(sections: string[]): void;
  setMode(mode: string): void;
}
declare global {
  interface Window {
    qavChat?: ChatGallery;
    __pwned?: unknown;
  }
}

function Gallery() {
  useLang();
  const { dark } = useTheme();
  const [preview, setPreview] = useState<Preview | null>(null);
  const [composer, setComposer] = useState("");
  const [sections, setSections] = useState(initialSections);
  window.qavChat = { openPreview: setPreview, composer: () => composer, show: setSections, setMode };
  return (
    <div className="mx-auto flex w-full max-w-3xl flex-col gap-3 px-6 py-6" data-gallery="chat">
      {sections.map((name) => (
        <section key={name} className="flex flex-col gap-3" data-section-name={name}>
          {(FIXTURES[name] ?? []).map((entry, i) => (
            <MessageView key={i} entry={entry} dark={dark} onPreview={setPreview} />
          ))}
          {name === "basics" && <RunningChip tool="shell" summary="du -sh /var/log" />}
        </section>
      ))}
      {preview && <FilePreview preview={preview} dark={dark} onClose={() => setPreview(null)} onEdit={setComposer} />}
    </div>
  );
}

startTheme();
if (params.get("lang") === "en" || params.get("lang") === "zh") setLang(params.get("lang") as "en" | "zh");
if (params.get("mode")) setMode(params.get("mode")!);
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Gallery />
  </StrictMode>,
);
