// Check boxes in a formatted text (task lists, or written as HTML) are named by the text they stand
// for: a screen reader would otherwise say only "check box". Runs after sanitising, on its output.
import type { Element, Root, RootContent } from "hast";

type Node = Root | RootContent;

const isElement = (n: Node): n is Element => n.type === "element";
const isCheckbox = (n: Element) => n.tagName === "input" && String(n.properties?.type ?? "").toLowerCase() === "checkbox";

// The text of a node, without nested lists (an item's sub-items have boxes of their own).
function textOf(n: Node): string {
  if (n.type === "text") return n.value;
  if (!isElement(n) && n.type !== "root") return "";
  if (isElement(n) && (n.tagName === "ul" || n.tagName === "ol")) return "";
  return n.children.map(textOf).join("");
}

function walk(n: Node, parents: Element[]) {
  if (isElement(n) && isCheckbox(n) && n.properties.ariaLabel === undefined) {
    const owner = [...parents].reverse().find((p) => p.tagName === "li") ?? parents[parents.length - 1];
    const name = owner ? textOf(owner).replace(/\s+/g, " ").trim() : "";
    if (name) n.properties.ariaLabel = name;
  }
  if (n.type !== "root" && !isElement(n)) return;
  const inner = isElement(n) ? [...parents, n] : parents;
  for (const c of n.children) walk(c, inner);
}

export function rehypeTaskLabels() {
  return (tree: Root) => walk(tree, []);
}
