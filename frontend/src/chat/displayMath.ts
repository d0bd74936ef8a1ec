// Double dollars on a line of their own are a display formula. The math parser reads "$$x$$"
// inside a line as inline math, so after parsing such a line is cut out of its paragraph and
// becomes a math block, the same node that "$$" fences give.

interface Node {
  type: string;
  value?: string;
  children?: Node[];
  position?: { start?: { offset?: number } };
  data?: unknown;
  meta?: null;
}

export function mathBlock(value: string): Node {
  return {
    type: "math",
    meta: null,
    value,
    data: {
      hName: "pre",
      hChildren: [
        { type: "element", tagName: "code", properties: { className: ["language-math", "math-display"] }, children: [{ type: "text", value }] },
      ],
    },
  };
}

const blank = (n: Node) => n.type === "text" && !(n.value ?? "").trim();

// The paragraph's content cut into its lines, with what separated them (a line break in a text,
// or a hard break).
function lines(children: Node[]): { lines: Node[][]; seps: Node[] } {
  const out: Node[][] = [[]];
  const seps: Node[] = [];
  for (const child of children) {
    if (child.type === "text") {
      (child.value ?? "").split("\n").forEach((part, i) => {
        if (i > 0) {
          seps.push({ type: "text", value: "\n" });
          out.push([]);
        }
        if (part) out[out.length - 1].push({ type: "text", value: part });
      });
    } else if (child.type === "break") {
      seps.push(child);
      out.push([]);
    } else {
      out[out.length - 1].push(child);
    }
  }
  return { lines: out, seps };
}

function split(paragraph: Node, source: string): Node[] {
  const children = paragraph.children ?? [];
  if (!children.some((c) => c.type === "inlineMath")) return [paragraph];
  const cut = lines(children);
  const display = cut.lines.map((line) => {
    const rest = line.filter((n) => !blank(n));
    if (rest.length !== 1 || rest[0].type !== "inlineMath") return null;
    const at = rest[0].position?.start?.offset;
    return typeof at === "number" && source.startsWith("$$", at) ? (rest[0].value ?? "") : null;
  });
  if (display.every((d) => d === null)) return [paragraph];
  const out: Node[] = [];
  let acc: Node[] = [];
  const flush = () => {
    if (acc.some((n) => !blank(n))) out.push({ type: "paragraph", children: acc });
    acc = [];
  };
  cut.lines.forEach((line, i) => {
    const tex = display[i];
    if (tex !== null) {
      flush();
      out.push(mathBlock(tex));
      return;
    }
    if (acc.length && i > 0) acc.push(cut.seps[i - 1]);
    acc.push(...line);
  });
  flush();
  return out;
}

function walk(node: Node, source: string) {
  if (!node.children) return;
  const next: Node[] = [];
  for (const child of node.children) {
    if (child.type === "paragraph") next.push(...split(child, source));
    else {
      walk(child, source);
      next.push(child);
    }
  }
  node.children = next;
}

/** The remark plugin; it reads the source to tell "$$" from "$". */
export function remarkDisplayMath() {
  return (tree: Node, file: { value?: unknown }) => walk(tree, String(file.value ?? ""));
}
