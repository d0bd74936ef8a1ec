// The benchmark's other page: the same answers through marked, then KaTeX's auto-render.
import { marked } from "marked";
import renderMathInElement from "katex/contrib/auto-render";
import { benchMessages, markPainted } from "./benchFixtures";

const root = document.getElementById("root")!;
root.className = "mx-auto flex max-w-3xl flex-col gap-3 px-6 py-6";
root.dataset.gallery = "bench-marked";
// Auto-render finds a formula only within one text node, so display math goes on one line.
const oneLine = (text: string) => text.replace(/\$\$\n([\s\S]*?)\n\$\$/g, (_m, tex: string) => `$$${tex}$$`);
for (const content of benchMessages().map(oneLine)) {
  const bubble = document.createElement("div");
  bubble.className = "md rounded-2xl border border-neutral-200 bg-white px-3.5 py-2 text-sm";
  bubble.innerHTML = marked.parse(content, { async: false, breaks: true, gfm: true });
  root.append(bubble);
}
renderMathInElement(root, {
  delimiters: [
    { left: "$$", right: "$$", display: true },
    { left: "$", right: "$", display: false },
  ],
  throwOnError: false,
});
markPainted();
