// Links within an answer ("#…": footnote references and their way back, or written by hand) lead
// to ids that the sanitiser prefixed, so that an answer's ids stay apart from the page's: the
// links get the same prefix. Runs after sanitising, on its output.
import type { Element, Root, RootContent } from "hast";

export const ID_PREFIX = "user-content-";

type Node = Root | RootContent;

function walk(n: Node) {
  if (n.type === "element") {
    const href = (n as Element).properties.href;
    if (typeof href === "string" && href.length > 1 && href.startsWith("#") && !href.startsWith("#" + ID_PREFIX))
      (n as Element).properties.href = "#" + ID_PREFIX + href.slice(1);
  }
  if (n.type === "root" || n.type === "element") for (const c of n.children) walk(c);
}

export function rehypeFragmentLinks() {
  return (tree: Root) => walk(tree);
}

/**
 * The element that a "#…" link of an answer leads to, looked for only in the answer that holds the
 * link: every answer numbers its footnotes from 1.
 */
export function fragmentTarget(link: HTMLElement, href: string): HTMLElement | null {
  const id = href.slice(1);
  let decoded = id;
  try {
    decoded = decodeURIComponent(id);
  } catch {}
  const root: ParentNode = link.closest(".md") ?? document;
  for (const el of root.querySelectorAll<HTMLElement>("[id]")) if (el.id === id || el.id === decoded) return el;
  return null;
}
