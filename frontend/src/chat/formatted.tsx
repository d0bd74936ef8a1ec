// Formatted text in the chat style. The markdown pipeline (markdown.tsx) is a chunk of its own,
// fetched for the first text that needs it; until it has arrived a text shows as it stands.
// A text is drawn in pieces (blocks.ts), and the live turn keeps what its pieces drew for a
// while, so the stored answer that replaces it takes those pieces instead of drawing anew.
import { memo, type ReactNode } from "react";
import { useLang } from "../i18n";
import { textBlocks } from "./blocks";
import { lazyChunk } from "./chunk";
import { fenceBareDiagrams } from "./fence";

type Pipeline = typeof import("./markdown");

const markdown = lazyChunk<Pipeline>(() => import("./markdown"));
export const loadMarkdown = markdown.load;

// What the live turn's finished pieces drew, by theme, language (for a piece whose drawing speaks
// it) and text; the oldest go past the bound.
const KEPT_CHARS = 400_000;
const kept = new Map<string, ReactNode>();
let keptChars = 0;
const keyOf = (piece: string, dark: boolean, lang: string) => (dark ? "d" : "l") + lang + "|" + piece;

function draw(p: Pipeline, piece: string, dark: boolean, lang: string, keep: boolean): ReactNode {
  const key = keyOf(piece, dark, lang);
  const nodes = kept.get(key);
  if (nodes !== undefined) return nodes;
  const fresh = p.formattedNodes(piece, dark);
  if (keep) {
    kept.set(key, fresh);
    keptChars += key.length;
    for (const [old] of kept) {
      if (keptChars <= KEPT_CHARS) break;
      kept.delete(old);
      keptChars -= old.length;
    }
  }
  return fresh;
}

// `lang` is the window's language for a piece whose drawing speaks it, else empty: a language
// switch draws only those again.
const Piece = memo(function Piece({ p, text, dark, lang, keep }: { p: Pipeline; text: string; dark: boolean; lang: string; keep: boolean }) {
  return draw(p, text, dark, lang, keep);
});

/**
 * A formatted text. `live` marks the growing text of a running turn: it is cut wherever a blank
 * line allows, so only its last piece is drawn again as it grows, and its finished pieces are kept.
 */
export const Markdown = memo(function Markdown({ text, dark, live = false }: { text: string; dark: boolean; live?: boolean }) {
  const p = markdown.useLoaded();
  const lang = useLang();
  if (!p) return <div className="md whitespace-pre-wrap" data-md-pending>{text}</div>;
  const langOf = (piece: string) => (p.speaksLanguage(piece) ? lang : "");
  let pieces = textBlocks(fenceBareDiagrams(text), live);
  // One piece at a time costs more than the whole text at once: a stored text that the live
  // turn did not draw is drawn whole.
  if (!live && pieces.length > 1 && !pieces.some((piece) => kept.has(keyOf(piece, dark, langOf(piece))))) pieces = [pieces.join("")];
  return (
    <div className="md">
      {pieces.map((piece, i) =>
        piece.trim() ? <Piece key={i} p={p} text={piece} dark={dark} lang={langOf(piece)} keep={live && i < pieces.length - 1} /> : null,
      )}
    </div>
  );
});
