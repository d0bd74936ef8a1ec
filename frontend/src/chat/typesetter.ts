// The math typesetter with its style sheet (and through it the fonts): one chunk, see math.tsx.
import katex from "katex";
// Its rules are unlayered, so no utility of the main style sheet overrides them.
import "katex/dist/katex.min.css";

export default katex;
