// Formulas: the typesetter and its style sheet are a chunk of their own, fetched for the first
// formula; until it has arrived a formula shows as its TeX.
import { lazyChunk } from "./chunk";

type Typesetter = typeof import("./typesetter").default;

const typesetter = lazyChunk<Typesetter>(() => import("./typesetter").then((m) => m.default));
export const loadMath = typesetter.load;

// Math is typeset after sanitising, straight to markup: KaTeX escapes the TeX it is given and,
// untrusted, renders no links or other commands that reach outside.
export function Math({ tex, display }: { tex: string; display: boolean }) {
  const katex = typesetter.useLoaded();
  const Box = display ? "div" : "span";
  if (!katex) return <Box className={display ? "math-display" : "math-inline"}><code>{tex}</code></Box>;
  const html = katex.renderToString(tex, { displayMode: display, throwOnError: false, trust: false, output: "htmlAndMathml" });
  return <Box className={display ? "math-display" : "math-inline"} dangerouslySetInnerHTML={{ __html: html }} />;
}
