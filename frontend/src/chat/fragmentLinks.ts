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

const FOCUSABLE = "a[href], button, input, select, textarea, [tabindex]";

/**
 * Follows a link within an answer as a browser follows one within a page: the target comes into
 * view and takes the focus (made focusable for that when it is not, a note say), so the keyboard
 * goes on from there, and its way back returns the focus to the reference.
 */
export function followFragment(target: HTMLElement) {
  if (!target.matches(FOCUSABLE)) target.setAttribute("tabindex", "-1");
  target.scrollIntoView({ block: "center", behavior: "smooth" });
  target.focus({ preventScroll: true });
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
