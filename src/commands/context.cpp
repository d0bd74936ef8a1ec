#include "commands/context.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/history.hpp"
#include "ai/bodies.hpp"
#include "ai/convert.hpp"
#include "commands/models.hpp"
#include "config/config.hpp"
#include "session/sync.hpp"
#include "state/ctx.hpp"
#include "util/utf8.hpp"

namespace commands {

namespace {

constexpr size_t kPreviewChars = 500;
constexpr size_t kParamChars = 120;

std::string without_marker(std::string s) {
  const std::string_view m = ai::kDynamicMarker;
  for (size_t at = s.find(m); at != std::string::npos; at = s.find(m, at)) s.erase(at, m.size());
  return s;
}

// Compact JSON; text that is not UTF-8 is replaced rather than failing.
std::string compact_json_text(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string preview_of(const ai::ChatMessage& m) {
  if (m.content.empty() && !m.tool_calls.empty()) {
    std::string out;
    for (const auto& call : m.tool_calls) {
      if (!out.empty()) out += '\n';
      out += fmt::format("⚙ {}({}){}", call.tool, util::cut_chars(compact_json_text(call.params), kParamChars),
                         call.ok ? "" : " ✗");
    }
    return without_marker(std::move(out));
  }
  return without_marker(std::string(util::cut_chars(m.content, kPreviewChars)));
}

Json max_context_json(state::Ctx& ctx) {
  auto n = active_max_context(ctx);
  return n ? Json(*n) : Json(nullptr);
}

}  // namespace

uint64_t estimate_context_tokens(state::Ctx& ctx, std::span<const ai::ChatMessage> messages) {
  const bool compat = ctx.config.lock()->compat_mode;
  uint64_t s = 0;
  for (const auto& m : messages) s += util::char_count(m.role) + util::char_count(m.content) + 8;
  uint64_t t = 0;
  if (!compat) {
    try {
      Json defs = Json::array();
      for (auto& d : ai::native_tool_defs(ctx)) defs.push_back(std::move(d));
      t = util::char_count(defs.dump());
    } catch (const Json::exception&) {
      t = 0;  // not writable as JSON (text that is not UTF-8): left out of the estimate
    }
  }
  return (s + t + 1) / 2;
}

Result<Json> context_metrics(state::Ctx& ctx, std::string_view session_id) {
  session::merge_from_disk(ctx, true);
  auto built = agent::build_context(ctx, session_id);
  if (!built) return fail(std::move(built.error()));
  return Json{{"est_tokens", estimate_context_tokens(ctx, built->messages)}, {"max_context", max_context_json(ctx)}};
}

Result<Json> context_preview(state::Ctx& ctx, std::string_view session_id) {
  session::merge_from_disk(ctx, true);
  auto built = agent::build_context(ctx, session_id);
  if (!built) return fail(std::move(built.error()));
  const auto& msgs = built->messages;
  const uint64_t est = estimate_context_tokens(ctx, msgs);

  Json entries = Json::array();
  for (size_t i = 0; i < msgs.size(); ++i) {
    entries.push_back(
        {{"index", i}, {"role", msgs[i].role}, {"content", without_marker(msgs[i].content)}, {"preview", preview_of(msgs[i])}});
  }
  Json tools = Json::array();
  if (built->tools.is_array()) {
    for (const auto& t : built->tools) {
      if (!t.is_object() || !t.contains("name") || !t["name"].is_string()) continue;
      const auto d = t.find("description");
      tools.push_back({{"name", t["name"]}, {"description", d != t.end() && d->is_string() ? *d : Json("")}});
    }
  }
  std::string approval = ctx.config.lock()->tool_approval;
  return Json{{"approval_mode", std::move(approval)},
              {"est_tokens", est},
              {"max_context", max_context_json(ctx)},
              {"messages", std::move(entries)},
              {"system", msgs.empty() ? std::string() : without_marker(msgs.front().content)},
              {"tools", std::move(tools)}};
}

}  // namespace commands
