#include "http_api/debug.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/records.hpp"
#include "ai/settings_store.hpp"
#include "ai/system_prompt.hpp"
#include "app/version.hpp"
#include "audit/audit.hpp"
#include "commands/system_seams.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "goal/goal.hpp"
#include "goal/store.hpp"
#include "http_api/tools.hpp"
#include "mcp/server_store.hpp"
#include "memory/store.hpp"
#include "registry/tool_store.hpp"
#include "registry/tooldef.hpp"
#include "session/session.hpp"
#include "session/sync.hpp"
#include "relay/tunnel.hpp"
#include "state/ctx.hpp"
#include "util/record.hpp"
#include "util/utf8.hpp"

namespace http_api {

using Json = nlohmann::json;
using net::ServerResponse;

namespace {

// "sk-abc1…(51)": the first six characters and the length; "***" for keys under seven.
std::string api_key_hint(std::string_view key) {
  const size_t n = util::char_count(key);
  if (n < 7) return "***";
  return std::string(util::cut_chars(key, 6)) + "…(" + std::to_string(n) + ")";
}

Json usage_entry(const std::string& session, const state::CacheStats& s) {
  const double hit = s.prompt_tokens == 0 ? 0.0 : static_cast<double>(s.cache_read) / static_cast<double>(s.prompt_tokens);
  return Json{{"cache_read", s.cache_read},       {"cache_write", s.cache_write}, {"completion_tokens", s.completion_tokens},
              {"hit_rate", hit},                  {"known", s.known != 0},        {"prompt_tokens", s.prompt_tokens},
              {"requests", s.requests},           {"session", session}};
}

// Present with a value that is valid text, whatever it says (an empty value counts).
bool guardian_enabled() {
  const char* v = std::getenv("QAV_GUARDIAN");
  return v && util::is_valid_utf8(v);
}

Json session_fields(const session::Session& s) {
  return Json{{"created", s.created}, {"id", s.id}, {"title", s.title}, {"updated", s.updated}};
}

}  // namespace

// ---- inspection -------------------------------------------------------------------------------

ServerResponse debug_state(state::Ctx& ctx) {
  auto [providers, effort] = ctx.ai_config.with(
      [](const ai::AiConfig& c) { return std::pair(c.providers, c.reasoning_effort); });
  std::vector<registry::ToolDef> tools = ctx.tools.get();
  std::vector<mcp::McpServer> servers = ctx.mcp_servers.get();
  auto [active, session_count, message_count] = ctx.sessions.with([](const session::SessionStore& st) {
    size_t messages = 0;
    for (const auto& s : st.sessions) messages += s.messages.size();
    return std::tuple(st.active, st.sessions.size(), messages);
  });
  const size_t memories = ctx.memories.lock()->size();
  const size_t skills = ctx.skills.lock()->size();
  config::Config cfg = ctx.config.get();
  auto usage = ctx.usage_stats.get();

  Json provider = nullptr;
  for (const auto& p : providers) {
    if (!p.active) continue;
    provider = Json{{"api_key_hint", api_key_hint(p.api_key)},
                    {"base_url", p.base_url},
                    {"model", p.model},
                    {"name", p.name},
                    {"protocol", p.protocol}};
    break;
  }
  Json names = Json::array();
  for (const auto& t : tools) names.push_back(t.name);
  Json server_list = Json::array();
  for (const auto& s : servers)
    server_list.push_back(Json{{"enabled", s.enabled}, {"id", s.id},   {"name", s.name},
                               {"protocol", s.protocol}, {"url", s.url}, {"version", s.version}});
  Json stats = Json::array();
  for (const auto& [key, s] : usage) stats.push_back(usage_entry(key, s));

  return ServerResponse::json(Json{
      {"cache_stats", std::move(stats)},
      {"data_dir", util::lossy_utf8(ctx.data_dir.string())},
      {"guardian_enabled", guardian_enabled()},
      {"mcp", Json{{"count", servers.size()}, {"servers", std::move(server_list)}}},
      {"memories", memories},
      {"pid", static_cast<uint64_t>(::getpid())},
      {"provider", std::move(provider)},
      {"reasoning_effort", effort},
      {"remote", Json{{"access_password_enabled", cfg.password_enabled}, {"port", cfg.port}}},
      {"sessions", Json{{"active", active}, {"count", session_count}, {"messages", message_count}}},
      {"skills", skills},
      {"tools", Json{{"count", tools.size()}, {"names", std::move(names)}}},
      {"version", app::kVersion},
  });
}

ServerResponse debug_sessions(state::Ctx& ctx) {
  // The worker and the terminal write the same file.
  session::merge_from_disk(ctx, true);
  auto [active, sessions] = ctx.sessions.with([](const session::SessionStore& st) {
    std::vector<Json> out;
    out.reserve(st.sessions.size());
    // Only the summaries are copied out, not every history.
    for (const auto& s : st.sessions) {
      Json j = session_fields(s);
      j["messages"] = s.messages.size();
      j["preview"] = s.preview();
      out.push_back(std::move(j));
    }
    return std::pair(st.active, std::move(out));
  });
  return ServerResponse::json(Json{{"active", std::move(active)}, {"sessions", std::move(sessions)}});
}

ServerResponse debug_session_detail(state::Ctx& ctx, const net::ServerRequest& req) {
  const std::string id(req.param("id"));
  session::merge_from_disk(ctx, true);
  std::optional<session::Session> found = ctx.sessions.with([&](const session::SessionStore& st) {
    for (const auto& s : st.sessions)
      if (s.id == id) return std::optional<session::Session>(s);
    return std::optional<session::Session>();
  });
  if (!found) return ServerResponse::json(util::json::Obj{{"error", "session not found"}}, 404);
  Json detail = session_fields(*found);
  Json messages = Json::array();
  for (const auto& m : found->messages) messages.push_back(util::json::to_value(m));
  detail["messages"] = std::move(messages);
  return ServerResponse::json(detail);
}

ServerResponse debug_goals(state::Ctx& ctx) {
  goal::refresh_from_disk(ctx.goal_store);
  auto goals = ctx.goals.get();
  auto todos = ctx.todos.get();
  Json g = Json::array(), t = Json::array();
  for (const auto& x : goals) g.push_back(util::json::to_value(x));
  for (const auto& x : todos) t.push_back(util::json::to_value(x));
  return ServerResponse::json(util::json::Obj{{"goals", std::move(g)}, {"todos", std::move(t)}});
}

ServerResponse debug_mcp(state::Ctx& ctx) {
  std::vector<mcp::McpServer> servers = ctx.mcp_servers.get();
  std::vector<registry::ToolDef> tools = ctx.tools.get();
  Json out = Json::array();
  for (const auto& s : servers) {
    Json names = Json::array();
    for (const auto& t : tools)
      if (const auto* m = std::get_if<registry::kind::Mcp>(&t.kind); m && m->server_id == s.id) names.push_back(m->tool);
    out.push_back(Json{{"connected_at", s.connected_at},
                       {"enabled", s.enabled},
                       {"id", s.id},
                       {"name", s.name},
                       {"protocol", s.protocol},
                       {"tools", std::move(names)},
                       {"url", s.url},
                       {"version", s.version}});
  }
  return ServerResponse::json(util::json::Obj{{"servers", std::move(out)}});
}

ServerResponse debug_system_prompt(state::Ctx& ctx, const std::map<std::string, std::string>& query) {
  auto it = query.find("session_id");
  const std::string id(util::trim(it == query.end() ? std::string_view() : std::string_view(it->second)));
  // Always the text-protocol form, whatever the configured mode.
  std::string prompt = ai::system_prompt_mode(ctx, id.empty() ? std::nullopt : std::optional<std::string>(id), false);
  return ServerResponse::json(util::json::Obj{{"system_prompt", std::move(prompt)}});
}

// ---- control ----------------------------------------------------------------------------------

ServerResponse debug_interrupt(state::Ctx& ctx, const net::ServerRequest& req) {
  std::string id;
  if (req.json && req.json->is_object())
    if (auto it = req.json->find("session_id"); it != req.json->end() && it->is_string()) id = it->get<std::string>();
  // Not trimmed: a blank id is used as sent.
  if (id.empty()) return ServerResponse::json(util::json::Obj{{"error", "lose session_id"}}, 400);
  return ServerResponse::json(engine::interrupt(ctx, std::move(id)));
}

namespace {

// A whole number that fits 64 bits unsigned: not negative, no fraction or exponent, not a string.
std::optional<uint64_t> non_negative(const Json& v) {
  if (!v.is_number_unsigned()) return std::nullopt;
  return v.get<uint64_t>();
}

// Rule A splits array elements again; rule B (split_again false) keeps each element whole.
std::optional<std::vector<std::string>> list_setting(const Json& v, bool split_again) {
  std::vector<std::string> pieces;
  if (v.is_string()) {
    pieces = util::split_list_text(v.get_ref<const std::string&>());
  } else if (v.is_array()) {
    for (const auto& e : v)
      if (e.is_string()) pieces.push_back(e.get<std::string>());
  }
  std::vector<std::string> out;
  for (const auto& p : pieces) {
    if (split_again) {
      for (const auto& q : util::split_list_text(p))
        if (auto t = util::trim(q); !t.empty()) out.emplace_back(t);
    } else if (auto t = util::trim(p); !t.empty()) {
      out.emplace_back(t);
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

struct ConfigReply {
  uint32_t tool_loop_max = 0;
  uint32_t word_repeat_max = 0;
  std::vector<std::string> changed;
};

// Applies the settings members to `c` in their fixed order; notes the ones whose value changed.
void apply_settings(config::Config& c, const Json& body, std::vector<std::string>& changed) {
  auto member = [&](const char* name) -> const Json* {
    if (!body.is_object()) return nullptr;
    auto it = body.find(name);
    return it == body.end() ? nullptr : &*it;
  };
  auto set = [&](const char* name, auto& field, auto value) {
    if (field != value) {
      field = std::move(value);
      changed.emplace_back(name);
    }
  };
  auto flag = [&](const char* name, bool& field) {
    if (const Json* v = member(name); v && v->is_boolean()) set(name, field, v->get<bool>());
  };
  auto number = [&](const char* name, uint32_t& field, uint64_t limit) {
    if (const Json* v = member(name))
      if (auto n = non_negative(*v)) set(name, field, static_cast<uint32_t>(std::min(*n, limit)));
  };
  auto list = [&](const char* name, std::optional<std::vector<std::string>>& field, bool split_again) {
    if (const Json* v = member(name)) set(name, field, list_setting(*v, split_again));
  };

  flag("compat_mode", c.compat_mode);
  number("word_repeat_max", c.word_repeat_max, 10000);
  number("tool_loop_max", c.tool_loop_max, 10000);
  number("chat_rpm_max", c.chat_rpm_max, 100000);
  number("relay_kbps_per_user", c.relay_kbps_per_user, 1000000);
  number("relay_max_text_chars", c.relay_max_text_chars, 10000000);
  if (const Json* v = member("tool_approval"); v && v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    if (s == "allow_all" || s == "auto" || s == "ask") set("tool_approval", c.tool_approval, s);
  }
  if (const Json* v = member("cloud_relay_url"); v && v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    // Kept as sent; only a blank text clears it.
    set("cloud_relay_url", c.cloud_relay_url, util::trim(s).empty() ? std::nullopt : std::optional<std::string>(s));
  }
  list("stun_servers", c.stun_servers, true);
  flag("moderation_enabled", c.moderation_enabled);
  list("blocked_words", c.blocked_words, true);
  number("max_active_per_ip", c.max_active_per_ip, 1000);
  list("ip_blocklist", c.ip_blocklist, false);
  flag("channel_guard", c.channel_guard);
}

}  // namespace

ServerResponse debug_config(state::Ctx& ctx, const net::ServerRequest& req) {
  static const Json kNoBody = Json::object();
  const Json& body = req.json ? *req.json : kNoBody;
  // The same checks as the command that owns the setting; a refused value saves nothing.
  if (body.is_object()) {
    if (auto it = body.find("cloud_relay_url"); it != body.end() && it->is_string()) {
      if (auto why = relay::base_refusal(relay::trim_base(it->get_ref<const std::string&>()))) {
        return ServerResponse::json(util::json::Obj{{"error", *why}}, 400);
      }
    }
  }
  ConfigReply reply;
  // Checked and saved as one step: lists that would take "config.json" past what the program
  // reads back change nothing.
  auto saved = ctx.change_config([&](config::Config& c) {
    reply.changed.clear();
    apply_settings(c, body, reply.changed);
    reply.tool_loop_max = c.tool_loop_max;
    reply.word_repeat_max = c.word_repeat_max;
  });
  if (!saved) return ServerResponse::json(util::json::Obj{{"error", saved.error()}}, 413);
  if (body.is_object()) {
    if (auto it = body.find("active_provider"); it != body.end() && it->is_string()) {
      const auto& wanted = it->get_ref<const std::string&>();
      bool switched = false;
      // Saved (and the worker told) whether or not an id matched; a switch the file cannot take
      // is refused as the settings above are.
      auto saved_ai = ctx.change_ai_config([&](ai::AiConfig& a) {
        bool known = false;
        for (const auto& p : a.providers) known = known || p.id == wanted;
        if (!known) return;
        for (auto& p : a.providers) {
          switched = switched || p.active != (p.id == wanted);
          p.active = p.id == wanted;
        }
      });
      if (!saved_ai) {
        audit::record(ctx, caller_actor(req), "debug.config", "config", Json{{"changed", reply.changed}}, true);
        return ServerResponse::json(util::json::Obj{{"error", saved_ai.error()}}, 413);
      }
      if (switched) reply.changed.emplace_back("active_provider");
    }
    if (auto it = body.find("chat_rate_reset"); it != body.end() && it->is_boolean() && it->get<bool>()) {
      ctx.chat_rate_windows.lock()->clear();
      reply.changed.emplace_back("chat_rate_reset");
    }
  }
  // These switches guard approvals, moderation and the relay channel: a change is on record.
  audit::record(ctx, caller_actor(req), "debug.config", "config", Json{{"changed", reply.changed}}, true);
  return ServerResponse::json(util::json::Obj{{"tool_loop_max", reply.tool_loop_max}, {"word_repeat_max", reply.word_repeat_max}});
}

ServerResponse debug_quit(state::Ctx& ctx, const QuitApp& quit) {
  if (!quit) return ServerResponse::json(util::json::Obj{{"error", "not implemented"}}, 501);
  audit::record(ctx, "remote", "app.quit", "QAV", Json{{"via", "debug_api"}}, true);
  commands::seams::guardian_expect_exit(ctx);
  quit();
  return ServerResponse::json(util::json::Obj{{"quitting", true}});
}

}  // namespace http_api
