// Formulas: the typesetter and its style sheet are a chunk of their own, fetched for the first
// formula; until it has arrived a formula shows as its TeX.
import { useEffect, useSyncExternalStore } from "react";

type Typesetter = typeof import("./typesetter").default;

let typesetter: Typesetter | null = null;
let loading: Promise<Typesetter> | null = null;
const listeners = new Set<() => void>();

export function loadMath(): Promise<Typesetter> {
  loading ??= import("./typesetter").then(
    (m) => {
      typesetter = m.default;
      for (const f of listeners) f();
      return m.default;
    },
    (e: unknown) => {
      loading = null;
      throw e;
    },
  );
  return loading;
}

const subscribe = (f: () => void) => {
  listeners.add(f);
  return () => void listeners.delete(f);
};

// Math is typeset after sanitising, straight to markup: KaTeX escapes the TeX it is given and,
// untrusted, renders no links or other commands that reach outside.
export function Math({ tex, display }: { tex: string; display: boolean }) {
  const katex = useSyncExternalStore(subscribe, () => typesetter, () => typesetter);
  useEffect(() => {
    if (!katex) loadMath().catch(() => {});
  }, [katex]);
  const Box = display ? "div" : "span";
  if (!katex) return <Box className={display ? "math-display" : "math-inline"}><code>{tex}</code></Box>;
  const html = katex.renderToString(tex, { displayMode: display, throwOnError: false, trust: false, output: "htmlAndMathml" });
  return <Box className={display ? "math-display" : "math-inline"} dangerouslySetInnerHTML={{ __html: html }} />;
}
