#pragma once
// Keeps a system prompt within its weighted size budget: an oversized prompt loses, step by step,
// the long media sentence, the older memory index lines and any extra auto-drive text, and is cut
// with a visible note as a last resort. Pure functions on the text they get; any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ai {

// The budget in weight units; the final cut uses the same number as a byte length.
inline constexpr std::size_t kPromptBudget = 8000;

// 1 per character up to U+007F, 4 per other character (an invalid byte sequence counts as one
// other character). Stops counting once `stop_at` is reached.
std::size_t prompt_weight(std::string_view text, std::size_t stop_at = SIZE_MAX);

// The byte range [start, end) of the first section "\n## {name}..." of `text`, from its leading
// line feed up to the line feed that opens the next "## " heading (or the end of the text).
std::optional<std::pair<std::size_t, std::size_t>> section_range(std::string_view text, std::string_view name);

// Fits `prompt` into the budget. The sections that the steps rewrite are looked for only from
// byte `dynamic_from` on (just after the dynamic-segment marker), so a user's own text in the
// static part is never rewritten; the final cut applies to the whole prompt.
std::string fit_prompt_budget(std::string prompt, std::size_t dynamic_from);

// As above, with the sections looked for after the prompt's first dynamic-segment marker; a
// prompt without the marker has no sections to rewrite.
std::string fit_prompt_budget(std::string prompt);

}  // namespace ai
