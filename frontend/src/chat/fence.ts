// Finding diagrams in a message: bare Mermaid text gets fenced before the markdown parser sees
// it, and the code-block rule says which fenced blocks are drawn as diagrams.

const HEADER_WORDS = [
  "flowchart", "sequenceDiagram", "classDiagram", "stateDiagram-v2", "stateDiagram", "erDiagram", "journey",
  "gantt", "pie", "mindmap", "timeline", "quadrantChart", "quadrant", "requirementDiagram", "gitGraph",
  "sankey-beta", "sankey", "xychart-beta", "xychart", "block-beta", "block", "zenuml", "C4Context",
  "C4Container", "C4Component", "C4Dynamic", "C4Deployment",
];
// "stateDiagram" must not match inside "stateDiagram-v2" by the boundary alone ("-" is one), so
// the longer words come first in the alternation.
const HEADER = new RegExp(`^\\s*(?:(?:${HEADER_WORDS.map((w) => w.replace(/-/g, "\\-")).join("|")})|graph\\s+(?:TB|TD|BT|RL|LR))\\b`);
const FENCE = /^ {0,3}(?:`{3,}|~{3,})/;
const BODY_WORD = /^\s*(?:(?:autonumber|alt|else|opt|loop|par|and|critical|option|break|rect|end)\b|(?:participant|actor|note|title|legend)\s)/;
const ARROWS = ["->>", "-->>", "-)", "--)", "-->", "-.", "==", "--o{", "--|{", "|o--", "|--"];
const BLOCK_OPEN = /^\s*[\p{L}\p{N}_'"]+\s*\{\s*$/u;
const MAX_BLANKS = 31;

export const isDiagramHeader = (line: string): boolean => HEADER.test(line);
export const isFenceLine = (line: string): boolean => FENCE.test(line);
const isBlank = (line: string) => line.trim() === "";
const isBodyLine = (line: string) => BODY_WORD.test(line) || ARROWS.some((a) => line.includes(a));
const isBlockOpen = (line: string) => BLOCK_OPEN.test(line);

function nextNonBlank(lines: string[], from: number): number {
  let i = from;
  while (i < lines.length && isBlank(lines[i])) i++;
  return i;
}

/** Wraps diagrams written without a fence in "```mermaid" … "```". */
export function fenceBareDiagrams(text: string): string {
  const lines = text.split("\n");
  const out: string[] = [];
  let inFence = false;
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (isFenceLine(line)) {
      inFence = !inFence;
      out.push(line);
      i++;
      continue;
    }
    if (inFence || !isDiagramHeader(line)) {
      out.push(line);
      i++;
      continue;
    }
    out.push("```mermaid", line);
    i++;
    let blanks = 0;
    let inBrace = false;
    while (i < lines.length) {
      const l = lines[i];
      if (isFenceLine(l)) break;
      if (isBlank(l)) {
        const n = nextNonBlank(lines, i + 1);
        const keep = inBrace || (n < lines.length && (isBodyLine(lines[n]) || isBlockOpen(lines[n])));
        if (!keep) break;
        blanks++;
        out.push(l);
        i++;
        if (blanks === MAX_BLANKS) break;
        continue;
      }
      if (inBrace) {
        out.push(l);
        if (l.includes("}")) inBrace = false;
        i++;
        continue;
      }
      if (isBodyLine(l)) {
        out.push(l);
        i++;
        continue;
      }
      if (isBlockOpen(l)) {
        out.push(l);
        inBrace = true;
        i++;
        continue;
      }
      break;
    }
    // A fenced block right after the bare part is the rest of the same diagram.
    const n = nextNonBlank(lines, i);
    if (n < lines.length && isFenceLine(lines[n])) {
      let j = n + 1;
      while (j < lines.length && !isFenceLine(lines[j])) out.push(lines[j++]);
      out.push("```");
      i = j + 1;
    } else {
      out.push("```");
    }
  }
  return out.join("\n");
}

const DIAGRAM_LANGS = new Set(["mermaid", "text", "txt", "diag"]);

/** The code-block rule: the trimmed code to draw as a diagram, or null for a plain block. */
export function diagramCode(language: string | null | undefined, code: string): string | null {
  if (language && !DIAGRAM_LANGS.has(language.toLowerCase())) return null;
  const first = code.split("\n", 1)[0];
  return isDiagramHeader(first) ? code.trim() : null;
}

/** The file name a diagram is saved under. */
export function diagramFileName(title?: string | null): string {
  return `${(title || "diagram").replace(/[\\/:*?"<>|]/g, "_")}.svg`;
}
