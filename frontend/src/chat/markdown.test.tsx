import { afterEach, beforeAll, describe, expect, test } from "vitest";
import { cleanup, render } from "@testing-library/react";
import { setLang } from "../i18n";
import { Markdown } from "./markdown";
import { loadMath } from "./math";

afterEach(cleanup);
// The typesetter is a chunk of its own; here every formula is drawn once it is in.
beforeAll(() => loadMath());

const html = (text: string) => render(<Markdown text={text} dark={false} />).container.querySelector(".md")!;

describe("sanitising", () => {
  test.each([
    ["a script goes with its text", "a<script>window.bad = 1</script>b", (el: Element) => {
      expect(el.querySelector("script")).toBeNull();
      expect(el.textContent).not.toContain("window.bad");
    }],
    ["a javascript: target is dropped, https kept", "[x](javascript:alert(1)) [y](https://example.com/)", (el: Element) => {
      const [x, y] = el.querySelectorAll("a");
      expect(x.getAttribute("href")).toBeNull();
      expect(y.getAttribute("href")).toBe("https://example.com/");
    }],
    ["onerror is dropped", '<img src="data:image/png;base64,AA" onerror="bad()">', (el: Element) => {
      expect(el.innerHTML).not.toContain("onerror");
    }],
    ["svg keeps its drawing attributes, not its handlers", '<svg viewBox="0 0 4 4" onload="bad()"><circle cx="2" cy="2" r="1" stroke-width="2"/></svg>', (el: Element) => {
      const svg = el.querySelector("svg")!;
      expect(svg.getAttribute("viewBox")).toBe("0 0 4 4");
      expect(svg.getAttribute("onload")).toBeNull();
      expect(el.querySelector("circle")!.getAttribute("stroke-width")).toBe("2");
    }],
    ["ids and names get the prefix", '<span id="top">a</span><a name="n">b</a>', (el: Element) => {
      expect(el.querySelector("span")!.id).toBe("user-content-top");
      expect(el.querySelector("a")!.getAttribute("name")).toBe("user-content-n");
    }],
    ["code keeps its language class", "```rust\nfn main() {}\n```", (el: Element) => {
      expect(el.querySelector("code")!.className).toBe("language-rust");
    }],
    ["an element outside the list leaves its content", "<marquee>moving <b>bold</b></marquee><iframe src=\"https://x\"></iframe>", (el: Element) => {
      expect(el.querySelector("marquee, iframe")).toBeNull();
      expect(el.querySelector("b")!.textContent).toBe("bold");
    }],
    ["a remote image is a link with its alt text, never fetched", "![chart](https://example.com/c.png)", (el: Element) => {
      expect(el.querySelector("img")).toBeNull();
      const a = el.querySelector("a")!;
      expect([a.textContent, a.getAttribute("href")]).toEqual(["chart", "https://example.com/c.png"]);
    }],
    ["no class but the renderer's own: answer HTML cannot reach the app's utilities", '<div class="fixed inset-0 z-[9999]">a</div><svg class="fixed"><g class="x"/></svg>\n\n- [x] t\n\n```rust\nx\n```', (el: Element) => {
      expect(el.querySelectorAll("div[class], svg[class], g[class]")).toHaveLength(0);
      expect([...el.querySelectorAll("[class]")].map((e) => e.getAttribute("class"))).toEqual(["contains-task-list", "task-list-item", "language-rust"]);
    }],
    ["remote addresses are dropped from sources and SVG paint; references into the answer stay", [
      '<picture><source srcset="http://198.51.100.7/a.png 2x"><img src="p.png" alt="p"></picture>',
      '<svg><rect fill="url(http://198.51.100.7/p.svg#g)" stroke="url( \'#a\')" mask="URL(//198.51.100.7/m)" filter="\\75rl(http://198.51.100.7/f)" clip-path="url(#c)"/><use href="http://198.51.100.7/s.svg#i"/></svg>',
    ].join(""), (el: Element) => {
      expect(el.querySelector("source")!.getAttribute("srcset")).toBeNull();
      const rect = el.querySelector("rect")!;
      expect(["fill", "stroke", "mask", "filter", "clip-path"].map((a) => rect.getAttribute(a))).toEqual([null, "url( '#a')", null, null, "url(#c)"]);
      expect(el.querySelector("use")!.getAttribute("href")).toBeNull();
    }],
    ["an image on another host is its text, drawn only from the page's own", '![a](//198.51.100.7/x.png) <img src="/\\198.51.100.7/y.png" alt="b"> <img src="own.png" alt="c">', (el: Element) => {
      expect([...el.querySelectorAll("img")].map((i) => i.getAttribute("src"))).toEqual(["own.png"]);
      expect(el.textContent).toContain("a");
      expect(el.textContent).toContain("b");
    }],
  ])("%s", (_name, text, check) => {
    check(html(text));
  });
});

describe("the rest of the pipeline", () => {
  test("math is typeset, a broken formula shows its error and the text goes on", () => {
    const el = html("inline $a^2$ and\n\n$$\\frac{1}{$$\n\nafter");
    expect(el.querySelector(".katex")).not.toBeNull();
    expect(el.querySelector(".katex-error, [title*='ParseError']")).not.toBeNull();
    expect(el.textContent).toContain("after");
  });

  // [text, display formulas, inline formulas, the paragraphs' texts]
  test.each([
    ["$$E=mc^2$$", 1, 0, []],
    ["before\n$$a+b$$\nafter", 1, 0, ["before", "after"]],
    ["one  \n  $$ x $$  \ntwo $y$", 1, 1, ["one", "two"]],
    // A tight list item draws its text without a paragraph.
    ["- item\n  $$z$$", 1, 0, []],
    ["$$x$$ is inline here, $y$ too", 0, 2, ["x is inline here, y too"]],
    ["`$$x$$` is code", 0, 0, ["$$x$$ is code"]],
  ] as const)("double dollars on their own line are a display formula: %j", (text, blocks, inline, paragraphs) => {
    const el = html(text);
    expect(el.querySelectorAll(".katex-display")).toHaveLength(blocks);
    expect(el.querySelectorAll(".math-inline")).toHaveLength(inline);
    const texts = [...el.querySelectorAll("p")].map((p) => p.querySelector(".katex") ? p.textContent!.replace(/\s+/g, " ") : p.textContent!.trim());
    expect(texts.length).toBe(paragraphs.length);
    if (!inline) expect(texts).toEqual(paragraphs);
  });

  test("tables, strikethrough, task lists and hard breaks", () => {
    const el = html("| a | b |\n| - | - |\n| 1 | 2 |\n\n~~gone~~\n\n- [x] done\n\nline one\nline two");
    expect(el.querySelectorAll("td")).toHaveLength(2);
    expect(el.querySelector("del")!.textContent).toBe("gone");
    const box = el.querySelector("input")!;
    expect([box.type, box.disabled, box.checked]).toEqual(["checkbox", true, true]);
    expect(el.querySelector("p:last-child br")).not.toBeNull();
  });

  test.each([
    ["a task list", "- [x] buy **milk**\n- [ ] call Bob", ["buy milk", "call Bob"]],
    ["a loose list and a sub-item", "- [ ] pack\n\n  - [x] socks\n- [ ] go", ["pack", "socks", "go"]],
    ["a box written as HTML", "<p><input type=\"checkbox\" disabled> agree</p>", ["agree"]],
  ])("check boxes in %s are named by their item's text", (_, text, names) => {
    const boxes = Array.from(html(text).querySelectorAll("input"));
    expect(boxes.map((b) => b.getAttribute("aria-label"))).toEqual(names);
  });

  test.each([
    ["plain text", "one[^1] and two[^note]\n\n[^1]: first\n[^note]: second"],
    ["text with HTML", "one[^1] <b>and</b> two[^note]\n\n[^1]: first\n[^note]: second"],
  ])("footnotes in %s: every reference and way back reaches its target, under the answer's prefix", (_, text) => {
    const el = html(text);
    const links = [...el.querySelectorAll<HTMLAnchorElement>('a[href^="#"]')];
    expect(links.map((a) => a.getAttribute("href"))).toEqual([
      "#user-content-fn-1", "#user-content-fn-note", "#user-content-fnref-1", "#user-content-fnref-note",
    ]);
    for (const a of links) expect(el.querySelector(`[id="${a.getAttribute("href")!.slice(1)}"]`), a.outerHTML).not.toBeNull();
    // A click (or Enter) scrolls the target into view and gives it the focus; nothing navigates.
    const scrolled: string[] = [];
    const focused: string[] = [];
    const own = Element.prototype.scrollIntoView;
    Element.prototype.scrollIntoView = function (this: Element) {
      scrolled.push(this.id);
    };
    try {
      for (const a of links) {
        expect(a.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }))).toBe(false);
        focused.push(document.activeElement?.id ?? "");
      }
    } finally {
      Element.prototype.scrollIntoView = own;
    }
    const targets = ["user-content-fn-1", "user-content-fn-note", "user-content-fnref-1", "user-content-fnref-note"];
    expect(scrolled).toEqual(targets);
    expect(focused).toEqual(targets);
  });

  test.each([
    ["zh", "脚注", "返回引用 "],
    ["en", "Footnotes", "Back to reference "],
  ])("footnotes in %s: the notes' hidden heading and their ways back speak the window's language", (lang, heading, back) => {
    setLang(lang);
    try {
      const el = html("one[^1], again[^1] and two[^2]\n\n[^1]: first\n[^2]: second");
      expect(el.querySelector('[id="user-content-footnote-label"]')!.textContent).toBe(heading);
      expect([...el.querySelectorAll("a[data-footnote-backref]")].map((a) => a.getAttribute("aria-label"))).toEqual(
        [`${back}1`, `${back}1-2`, `${back}2`],
      );
    } finally {
      setLang("zh");
    }
  });

  test("a bare diagram waits as code; a python block stays plain code", () => {
    const el = html("graph TD\nA --> B\n\nthen\n\n```python\ngraph TD\n```");
    expect(el.querySelector('[data-diagram="code"]')!.textContent).toBe("graph TD\nA --> B");
    expect(el.querySelector("code.language-python")!.textContent).toBe("graph TD\n");
  });
});
