#include <gtest/gtest.h>

#include "ai/convert.hpp"
#include "ai/prompt_budget.hpp"

namespace {

using Range = std::optional<std::pair<std::size_t, std::size_t>>;

const std::string kBudgetMarker(ai::kDynamicMarker);
const std::string kAutoDrive =
    "\n## Auto-drive: execute auto-sent next todo until goal done; use plan_update; reply [WAIT] only if truly blocked";
const std::string kMedia =
    "\n## Media cache folder\n- Images/videos/SVG generated or drawn are auto-saved under: /data/images — use it for "
    "intermediate media; to show a picture, output an \"image\" field (path/b64:/data:URL) from tool stdout. "
    "Diagrams: use the `draw_diagram` tool";
const std::string kCompactMedia =
    "\n## Media folder: /data/images — generated images/videos/SVG auto-saved here; show pics via tool stdout "
    "\"image\" field";
const std::string kNote = "\n[...prompt truncated to fit budget...]";

std::string memories(int n) {
  std::string s = "\n## Memories (topics; full text via memory(id))";
  for (int i = n; i > 0; --i) s += "\n- about topic" + std::to_string(i) + " [" + std::to_string(i) + "]";
  return s;
}

// A static part of `pad` ASCII bytes, the marker, then the dynamic sections.
std::string prompt(std::size_t pad, const std::string& dynamic) {
  return std::string(pad, 's') + kBudgetMarker + dynamic;
}

// A static part of weight 8000 in 6000 bytes: every step runs, and the final cut never does.
std::string heavy(const std::string& dynamic) {
  std::string s;
  for (int i = 0; i < 2000; ++i) s += "中";
  return s + kBudgetMarker + dynamic;
}

}  // namespace

TEST(PromptBudget, SectionRange) {
  const std::string t = "\n## A\nx\n## B\ny";
  EXPECT_EQ(ai::section_range(t, "A"), (Range{{0, 7}}));
  EXPECT_EQ(ai::section_range(t, "B"), (Range{{7, 14}}));
  EXPECT_EQ(ai::section_range(t, "C"), Range{});
  // The name is a prefix of the heading line; the first match wins.
  EXPECT_EQ(ai::section_range(memories(2), "Memories"), (Range{{0, memories(2).size()}}));
  EXPECT_EQ(ai::section_range("\n## Ax\n## A", "A"), (Range{{0, 6}}));
}

TEST(PromptBudget, Weight) {
  EXPECT_EQ(ai::prompt_weight("abc"), 3u);
  EXPECT_EQ(ai::prompt_weight("咖啡"), 8u);
  EXPECT_EQ(ai::prompt_weight("é😀\x7f"), 9u);
}

TEST(PromptBudget, WithinTheBudgetNothingChanges) {
  // Weight 7999 with every rewritable section present.
  std::string dyn = kAutoDrive + " extra" + kMedia + memories(12);
  std::string p = prompt(0, dyn);
  p = prompt(7999 - ai::prompt_weight(p), dyn);
  ASSERT_EQ(ai::prompt_weight(p), 7999u);
  EXPECT_EQ(ai::fit_prompt_budget(p), p);
  // One more: weight 8000 runs the first step, which is enough.
  std::string q = "s" + p;
  std::string want = q;
  want.replace(want.find(kMedia), kMedia.size(), kCompactMedia);
  EXPECT_EQ(ai::fit_prompt_budget(q), want);
}

TEST(PromptBudget, StepsRunInOrderUntilTheWeightFits) {
  const std::string extra = "\n- more auto-drive text";
  const std::string dyn = kAutoDrive + extra + kMedia + memories(12);
  const std::size_t media_saving = ai::prompt_weight(kMedia) - ai::prompt_weight(kCompactMedia);

  // Just over by less than the media step saves: only the media section changes.
  std::string p = prompt(0, dyn);
  p = prompt(8000 - ai::prompt_weight(p) + media_saving - 1, dyn);
  std::string got = ai::fit_prompt_budget(p);
  EXPECT_NE(got.find(kCompactMedia), std::string::npos);
  EXPECT_NE(got.find(memories(12)), std::string::npos);

  // Over by more: the memory index keeps its newest 5 lines and the note.
  p = prompt(0, dyn);
  p = prompt(8000 - ai::prompt_weight(p) + media_saving + 10, dyn);
  got = ai::fit_prompt_budget(p);
  const std::string trimmed = memories(12).substr(0, memories(12).find("\n- about topic7")) + "\n(older memories trimmed)";
  EXPECT_EQ(got,
            std::string(p.find(kBudgetMarker), 's') + kBudgetMarker + kAutoDrive + extra + kCompactMedia + trimmed);

  // Over by more still: the auto-drive section is reset to its line, which is enough.
  const std::size_t pad = 8000 + 5 - ai::prompt_weight(kBudgetMarker + kAutoDrive + extra + kCompactMedia + trimmed);
  got = ai::fit_prompt_budget(prompt(pad, dyn));
  EXPECT_EQ(got, std::string(pad, 's') + kBudgetMarker + kAutoDrive + kCompactMedia + trimmed);
}

TEST(PromptBudget, MemoryStepKeepsShortIndexesAndAddsTheNote) {
  const std::string p = heavy(kAutoDrive + memories(3) + "\n## Skills (names)\n- s");
  EXPECT_EQ(ai::fit_prompt_budget(p), heavy(kAutoDrive + memories(3) + "\n(older memories trimmed)\n## Skills (names)\n- s"));
}

TEST(PromptBudget, MediaStepWithoutTheFolderLine) {
  EXPECT_EQ(ai::fit_prompt_budget(heavy(kAutoDrive + "\n## Media cache folder\n- somewhere else\n## Next")),
            heavy(kAutoDrive +
                  "\n## Media folder:  — generated images/videos/SVG auto-saved here; show pics via tool stdout "
                  "\"image\" field\n## Next"));
  // The path ends at the line's end when no dash follows it.
  EXPECT_EQ(ai::fit_prompt_budget(heavy("\n## Media cache folder\r\n- saved under:  /p q \r\nmore")),
            heavy(
                "\n## Media folder: /p q — generated images/videos/SVG auto-saved here; show pics via tool stdout "
                "\"image\" field"));
}

TEST(PromptBudget, FinalCut) {
  // ASCII that no step shrinks: the first 8000 bytes and the note.
  const std::string ascii(9000, 'a');
  EXPECT_EQ(ai::fit_prompt_budget(ascii), std::string(8000, 'a') + kNote);
  EXPECT_EQ(ai::fit_prompt_budget(ascii).size(), 8039u);
  // Exactly 8000 bytes: over the budget by weight, but not longer than the cut.
  EXPECT_EQ(ai::fit_prompt_budget(std::string(8000, 'a')), std::string(8000, 'a'));
  // 2100 Chinese characters weigh 8400 in 6300 bytes: returned whole, without the note.
  std::string zh;
  for (int i = 0; i < 2100; ++i) zh += "中";
  EXPECT_EQ(ai::fit_prompt_budget(zh), zh);
  // A three-byte character over bytes 7999..8001 goes whole.
  const std::string straddle = std::string(7999, 'a') + "中" + std::string(100, 'b');
  EXPECT_EQ(ai::fit_prompt_budget(straddle), std::string(7999, 'a') + kNote);
  // A cut inside the static part takes the marker and the dynamic part with it.
  const std::string long_static = prompt(8100, kAutoDrive);
  EXPECT_EQ(ai::fit_prompt_budget(long_static), std::string(8000, 's') + kNote);
}

TEST(PromptBudget, OnlySectionsAfterTheMarkerAreRewritten) {
  // The user's own text before the marker carries the same headings as the real sections.
  const std::string user = "## User custom instruction\nkeep" + kMedia + memories(9) + "\n## Auto-drive: mine\nkeep\n\n";
  const std::string dyn = kAutoDrive + "\nmore" + kMedia + memories(9);
  const std::string p = user + std::string(8000, 'x') + kBudgetMarker + dyn;
  const std::string got = ai::fit_prompt_budget(p);
  EXPECT_EQ(got.substr(0, user.size()), user);
  // The cut still applies to the whole text; the sections after the marker were rewritten first.
  EXPECT_EQ(got, ai::fit_prompt_budget(p, p.find(kBudgetMarker) + kBudgetMarker.size()));
  const std::string tail = "\n## Tail\n" + std::string(7500, 'x');
  const std::string small = user + kBudgetMarker + kAutoDrive + kMedia + memories(9) + tail;
  const std::string trimmed = memories(9).substr(0, memories(9).find("\n- about topic4")) + "\n(older memories trimmed)";
  EXPECT_EQ(ai::fit_prompt_budget(small),
            (user + kBudgetMarker + kAutoDrive + kCompactMedia + trimmed + tail).substr(0, 8000) + kNote);
  // Without a marker there is nothing to rewrite, only the cut.
  const std::string no_marker = kMedia + std::string(8000, 'x');
  EXPECT_EQ(ai::fit_prompt_budget(no_marker), no_marker.substr(0, 8000) + kNote);
}
