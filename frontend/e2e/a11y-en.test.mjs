// Accessibility of the window in English: axe-core on every view and every dialog in both themes
// (the Chinese window and the keyboard walk: a11y.test.mjs).
import { axeTest, LOOKS } from "./a11y-common.mjs";

axeTest(LOOKS.filter(([lang]) => lang === "en"));
