#pragma once
// The system prompt of a model request: a static part (custom instruction, tool-call rules, base
// prompt, capability line) that depends only on the configuration, the tools and the mode, then
// the dynamic-segment marker, then a dynamic part rebuilt from the stores for every prompt. Reads
// each store of the context under its own lock, one at a time; any thread may build prompts.
#include <optional>
#include <string>
#include <string_view>

namespace state {
class Ctx;
}

namespace ai {

// The skill hints that stand in for "{skill_examples}".
inline constexpr std::string_view kSkillHintNative =
    "Skills: names only here. Relevant → skill(action=search, query=name) for full content, then follow. "
    "action=save writes (same name overwrites).";
inline constexpr std::string_view kSkillHintText =
    "Skills: names only here. Relevant → [{\"tool\":\"skill\",\"params\":{\"action\":\"search\",\"query\":\"name\"}}] "
    "for full content, then follow. save writes (same name overwrites).";
inline constexpr std::string_view kSkillHintDisplay =
    "The SKILL list in this prompt shows names only. When a skill name looks relevant to the current task, fetch "
    "its full content first via Tool skill with action=search and query=that name, then follow it.";

// The whole prompt for one request, fitted to the budget. `native` selects native tool calling
// over the text tool protocol; goals and to-do items of `session_id` (and those of no session)
// are listed. Creates the image folder and the shared word segmenter when missing.
std::string system_prompt_mode(state::Ctx& ctx, const std::optional<std::string>& session_id, bool native);

// The default base text of a mode, with the text protocol's extension and know blocks and
// `skill_hint` in place of "{skill_examples}"; the tools placeholder is left in.
std::string default_system_prompt_static(bool native, std::string_view skill_hint);

// The default base text as the settings view shows it: native, the display skill hint, and the
// native tools list in place of the tools placeholder. No rules, marker or dynamic part.
std::string default_system_prompt_for_display(state::Ctx& ctx);

}  // namespace ai
