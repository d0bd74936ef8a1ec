#include "ai/skill_search.hpp"

#include <string>

#include "memory/store.hpp"
#include "state/ctx.hpp"
#include "util/casemap.hpp"

namespace ai {

using util::json::Json;

bool skill_search_match(const memory::Skill& skill, std::string_view q) {
  if (q.empty()) return true;
  if (util::unicode_lower(skill.name).find(q) != std::string::npos) return true;
  return util::unicode_lower(skill.summary).find(q) != std::string::npos;
}

Json skill_search_entry(const memory::Skill& skill) {
  return Json{{"name", skill.name}, {"summary", skill.summary}, {"ts", skill.ts}};
}

Json skill_search(state::Ctx& ctx, const Json& params) {
  std::string query;
  if (params.is_object())
    if (auto q = params.find("query"); q != params.end() && q->is_string())
      query = util::unicode_lower(q->get_ref<const std::string&>());

  Json hits = Json::array();
  {
    auto skills = ctx.skills.lock();
    for (auto it = skills->rbegin(); it != skills->rend() && hits.size() < kSkillSearchLimit; ++it)
      if (skill_search_match(*it, query)) hits.push_back(skill_search_entry(*it));
  }
  const std::size_t count = hits.size();
  return Json{{"count", count}, {"skills", std::move(hits)}};
}

}  // namespace ai
