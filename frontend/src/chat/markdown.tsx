// The markdown pipeline of every formatted text: bare diagrams fenced, GFM + TeX math + hard
// breaks, HTML in the text parsed, then sanitised with an allow-list before math is typeset.
// A chunk of its own: formatted.tsx fetches it for the first text and draws texts through it.
import { memo, type ComponentProps, type ReactNode } from "react";
import ReactMarkdown, { type Components, type Options } from "react-markdown";
import rehypeRaw from "rehype-raw";
import rehypeSanitize, { defaultSchema } from "rehype-sanitize";
import remarkBreaks from "remark-breaks";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import { invoke } from "../api";
import { getLang, t, useLang } from "../i18n";
import { DiagramView } from "./diagram";
import { remarkDisplayMath } from "./displayMath";
import { diagramCode, fenceBareDiagrams } from "./fence";
import { Math } from "./math";
import { followFragment, fragmentTarget, rehypeFragmentLinks } from "./fragmentLinks";
import { rehypeTaskLabels } from "./taskLabels";

const SVG_TAGS = [
  "svg", "g", "defs", "symbol", "use", "title", "desc", "path", "rect", "circle", "ellipse", "line", "polyline",
  "polygon", "text", "tspan", "textPath", "marker", "pattern", "clipPath", "mask", "linearGradient",
  "radialGradient", "stop", "filter", "feGaussianBlur", "feOffset", "feBlend", "feFlood", "feComposite",
];
// No "class": the app's own utility classes would apply to answer HTML (a "fixed inset-0" layer
// over the whole window).
const SVG_ATTRIBUTES = [
  "id", "width", "height", "viewBox", "preserveAspectRatio", "xmlns", "x", "y", "x1", "x2", "y1", "y2",
  "cx", "cy", "r", "rx", "ry", "d", "points", "transform", "opacity", "fill", "fill-opacity", "fill-rule", "stroke",
  "stroke-width", "stroke-opacity", "stroke-dasharray", "stroke-linecap", "stroke-linejoin", "font-family",
  "font-size", "font-weight", "font-style", "text-anchor", "dominant-baseline", "dx", "dy", "rotate",
  "gradientUnits", "offset", "stop-color", "stop-opacity", "clip-path", "clip-rule", "mask", "marker",
  "marker-start", "marker-mid", "marker-end", "patternUnits", "filter", "in", "in2", "stdDeviation", "result", "mode",
];
// The attributes whose url(…) the engine would fetch. Only a reference into the answer itself
// ("url(#id)") is kept; a backslash could spell "url" in a CSS escape.
const PAINT_REFERENCES = new Set(["fill", "stroke", "clip-path", "mask", "filter", "marker", "marker-start", "marker-mid", "marker-end"]);
const LOCAL_REFERENCES_ONLY = /^(?![\s\S]*\\)(?![\s\S]*url\((?!\s*["']?#))/i;

// The sanitiser matches hast property names ("stroke-width" is strokeWidth).
const property = (attr: string) => attr.replace(/-([a-z])/g, (_, c: string) => c.toUpperCase());
const svgAttribute = (attr: string) => (PAINT_REFERENCES.has(attr) ? [property(attr), LOCAL_REFERENCES_ONLY] : property(attr));

const base = defaultSchema;
export const sanitizeSchema = {
  ...base,
  tagNames: [...(base.tagNames ?? []), ...SVG_TAGS, ...SVG_TAGS.map((tag) => tag.toLowerCase())],
  attributes: {
    ...base.attributes,
    // Code keeps its language class, and the math classes the typesetter reads.
    code: [["className", /^language-./, "math-inline", "math-display"]],
    // No srcset: a picture's sources would load remote addresses; its img is drawn as below.
    source: [],
    "*": [...(base.attributes?.["*"] ?? []), ...SVG_ATTRIBUTES.map(svgAttribute)],
  },
} as typeof defaultSchema;

const HTTP = /^https?:\/\//i;

/**
 * Links open in the system browser (http and https only); the view itself never navigates. A link
 * within the answer ("#…", a footnote and its way back) leads to its target, focus included.
 */
function Link({ href, children, node: _node, ...rest }: ComponentProps<"a"> & { node?: unknown }) {
  const inAnswer = typeof href === "string" && href.startsWith("#");
  return (
    <a {...rest} href={href} target={inAnswer ? undefined : "_blank"} rel="noreferrer noopener"
      onClick={(e) => {
        e.preventDefault();
        if (inAnswer) {
          const target = fragmentTarget(e.currentTarget, href);
          if (target) followFragment(target);
        }
        else if (href && HTTP.test(href)) invoke("open_external", { url: href }).catch(() => {});
      }}>
      {children}
    </a>
  );
}

// Whether `address` resolves to the page's own scheme and host ("//host/x" and "/\\host/x" do not).
function ownAddress(address: string): boolean {
  try {
    const at = new URL(address, document.baseURI);
    return at.protocol === location.protocol && at.host === location.host;
  } catch {
    return false;
  }
}

/** Remote images are never fetched: the alternative text becomes a link to the address. */
function Image({ src, alt, node: _node, ...rest }: ComponentProps<"img"> & { node?: unknown }) {
  if (typeof src === "string" && HTTP.test(src)) return <Link href={src}>{alt || src}</Link>;
  if (typeof src === "string" && src && !ownAddress(src)) return <span>{alt || src}</span>;
  return <img {...rest} src={typeof src === "string" ? src : undefined} alt={alt} />;
}

function codeText(children: ReactNode): string {
  if (typeof children === "string") return children;
  if (Array.isArray(children)) return children.map(codeText).join("");
  return "";
}

function makeComponents(dark: boolean): Components {
  return {
    a: Link,
    img: Image,
    pre({ children, node }) {
      const code = node?.children?.[0];
      if (code && code.type === "element" && code.tagName === "code") {
        const classes = (code.properties?.className as string[] | undefined) ?? [];
        const lang = classes.find((c) => c.startsWith("language-"))?.slice("language-".length);
        const text = code.children.map((c) => (c.type === "text" ? c.value : "")).join("");
        if (lang === "math" && classes.includes("math-display")) return <Math tex={text} display />;
        const diagram = diagramCode(lang, text.replace(/\n$/, ""));
        if (diagram !== null) return <DiagramView code={diagram} dark={dark} />;
      }
      return <pre>{children}</pre>;
    },
    code({ children, className }) {
      if (typeof className === "string" && className.split(" ").includes("math-inline"))
        return <Math tex={codeText(children)} display={false} />;
      return <code className={className}>{children}</code>;
    },
  };
}

const lightComponents = makeComponents(false);
const darkComponents = makeComponents(true);
// Display math is cut out before line breaks become break nodes.
const remarkPlugins = [remarkGfm, remarkMath, remarkDisplayMath, remarkBreaks];
type Plugins = ComponentProps<typeof ReactMarkdown>["rehypePlugins"];
const withHtml = [rehypeRaw, [rehypeSanitize, sanitizeSchema], rehypeFragmentLinks, rehypeTaskLabels] as Plugins;
// Without a "<" the text holds no HTML, and re-parsing the document would change nothing.
const withoutHtml = [[rehypeSanitize, sanitizeSchema], rehypeFragmentLinks, rehypeTaskLabels] as Plugins;
// Footnote ids come unprefixed: the sanitiser gives every id its prefix, once. The notes' hidden
// heading and their ways back speak the window's language (one set of options per language).
const rehypeOptionsByLang = new Map<string, Options["remarkRehypeOptions"]>();
function remarkRehypeOptions(): Options["remarkRehypeOptions"] {
  const lang = getLang();
  let options = rehypeOptionsByLang.get(lang);
  if (!options) {
    options = {
      clobberPrefix: "",
      footnoteLabel: t("chat.footnotes"),
      // The second way back to the first reference reads "1-2", as the renderer numbers it.
      footnoteBackLabel: (ref: number, again: number) => t("chat.footnoteBack", { n: again > 1 ? `${ref + 1}-${again}` : ref + 1 }),
    };
    rehypeOptionsByLang.set(lang, options);
  }
  return options;
}

/** Whether what a text draws depends on the window's language (its footnotes' labels). */
export const speaksLanguage = (text: string) => text.includes("[^");

/** The elements of a text whose bare diagrams are fenced already, without the chat style's box. */
export function formattedNodes(fenced: string, dark: boolean): ReactNode {
  // The renderer is a plain function of its options (no hooks): called here, its elements can
  // be kept and drawn again.
  const options: Options = { remarkPlugins, remarkRehypeOptions: remarkRehypeOptions(), rehypePlugins: fenced.includes("<") ? withHtml : withoutHtml,
    components: dark ? darkComponents : lightComponents, children: fenced };
  return ReactMarkdown(options);
}

/** A formatted text in the chat style, drawn whole. */
export const Markdown = memo(function Markdown({ text, dark }: { text: string; dark: boolean }) {
  useLang();
  return <div className="md">{formattedNodes(fenceBareDiagrams(text), dark)}</div>;
});
