import { describe, expect, test } from "vitest";
import { fetchesOutside, scrub } from "./diagramGuard";

describe("what a diagram's text may name", () => {
  test.each([
    ["a style with a remote url()", "background-image:url(http://198.51.100.7/a.png)", true],
    ["a quoted, protocol-relative url()", "fill:url('//198.51.100.7/p.svg#p')", true],
    ["url spelt with a CSS escape", "background:\\75 rl(http://198.51.100.7/a.png)", true],
    ["a remote address spelt with escapes", 'fill:url("\\68ttp://198.51.100.7/p.svg#p")', true],
    ["a string in image-set()", 'background-image:-webkit-image-set("https://198.51.100.7/a.png" 1x)', true],
    ["a local file", "background-image:url(file:///etc/a.png)", true],
    ["a fragment of the drawing", "fill:url(#gradient)", false],
    ["the page's own address", "background-image:url(/assets/a.png)", false],
    ["a data address", "background-image:url(data:image/png;base64,AAAA)", false],
    ["a colour", "fill:#f9f,stroke:#333", false],
    ["a label with a link in brackets", "Docs (https://example.com/guide)", false],
    ["a label that says image(s)", "Load image(s) from the store", false],
    ["a formula", "$$\\frac{a}{b} (x)$$", false],
  ])("%s", (_, text, fetches) => {
    expect(fetchesOutside(text)).toBe(fetches);
  });
});

test("a parsed diagram loses remote pictures and styles, and keeps links, labels and icon names", () => {
  const vertices = new Map<string, Record<string, unknown>>([
    ["A", { text: "see https://example.com", img: "https://198.51.100.7/a.png", styles: ["fill:#f00", "background:url(http://198.51.100.7/b.png)"] }],
    ["B", { text: "B", img: "/assets/own.png", icon: "fa:bell", link: "https://example.com/" }],
  ]);
  const classes = new Map([["far", { styles: ["color:red"], textStyles: ["fill:url('https://198.51.100.7/c.svg#p')"] }]]);
  const actor = { properties: { icon: "http://198.51.100.7/d.png" }, links: new Map([["docs", "https://example.com/"]]) };
  const db: Record<string, unknown> = { vertices, classes, actors: [actor], tags: new Set([{ css: "url(//198.51.100.7/e.png)" }]) };
  db.self = db;
  scrub(db);
  expect(vertices.get("A")).toEqual({ text: "see https://example.com", img: "", styles: ["fill:#f00", ""] });
  expect(vertices.get("B")).toEqual({ text: "B", img: "/assets/own.png", icon: "fa:bell", link: "https://example.com/" });
  expect(classes.get("far")).toEqual({ styles: ["color:red"], textStyles: [""] });
  expect(actor.properties.icon).toBe("");
  expect(actor.links.get("docs")).toBe("https://example.com/");
  expect([...(db.tags as Set<{ css: string }>)][0].css).toBe("");
});
