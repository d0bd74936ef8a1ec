#include "http_api/mcp.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "agent/approval.hpp"
#include "ai/tool_listing.hpp"
#include "config/config.hpp"
#include "http_api/auth.hpp"
#include "net/router.hpp"
#include "registry/dispatch.hpp"
#include "registry/tool_store.hpp"
#include "state/ctx.hpp"
#include "util/json.hpp"
#include "app/version.hpp"

namespace http_api {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::array<std::string_view, 3> kVersions = {"2024-11-05", "2025-03-26", "2025-06-18"};

// The member `key` of `v` when `v` is an object that has it.
const Json* member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

Json result_reply(const Json& id, Json result) {
  return Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

Json error_reply(const Json& id, int code, std::string_view message) {
  return Json{{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

Json id_of(const Json& message) {
  const Json* id = member(message, "id");
  return id ? *id : Json(nullptr);
}

Json call_result(std::string text, bool is_error) {
  return Json{{"content", Json::array({Json{{"text", std::move(text)}, {"type", "text"}}})}, {"isError", is_error}};
}

// The methods that need a live session.
bool needs_session(const Json& message) {
  const Json* m = member(message, "method");
  return m && m->is_string() && (*m == "ping" || *m == "tools/list" || *m == "tools/call");
}

// Whether a message would get a reply: a request with an id, or one of the methods answered
// even without ("id": null).
bool expects_reply(const Json& message) {
  if (needs_session(message)) return true;
  const Json* m = member(message, "method");
  if (m && m->is_string() && m->get_ref<const std::string&>().starts_with("notifications/")) return false;
  return member(message, "id") != nullptr && (m != nullptr || (!member(message, "result") && !member(message, "error")));
}

bool is_initialize(const Json& message) {
  const Json* m = member(message, "method");
  return m && *m == "initialize";
}

// The protocol version that a client states on every request after the handshake must be one
// that is served; without the header the client is taken to speak an older version.
std::optional<net::ServerResponse> refuse_version(const net::Headers& headers) {
  auto value = headers.get("mcp-protocol-version");
  if (!value || std::find(kVersions.begin(), kVersions.end(), *value) != kVersions.end()) return std::nullopt;
  return net::ServerResponse::json(
      error_reply(nullptr, -32600,
                  "Bad Request: Unsupported protocol version (supported versions: 2024-11-05, 2025-03-26, 2025-06-18)"),
      400);
}

// 0 when the session named by the request exists (and is now refreshed), else 400 or 404.
int check_session(state::Ctx& ctx, const net::Headers& headers) {
  auto table = ctx.mcp_sessions.lock();
  auto value = headers.text("mcp-session-id");
  if (!value) return 400;
  const auto now = Clock::now();
  std::erase_if(*table, [&](const auto& e) { return now - e.second >= kMcpSessionIdle; });
  auto it = table->find(std::string(*value));
  if (it == table->end()) return 404;
  it->second = now;
  return 0;
}

std::string open_session(state::Ctx& ctx) {
  std::string id = gen_mcp_session_id();
  auto table = ctx.mcp_sessions.lock();
  if (table->size() >= kMcpSessionCap) {
    auto oldest = std::min_element(table->begin(), table->end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    table->erase(oldest);
  }
  table->insert_or_assign(id, Clock::now());
  return id;
}

Json initialize_result(const Json& message) {
  std::string_view version = kMcpLatestVersion;
  if (const Json* params = member(message, "params")) {
    if (const Json* v = member(*params, "protocolVersion"); v && v->is_string()) {
      const auto& asked = v->get_ref<const std::string&>();
      if (std::find(kVersions.begin(), kVersions.end(), asked) != kVersions.end()) version = asked;
    }
  }
  return Json{{"capabilities", {{"tools", {{"listChanged", false}}}}},
              {"protocolVersion", version},
              {"serverInfo", {{"name", app::kName}, {"version", app::kVersion}}}};
}

// MCP clients refuse a whole listing when one input schema is not an object schema, and a tool's
// stored schema may lack its "type" or be no object at all (hand-written and user-code tools).
Json served_schema(const Json& stored) {
  if (stored.is_object()) {
    auto type = stored.find("type");
    if (type == stored.end()) {
      Json s = stored;
      s["type"] = "object";
      return s;
    }
    if (*type == "object") return stored;
  }
  return Json{{"additionalProperties", true}, {"properties", Json::object()}, {"type", "object"}};
}

// The tools a chat turn would be offered: enabled and not switched off in the settings.
Json mcp_list_tools(state::Ctx& ctx) {
  const config::Config cfg = ctx.config.get();
  Json tools = Json::array();
  auto list = ctx.tools.lock();
  for (const auto& t : *list) {
    if (!ai::is_offered(cfg, t)) continue;
    tools.push_back(
        Json{{"description", t.description}, {"inputSchema", served_schema(t.parameters)}, {"name", t.name}});
  }
  return Json{{"tools", std::move(tools)}};
}

Json call_tool(state::Ctx& ctx, const Json& id, const Json& message, std::stop_token stop) {
  std::string name;
  Json arguments = Json::object();
  if (const Json* params = member(message, "params")) {
    if (const Json* n = member(*params, "name"); n && n->is_string()) name = n->get<std::string>();
    if (const Json* a = member(*params, "arguments")) arguments = *a;
  }

  struct Found {
    std::string id;
    std::string policy_id;
    bool enabled;
  };
  std::optional<Found> found;
  {
    auto list = ctx.tools.lock();
    for (const auto& t : *list)
      if (t.name == name) {
        found = Found{t.id, agent::policy_id(t), t.enabled};
        break;
      }
  }
  if (!found) return error_reply(id, -32602, "tool not found");
  if (!found->enabled) return error_reply(id, -32000, "tool is paused");

  // The switches and the approval policy that hold for the model hold for MCP clients too.
  const config::Config cfg = ctx.config.get();
  if (!cfg.tool_gate(name)) return error_reply(id, -32000, "tool is switched off in settings");
  if (!agent::auto_pass(cfg.tool_approval, found->policy_id, arguments)) {
    auto approved = agent::request_approval(ctx, "mcp-client", name, arguments, std::nullopt, stop);
    if (!approved) return result_reply(id, call_result(approved.error(), true));
  }

  auto outcome = registry::invoke(ctx, found->id, std::move(arguments), "mcp-client", std::nullopt, stop);
  if (!outcome) return result_reply(id, call_result(outcome.error(), true));
  return result_reply(id, call_result(util::json::dump(*outcome), false));
}

}  // namespace

std::string gen_mcp_session_id() {
  static std::atomic<size_t> counter{0};
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const unsigned __int128 nanos = ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
  const auto pid = static_cast<uint32_t>(::getpid());
  const size_t n = counter.fetch_add(1);
  return fmt::format("mcp-{:x}-{:x}-{:x}", nanos, pid, n);
}

McpOutcome mcp_handle_one(state::Ctx& ctx, const net::Headers& headers, const Json& message, std::stop_token stop) {
  const Json* id_member = member(message, "id");
  const Json id = id_member ? *id_member : Json(nullptr);
  std::string method;
  if (const Json* m = member(message, "method"); m && m->is_string()) method = m->get<std::string>();

  if (method == "initialize") {
    if (!id_member) return {std::nullopt, 202, std::nullopt};
    Json result = initialize_result(message);
    std::string session = open_session(ctx);
    return {result_reply(id, std::move(result)), 200, std::move(session)};
  }
  if (method == "ping" || method == "tools/list" || method == "tools/call") {
    if (int status = check_session(ctx, headers); status != 0) return {std::nullopt, status, std::nullopt};
    if (method == "ping") return {result_reply(id, Json::object()), 200, std::nullopt};
    if (method == "tools/list") return {result_reply(id, mcp_list_tools(ctx)), 200, std::nullopt};
    return {call_tool(ctx, id, message, stop), 200, std::nullopt};
  }
  if (!id_member || method.starts_with("notifications/")) return {std::nullopt, 202, std::nullopt};
  // A client's answer to a request of a server: accepted, and nothing to answer (this server
  // sends no requests).
  if (method.empty() && (member(message, "result") || member(message, "error"))) return {std::nullopt, 202, std::nullopt};
  if (method.empty()) return {error_reply(id, -32600, "missing method"), 400, std::nullopt};
  return {error_reply(id, -32601, "method not found"), 200, std::nullopt};
}

net::ServerResponse mcp_endpoint(state::Ctx& ctx, const net::Headers& headers, const Json& body,
                                 std::stop_token stop, const McpBatchLimits& limits) {
  if (!is_initialize(body)) {
    if (auto refused = refuse_version(headers)) return std::move(*refused);
  }
  net::ServerResponse res;
  std::optional<std::string> session;
  if (body.is_array()) {
    // The session header belongs to the whole POST: a batch that needs it and names no live
    // session is refused as a whole before anything in it runs, as a single message would be.
    if (std::any_of(body.begin(), body.end(), needs_session)) {
      if (int status = check_session(ctx, headers); status != 0) return net::ServerResponse::empty(status);
    }
    Json replies = Json::array();
    const auto deadline = Clock::now() + limits.max_time;
    size_t index = 0;
    for (const Json& element : body) {
      // Past the bounds, elements are refused unrun; each that would be answered says why.
      std::optional<Json> refused;
      if (index++ >= limits.max_messages) {
        refused = error_reply(id_of(element), -32600,
                              fmt::format("batch too long: at most {} messages per request", limits.max_messages));
      } else if (index > 1 && Clock::now() >= deadline) {
        refused = error_reply(id_of(element), -32000,
                              fmt::format("batch time limit of {} reached: not run", duration_text(limits.max_time)));
      }
      if (refused) {
        if (expects_reply(element)) replies.push_back(std::move(*refused));
        continue;
      }
      McpOutcome one = mcp_handle_one(ctx, headers, element, stop);
      if (one.reply) replies.push_back(std::move(*one.reply));
      if (one.session_id) session = std::move(one.session_id);
    }
    res = replies.empty() ? net::ServerResponse::empty(202) : net::ServerResponse::json(replies, 200);
  } else {
    McpOutcome one = mcp_handle_one(ctx, headers, body, stop);
    res = one.reply ? net::ServerResponse::json(*one.reply, one.status) : net::ServerResponse::empty(one.status);
    session = std::move(one.session_id);
  }
  if (session) res.headers.set("Mcp-Session-Id", std::move(*session));
  return res;
}

net::ServerResponse mcp_post(state::Ctx& ctx, net::ServerRequest& req) {
  auto body = net::json_body(req);
  if (!body) {
    // Unreadable JSON is a JSON-RPC parse error; a wrong content type or size keeps the plain answer.
    if (body.error().status == 400) return net::ServerResponse::json(error_reply(nullptr, -32700, "Parse error"), 400);
    return std::move(body.error());
  }
  return mcp_endpoint(ctx, req.headers, *body, req.stop);
}

net::ServerResponse mcp_delete(state::Ctx& ctx, const net::Headers& headers) {
  if (auto refused = refuse_version(headers)) return std::move(*refused);
  auto value = headers.text("mcp-session-id");
  if (!value) return net::ServerResponse::empty(400);
  const bool removed = ctx.mcp_sessions.lock()->erase(std::string(*value)) > 0;
  return net::ServerResponse::empty(removed ? 200 : 404);
}

}  // namespace http_api
