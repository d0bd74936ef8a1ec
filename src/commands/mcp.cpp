#include "commands/mcp.hpp"

#include <algorithm>
#include <set>

#include "audit/audit.hpp"
#include "mcp/client.hpp"
#include "mcp/discover.hpp"
#include "mcp/server_store.hpp"
#include "registry/registry.hpp"
#include "registry/tool_store.hpp"
#include "state/ctx.hpp"
#include "util/ids.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace commands {

namespace {

constexpr std::string_view kActor = "local-app";
constexpr std::string_view kNoServer = "MCP 服务器不存在";

bool is_tool_of(const registry::ToolDef& t, std::string_view server_id) {
  const auto* k = std::get_if<registry::kind::Mcp>(&t.kind);
  return k && k->server_id == server_id;
}

// Removes the tools imported from that server; true when any was.
bool drop_tools_of(state::Ctx& ctx, std::string_view server_id) {
  auto tools = ctx.tools.lock();
  return std::erase_if(*tools, [&](const registry::ToolDef& t) { return is_tool_of(t, server_id); }) > 0;
}

// Points the tools of the replaced records at the new one; true when any changed.
bool repoint_tools(state::Ctx& ctx, const std::set<std::string>& old_ids, const std::string& new_id) {
  bool changed = false;
  auto tools = ctx.tools.lock();
  for (auto& t : *tools) {
    auto* k = std::get_if<registry::kind::Mcp>(&t.kind);
    if (k && old_ids.contains(k->server_id)) {
      k->server_id = new_id;
      changed = true;
    }
  }
  return changed;
}

std::string normalize_url(std::string_view url) {
  url = util::trim(url);
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

// The schema an imported tool is registered with: the server's object as it is, anything else
// an open object.
Json import_schema(const Json& listed) {
  if (listed.is_object()) return listed;
  return Json{{"additionalProperties", true}, {"properties", Json::object()}, {"type", "object"}};
}

}  // namespace

Result<Json> mcp_connect(state::Ctx& ctx, std::string_view url_in, std::stop_token stop) {
  const std::string url = normalize_url(url_in);
  if (url.empty()) return fail("请填写 MCP 服务器 URL");
  auto client = mcp::client();
  if (!client) return fail(std::move(client.error()));
  auto hs = mcp::initialize(*client, url, stop);
  if (!hs) return fail(std::move(hs.error()));

  mcp::McpServer rec;
  rec.id = "mcp-" + util::uuid_simple();
  rec.name = std::move(hs->name);
  rec.url = url;
  rec.version = std::move(hs->version);
  rec.protocol = std::move(hs->protocol);
  rec.session = std::move(hs->session);
  rec.connected_at = util::now_ts();

  std::set<std::string> replaced;
  ctx.mcp_servers.edit([&](std::vector<mcp::McpServer>& list) {
    for (const auto& s : list)
      if (s.url == url) replaced.insert(s.id);
    std::erase_if(list, [&](const mcp::McpServer& s) { return s.url == url; });
    list.push_back(rec);
    return true;
  });
  // Tools imported from the replaced record would otherwise name a server that no longer exists.
  if (!replaced.empty() && repoint_tools(ctx, replaced, rec.id)) ctx.save_tools();
  audit::record(ctx, kActor, "mcp.connect", rec.name, Json{{"url", url}}, true);
  return Json{{"id", rec.id}, {"server", util::json::to_value(rec)}};
}

Result<Json> mcp_list(state::Ctx& ctx) {
  Json servers = Json::array();
  for (const auto& s : ctx.mcp_servers.get()) servers.push_back(util::json::to_value(s));
  return Json{{"servers", std::move(servers)}};
}

Result<Json> mcp_toggle(state::Ctx& ctx, std::string_view id, bool enabled) {
  std::string name;
  const bool found = ctx.mcp_servers.edit([&](std::vector<mcp::McpServer>& list) {
    auto it = std::find_if(list.begin(), list.end(), [&](const mcp::McpServer& s) { return s.id == id; });
    if (it == list.end()) return false;
    it->enabled = enabled;
    name = it->name;
    return true;
  });
  if (!found) return fail(std::string(kNoServer));
  audit::record(ctx, kActor, enabled ? "mcp.enable" : "mcp.disable", name, Json{{"enabled", enabled}}, true);
  return Json{{"enabled", enabled}, {"id", std::string(id)}};
}

Result<Json> mcp_remove(state::Ctx& ctx, std::string_view id, std::stop_token stop) {
  std::optional<mcp::McpServer> removed;
  ctx.mcp_servers.edit([&](std::vector<mcp::McpServer>& list) {
    for (auto it = list.begin(); it != list.end();) {
      if (it->id == id) {
        if (!removed) removed = *it;
        it = list.erase(it);
      } else {
        ++it;
      }
    }
    return removed.has_value();
  });
  if (!removed) return fail(std::string(kNoServer));
  drop_tools_of(ctx, id);
  ctx.save_tools();
  audit::record(ctx, kActor, "mcp.remove", id, Json::object(), true);
  // The server may drop what it keeps for the session; its answer changes nothing here.
  mcp::end_session(*removed, stop);
  return Json{{"removed", std::string(id)}};
}

Result<Json> mcp_import(state::Ctx& ctx, std::string_view id, std::stop_token stop,
                        std::chrono::milliseconds listing_limit) {
  auto server = ctx.mcp_servers.find(id);
  if (!server) return fail(std::string(kNoServer));
  auto client = mcp::client();
  if (!client) return fail(std::move(client.error()));
  auto tools = mcp::list_tools(*client, *server, stop,
                               [&](const std::string& session) { ctx.mcp_servers.store_session(server->id, session); },
                               listing_limit);
  if (!tools) return fail(std::move(tools.error()));

  // Tools that run only as tasks could never be called: they count as skipped.
  uint64_t skipped = 0;
  std::vector<registry::NewTool> batch;
  for (const auto& t : *tools) {
    if (t.task_only) {
      ++skipped;
      continue;
    }
    batch.push_back({t.name, fmt::format("{}（MCP · {}）", t.description, server->name), import_schema(t.input_schema),
                     registry::kind::Mcp{server->id, t.name}, "mcp"});
  }
  uint64_t imported = 0;
  for (const auto& r : registry::register_all(ctx, std::move(batch), false)) ++(r ? imported : skipped);
  // Removed (or replaced by a new connect) while the import ran: its tools could never run.
  if (!ctx.mcp_servers.find(server->id)) {
    if (drop_tools_of(ctx, server->id)) ctx.save_tools();
    return fail(std::string(kNoServer));
  }
  audit::record(ctx, kActor, "mcp.import", server->name, Json{{"imported", imported}, {"skipped", skipped}}, true);
  return Json{{"imported", imported}, {"skipped", skipped}, {"total", tools->size()}};
}

Result<Json> mcp_discover(state::Ctx&, std::string_view host, uint16_t start, uint16_t end, std::stop_token stop) {
  return mcp_discover(host, start, end, std::move(stop));
}

Result<Json> mcp_discover(std::string_view host, uint16_t start, uint16_t end, std::stop_token stop) {
  auto found = mcp::discover(host, start, end, stop);
  if (!found) return fail(std::move(found.error()));
  Json servers = Json::array();
  for (const auto& d : *found) servers.push_back(util::json::to_value(d));
  return Json{{"scanned", static_cast<uint64_t>(end - start + 1)}, {"servers", std::move(servers)}};
}

}  // namespace commands
