#pragma once
// The skill library's search: the newest stored skills whose name or summary contains a query,
// ignoring case. The built-in "skill" tool's search action calls skill_search; any thread may.
#include <cstddef>
#include <string_view>

#include "memory/records.hpp"
#include "util/json.hpp"

namespace state {
class Ctx;
}

namespace ai {

// Hits per search at most.
inline constexpr std::size_t kSkillSearchLimit = 20;

// Whether `skill` matches a query that is already in lower case: an empty query matches every
// skill; otherwise the lower-cased name, or failing that the lower-cased summary, must contain it.
bool skill_search_match(const memory::Skill& skill, std::string_view lowered_query);

// One hit: {"name","summary","ts"} of the skill, texts unchanged.
util::json::Json skill_search_entry(const memory::Skill& skill);

// {"count": n, "skills": [hit, ...]} for the call parameters' "query" (a missing or non-string
// query is empty): the matching skills from the newest on, at most kSkillSearchLimit of them. Reads
// the skill store in place under its lock, taking no other lock. Cannot fail.
util::json::Json skill_search(state::Ctx& ctx, const util::json::Json& params);

}  // namespace ai
