// A formatted text cut into pieces that are drawn one by one. A cut falls after a blank line
// outside code fences, math blocks, HTML blocks and open HTML elements, before a line that starts
// at the margin and cannot continue what came before (an indented line or a list item can). Drawn one
// by one, such pieces give what the whole text gives, so a piece drawn once is drawn again from
// memory: the live turn's pieces serve the stored answer that replaces it.
//
// Link and footnote definitions reach across the whole text, so a text holding one is not cut.
// The live turn cuts anyway (`live`): only its last piece is drawn again as it grows, and the
// stored answer that follows draws the whole text.

const FENCE_OPEN = /^ {0,3}(`{3,}|~{3,})(.*)$/;
const FENCE_CLOSE = /^ {0,3}(`{3,}|~{3,})[ \t]*$/;
const MATH_OPEN = /^ {0,3}(\${2,})[^$]*$/;
const MATH_CLOSE = /^ {0,3}(\${2,})[ \t]*$/;
const LIST_ITEM = /^(?:[-*+]|\d{1,9}[.)])(?:[ \t]|$)/;
const DEFINITION = /^ {0,3}\[[^\]\n]+\]:/m;
const HTML_START = /^ {0,3}<[A-Za-z/!?]/;
const TAG = /<(\/?)([A-Za-z][A-Za-z0-9-]*)(?=[\s/>]|$)/g;
const CODE_SPAN = /(`+)[^`]*?\1/g;
const VOID = new Set(["area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"]);

/**
 * Tracks the HTML elements that a text leaves open, line by line (code spans skipped). A line
 * that begins with a tag may begin an HTML block, inside which a fence is no fence, and a comment
 * or declaration may run on: after either, the text is not cut again.
 */
class OpenElements {
  private stack: string[] = [];
  private stuck = false;

  get closed(): boolean {
    return !this.stuck && this.stack.length === 0;
  }

  line(text: string) {
    if (this.stuck || !text.includes("<")) return;
    if (HTML_START.test(text)) {
      this.stuck = true;
      return;
    }
    const rest = text.replace(CODE_SPAN, "");
    if (/<[!?]/.test(rest)) {
      this.stuck = true;
      return;
    }
    for (const m of rest.matchAll(TAG)) {
      const name = m[2]!.toLowerCase();
      if (m[1]) {
        const at = this.stack.lastIndexOf(name);
        if (at >= 0) this.stack.length = at;
      } else if (!VOID.has(name)) {
        this.stack.push(name);
      }
    }
  }
}

export function textBlocks(text: string, live = false): string[] {
  if (!live && DEFINITION.test(text)) return [text];
  const lines = text.split("\n");
  const out: string[] = [];
  const html = new OpenElements();
  let fence: { char: string; size: number } | null = null;
  let math = 0;
  let piece: string[] = [];
  let blank = false;
  lines.forEach((line, i) => {
    const last = i === lines.length - 1;
    const margin = line !== "" && !/^[ \t]/.test(line);
    if (blank && line.trim() && margin && !fence && !math && !LIST_ITEM.test(line) && (live || html.closed)) {
      out.push(piece.join("\n") + "\n");
      piece = [];
    }
    piece.push(line);
    if (fence) {
      const m = FENCE_CLOSE.exec(line);
      if (m && m[1]![0] === fence.char && m[1]!.length >= fence.size) fence = null;
    } else if (math) {
      const m = MATH_CLOSE.exec(line);
      if (m && m[1]!.length >= math) math = 0;
    } else {
      const f = FENCE_OPEN.exec(line);
      const m = f ? null : MATH_OPEN.exec(line);
      if (f && !(f[1]![0] === "`" && f[2]!.includes("`"))) fence = { char: f[1]![0]!, size: f[1]!.length };
      else if (m) math = m[1]!.length;
      else html.line(line);
    }
    blank = !line.trim() && !last;
  });
  out.push(piece.join("\n"));
  return out;
}
