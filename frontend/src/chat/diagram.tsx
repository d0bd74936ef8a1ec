// Mermaid diagrams: the renderer is loaded on first need, renders one at a time on the page, and
// every SVG is kept by theme and code so a redraw or a theme switch back never renders again.
import { useEffect, useRef, useState } from "react";
import { guardDiagrams } from "./diagramGuard";
import { diagramFileName } from "./fence";
import { MediaToolbar, ZoomViewer } from "./media";

type Mermaid = typeof import("mermaid").default;

const cache = new Map<string, string>();
let chain: Promise<unknown> = Promise.resolve();
let counter = 0;
let loading: Promise<Mermaid> | null = null;
let initialisedDark: boolean | null = null;

const RENDER_DELAY_MS = 450;
const trace = (...args: unknown[]) => console.log("[mmd-step]", ...args);

const cacheKey = (code: string, dark: boolean) => `${dark ? "d" : "l"}:${code}`;

function loadMermaid(): Promise<Mermaid> {
  loading ??= import("mermaid").then((m) => m.default);
  loading.catch(() => (loading = null));
  return loading;
}

// Labels are answer text, and the renderer puts them into the page to measure them: nothing in
// them may load an address (an image, a styled span). A diagram's own settings cannot undo that.
const LABEL_PURIFY = {
  FORBID_TAGS: ["style", "img", "image", "picture", "source", "video", "audio", "track", "input"],
  FORBID_ATTR: ["style", "srcset", "background", "poster"],
};
// Nor may they change the style sheet's text or what the renderer copies into it unchecked.
const SECURE_KEYS = [
  "secure", "securityLevel", "startOnLoad", "maxTextSize", "suppressErrorRendering", "maxEdges", "dompurifyConfig",
  "themeCSS", "themeVariables", "fontFamily", "altFontFamily",
];

function initialise(mermaid: Mermaid, dark: boolean) {
  if (initialisedDark === dark) return;
  mermaid.initialize({
    startOnLoad: false, theme: dark ? "dark" : "default", securityLevel: "strict", dompurifyConfig: LABEL_PURIFY, secure: SECURE_KEYS,
  });
  initialisedDark = dark;
}

// What a failed render leaves in the document.
function removeStrays() {
  for (const el of document.querySelectorAll('[id^="dmermaid"], [id^="dmmd-"]')) el.remove();
}

/** Renders `code` for the theme; null when it does not parse or the render fails. */
async function renderDiagram(code: string, dark: boolean): Promise<string | null> {
  let step = "import";
  try {
    trace("开始: code长度", code.length);
    const mermaid = await loadMermaid();
    trace("import 完成");
    step = "initialize";
    initialise(mermaid, dark);
    await guardDiagrams(mermaid);
    step = "parse";
    const parsed = await mermaid.parse(code, { suppressErrors: true });
    trace("parse:", parsed ? "OK" : "FAIL");
    if (!parsed) return null;
    step = "render";
    const run = chain.then(async () => {
      // Another view may have initialised the other theme while this one waited.
      initialise(mermaid, dark);
      counter += 1;
      const out: unknown = await mermaid.render(`mmd-${counter}`, code);
      return typeof out === "string" ? out : ((out as { svg?: string } | undefined)?.svg ?? "");
    });
    chain = run.catch(() => {});
    const svg = await run;
    trace("render:", svg ? `OK(${svg.length}字符)` : "空");
    return svg || null;
  } catch (e) {
    trace("异常:", step, e);
    removeStrays();
    return null;
  }
}

/** One diagram: its SVG when there is one, else its code. */
export function DiagramView({ code, dark, onSvg }: { code: string; dark: boolean; onSvg?: (svg: string) => void }) {
  const key = cacheKey(code, dark);
  const [shown, setShown] = useState<{ key: string; svg: string } | null>(() => {
    const svg = cache.get(key);
    return svg ? { key, svg } : null;
  });
  const receiver = useRef(onSvg);
  receiver.current = onSvg;

  useEffect(() => {
    const cached = cache.get(key);
    if (cached) {
      setShown({ key, svg: cached });
      receiver.current?.(cached);
      return;
    }
    let live = true;
    const timer = setTimeout(() => {
      void renderDiagram(code, dark).then((svg) => {
        if (!svg || !live) return;
        cache.set(key, svg);
        setShown({ key, svg });
        receiver.current?.(svg);
      });
    }, RENDER_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [key, code, dark]);

  if (shown && shown.key === key)
    return <div className="diagram my-2 overflow-x-auto" data-diagram="svg" dangerouslySetInnerHTML={{ __html: shown.svg }} />;
  return (
    <pre data-diagram="code"><code>{code}</code></pre>
  );
}

export interface Diagram {
  code?: string;
  title?: string;
  path?: string;
}

export function svgDataUrl(svg: string): string {
  const bytes = new TextEncoder().encode(svg);
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return `data:image/svg+xml;base64,${btoa(binary)}`;
}

/** The card of a delivered diagram: title, drawing and the media toolbar. */
export function DiagramCard({ diagram, dark }: { diagram: Diagram; dark: boolean }) {
  const [svg, setSvg] = useState("");
  const [zoom, setZoom] = useState(false);
  if (!diagram.code) return null;
  return (
    <div className="flex flex-col gap-2 rounded-2xl border border-neutral-200 bg-white p-3 dark:border-neutral-700 dark:bg-neutral-900" data-diagram-card>
      {diagram.title && <div className="text-center text-sm font-semibold">{diagram.title}</div>}
      <DiagramView code={diagram.code} dark={dark} onSvg={setSvg} />
      <MediaToolbar source={svg ? svgDataUrl(svg) : ""} fileName={diagramFileName(diagram.title)} onZoom={() => setZoom(true)} />
      {zoom && svg && <ZoomViewer svg={svg} dark={dark} onClose={() => setZoom(false)} />}
    </div>
  );
}
