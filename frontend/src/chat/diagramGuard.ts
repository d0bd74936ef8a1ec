// A diagram in an answer never makes the engine fetch from beyond the app. Mermaid has no setting
// for the addresses that a diagram's own statements name (an image shape's picture, a
// participant's icon, url(…) in a classDef or style statement), and it puts them into the page
// while it measures the drawing, before any output exists to clean. So every parsed diagram loses
// them before it is drawn.

type Mermaid = typeof import("mermaid").default;
type Parse = (this: unknown, ...args: unknown[]) => Promise<{ db?: unknown }>;

// Schemes the engine fetches from the network or the file system. Any other scheme is the app's
// own or answers nothing (an icon name such as "fa:bell" parses as one).
const FETCHED = new Set(["http:", "https:", "ftp:", "file:", "ws:", "wss:"]);

/** Whether the engine would fetch `address` from outside the page's own origin. */
export function isOutside(address: string): boolean {
  if (address.startsWith("#")) return false;
  let at: URL;
  try {
    at = new URL(address, document.baseURI);
  } catch {
    return false;
  }
  if (at.protocol === location.protocol && at.host === location.host) return false;
  return FETCHED.has(at.protocol);
}

// CSS escapes undone once, as the engine's tokenizer does: "\75 rl(" is a url(.
function unescapeCss(text: string): string {
  return text.replace(/\\(?:([0-9a-fA-F]{1,6})[ \t\n\r\f]?|([\s\S])|$)/g, (_, hex: string | undefined, ch: string | undefined) => {
    if (hex) {
      const code = parseInt(hex, 16);
      return code > 0 && code <= 0x10ffff && (code < 0xd800 || code > 0xdfff) ? String.fromCodePoint(code) : "\ufffd";
    }
    // An escaped line break joins the lines: taken as joined, "u\⏎rl(" reads as a url(.
    return ch === undefined ? "\ufffd" : ch === "\n" ? "" : ch;
  });
}

const URL_ARGUMENT = /\b(?:url|src)\(\s*(?:"([^"]*)"|'([^']*)'|([^)"'\s]*))/gi;
const STRING_ARGUMENTS = /\b(?:image-set|image|cross-fade)\(/i;
const STRING = /"([^"]*)"|'([^']*)'/g;

/** Whether `text`, read as CSS anywhere, names an address outside for the engine to fetch. */
export function fetchesOutside(text: string): boolean {
  if (!text.includes("(")) return false;
  const css = unescapeCss(text);
  for (const m of css.matchAll(URL_ARGUMENT)) if (isOutside((m[1] ?? m[2] ?? m[3]).trim())) return true;
  if (STRING_ARGUMENTS.test(css)) for (const m of css.matchAll(STRING)) if (isOutside((m[1] ?? m[2]).trim())) return true;
  return false;
}

// The fields whose text the renderer draws as a picture's address. Emptied, they draw none: an
// image shape becomes a plain box with its label, a participant shows no icon.
const PICTURE_KEYS = new Set(["img", "icon"]);

function clean(key: string, value: string): string {
  if (PICTURE_KEYS.has(key) && isOutside(value.trim())) return "";
  return fetchesOutside(value) ? "" : value;
}

/** Rewrites, in place, every text in `data` that would make the engine fetch from outside. */
export function scrub(data: unknown): void {
  const seen = new WeakSet<object>();
  const stack: object[] = [];
  const visit = (value: unknown) => {
    if (typeof value !== "object" || value === null || seen.has(value) || value instanceof Node) return;
    seen.add(value);
    stack.push(value);
  };
  visit(data);
  while (stack.length > 0) {
    const item = stack.pop()!;
    if (item instanceof Map) {
      for (const [key, value] of item) {
        if (typeof value !== "string") visit(value);
        else if (clean(String(key), value) !== value) item.set(key, clean(String(key), value));
      }
    } else if (item instanceof Set) {
      item.forEach(visit);
    } else {
      const record = item as Record<string, unknown>;
      for (const key of Object.keys(record)) {
        const value = record[key];
        if (typeof value !== "string") visit(value);
        // A frozen record throws here, and the diagram stays as code.
        else if (clean(key, value) !== value) record[key] = clean(key, value);
      }
    }
  }
}

let hooked: Promise<void> | null = null;

/**
 * Hooks the renderer's parse step, which every render goes through, so that each parsed diagram
 * is scrubbed before anything of it is drawn. Some diagrams keep their class definitions outside
 * their data object, behind the accessor the renderer reads them with.
 */
export function guardDiagrams(mermaid: Mermaid): Promise<void> {
  hooked ??= mermaid.mermaidAPI.getDiagramFromText("error").then((sample) => {
    const Diagram = sample.constructor as unknown as { fromText?: Parse };
    const parse = Diagram.fromText;
    if (typeof parse !== "function") throw new Error("the renderer has no parse step to hook");
    Diagram.fromText = async function (this: unknown, ...args: unknown[]) {
      const diagram = await parse.apply(this, args);
      const db = diagram.db as { getClasses?: () => unknown } | undefined;
      scrub(db);
      if (typeof db?.getClasses === "function") scrub(db.getClasses());
      return diagram;
    };
  });
  hooked.catch(() => (hooked = null));
  return hooked;
}
