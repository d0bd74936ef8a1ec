#include "mcp/client.hpp"

#include "net/http_types.hpp"
#include "net/status.hpp"
#include "state/ctx.hpp"
#include "util/utf8.hpp"
#include "version.hpp"

namespace mcp {

namespace {

constexpr std::string_view kInitialized = "notifications/initialized";
constexpr int kMaxPages = 100;

std::optional<std::string> text_header(const net::Response& head, std::string_view name) {
  auto v = head.header(name);
  if (!v || !net::is_text_value(*v)) return std::nullopt;
  return v;
}

std::string string_or(const Json& obj, std::string_view key, std::string fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

// Splits an SSE body into lines; "\r\n" counts as "\n", and a final line feed opens no new line.
std::vector<std::string_view> lines_of(std::string_view body) {
  std::vector<std::string_view> out;
  while (!body.empty()) {
    size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

Result<net::HttpClient> client() { return net::HttpClient::build({.timeout = std::chrono::seconds(10)}); }

std::string truncate(std::string_view text, size_t max) { return util::cut_bytes_ellipsis(text, max); }

Result<RpcResp> parse_body(std::string_view content_type, std::string_view body) {
  if (content_type.find("text/event-stream") != std::string_view::npos) {
    std::optional<std::string_view> candidate;
    for (std::string_view line : lines_of(body)) {
      if (!line.starts_with("data:")) continue;
      std::string_view data = util::trim(line.substr(5));
      if (data.find("\"result\"") != std::string_view::npos || data.find("\"error\"") != std::string_view::npos)
        candidate = data;
    }
    if (!candidate) return fail("SSE 响应中没有 JSON-RPC 结果: {}", body);
    auto r = util::json::from_text<RpcResp>(*candidate, util::json::kOutsideDepth);
    if (!r) return fail("解析 SSE 响应失败: {}", r.error());
    return r;
  }
  auto r = util::json::from_text<RpcResp>(body, util::json::kOutsideDepth);
  if (!r) return fail("解析响应失败: {}", r.error());
  return r;
}

Result<RpcReply> rpc(const net::HttpClient& client, std::string_view url, const std::optional<std::string>& session,
                     std::string_view method, Json params, std::stop_token stop) {
  Json body = {{"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", std::move(params)}};
  // A notification carries no id; every request carries the same one.
  if (method != kInitialized) body["id"] = 1;
  net::Request req{.method = "POST",
                   .url = std::string(url),
                   .headers = {{"Accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"}},
                   .body = util::json::dump(body)};
  if (session) req.headers.push_back({"Mcp-Session-Id", *session});

  // The head and the body come apart so that a failure can say which of them went wrong.
  std::optional<net::Response> head;
  std::string raw;
  auto sent = client.stream(
      req, [&](const net::Response& h) { head = h; return true; },
      [&](std::string_view chunk) { raw.append(chunk); return true; }, stop);
  if (!sent) {
    if (!head) return fail("请求 {} 失败: {}", url, sent.error());
    return fail("读取响应失败: {}", sent.error());
  }
  const net::Response& resp = head ? *head : *sent;
  std::optional<std::string> new_session = text_header(resp, "mcp-session-id");
  const std::string content_type = text_header(resp, "content-type").value_or("");
  const std::string text = util::lossy_utf8(raw);

  if (resp.status >= 400 && resp.status <= 599)
    return fail("HTTP {}: {}", net::status_line(resp.status), truncate(text, 200));
  if (method == kInitialized) return RpcReply{Json(nullptr), std::move(new_session)};

  auto answer = parse_body(content_type, text);
  if (!answer) return fail(std::move(answer.error()));
  if (answer->error) return fail("MCP 错误 {}: {}", method, answer->error->message.value_or(""));
  return RpcReply{answer->result ? std::move(*answer->result) : Json(nullptr), std::move(new_session)};
}

Result<Handshake> initialize(const net::HttpClient& client, std::string_view url, std::stop_token stop) {
  Json params = {{"capabilities", Json::object()},
                 {"clientInfo", {{"name", std::string(app::kName)}, {"version", std::string(app::kVersion)}}},
                 {"protocolVersion", std::string(kProtocolVersion)}};
  auto reply = rpc(client, url, std::nullopt, "initialize", std::move(params), stop);
  if (!reply) return fail(std::move(reply.error()));
  const Json& result = reply->result;
  Json info = result.is_object() && result.contains("serverInfo") ? result["serverInfo"] : Json(nullptr);
  Handshake hs{string_or(info, "name", "MCP Server"), string_or(info, "version", ""),
               string_or(result, "protocolVersion", ""), reply->session.value_or("")};
  // Its outcome does not matter: a server that ignores it still serves.
  (void)rpc(client, url, reply->session, kInitialized, Json::object(), stop);
  return hs;
}

Result<std::vector<McpTool>> list_tools(const net::HttpClient& client, const McpServer& server, std::stop_token stop) {
  std::vector<McpTool> tools;
  std::optional<std::string> cursor;
  for (int page = 0; page < kMaxPages; ++page) {
    Json params = Json::object();
    if (cursor) params["cursor"] = *cursor;
    auto reply = rpc(client, server.url, server.session, "tools/list", std::move(params), stop);
    if (!reply) return fail(std::move(reply.error()));
    const Json& result = reply->result;
    if (!result.is_object()) break;
    if (auto list = result.find("tools"); list != result.end() && list->is_array()) {
      for (const Json& t : *list) {
        if (!t.is_object() || !t.contains("name") || !t["name"].is_string()) continue;
        Json schema = t.contains("inputSchema") ? t["inputSchema"] : Json{{"type", "object"}, {"properties", Json::object()}};
        tools.push_back({t["name"].get<std::string>(), string_or(t, "description", ""), std::move(schema)});
      }
    }
    std::string next = string_or(result, "nextCursor", "");
    if (next.empty()) break;
    cursor = std::move(next);
  }
  return tools;
}

std::optional<McpServer> find(state::Ctx& ctx, std::string_view id) {
  auto list = ctx.mcp_servers.lock();
  for (const auto& s : *list)
    if (s.id == id) return s;
  return std::nullopt;
}

Result<Json> call_tool(const McpServer& server, std::string_view tool, Json arguments, std::stop_token stop) {
  auto c = client();
  if (!c) return fail(std::move(c.error()));
  auto reply = rpc(*c, server.url, server.session, "tools/call",
                   Json{{"arguments", std::move(arguments)}, {"name", std::string(tool)}}, stop);
  if (!reply) return fail(std::move(reply.error()));
  return std::move(reply->result);
}

}  // namespace mcp
