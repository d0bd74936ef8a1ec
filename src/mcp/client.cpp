#include "mcp/client.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <expected>

#include "net/http_types.hpp"
#include "net/status.hpp"
#include "util/utf8.hpp"
#include "app/version.hpp"

namespace mcp {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kInitialized = "notifications/initialized";
// Enough of an error answer for its message and for telling a lost session.
constexpr size_t kErrorBodyBytes = 64 * 1024;
// Ending a session is a courtesy to the server; a removal does not wait long for it.
constexpr auto kEndSessionLimit = 3s;

// Request ids: two requests in flight never share one, and since a stored session outlives the
// process, each process starts its count at a random point, so that the next process on the same
// session does not repeat the ids of the last one. The start stays below 2^52 and the ids within
// 2^53, which servers that read JSON numbers as doubles keep exactly.
uint64_t random_start() {
  uint64_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    r = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<uint64_t>(::getpid()) << 32);
  }
  return (r & ((uint64_t{1} << 52) - 1)) + 1;
}
std::atomic<uint64_t> g_next_id{random_start()};

// Why an exchange failed: the message, and for an error status the status and the body read.
struct Failure {
  std::string message;
  int status = 0;
  std::string body;
};
using Exchange = std::expected<RpcReply, Failure>;

std::unexpected<Failure> failure(std::string message) { return std::unexpected(Failure{std::move(message), 0, {}}); }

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

bool is_sse(std::string_view content_type) { return content_type.find("text/event-stream") != std::string_view::npos; }

// The first JSON-RPC answer among the lines of an event stream from `offset` on; `offset` moves
// past the lines looked at. "\r\n" counts as "\n"; a last line without "\n" counts only when
// `final`. A "data:" line is looked into when it holds the key "result" or "error"; a message
// with a method (a notification or a request of the server) is passed over.
std::optional<Result<RpcResp>> scan_events(std::string_view body, size_t& offset, bool final) {
  while (offset < body.size()) {
    const size_t nl = body.find('\n', offset);
    if (nl == std::string_view::npos && !final) break;
    std::string_view line = body.substr(offset, nl == std::string_view::npos ? std::string_view::npos : nl - offset);
    offset = nl == std::string_view::npos ? body.size() : nl + 1;
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("data:")) continue;
    const std::string text = util::lossy_utf8(line.substr(5));
    const std::string_view data = util::trim(text);
    if (data.find("\"result\"") == std::string_view::npos && data.find("\"error\"") == std::string_view::npos) continue;
    auto doc = util::json::parse_doc(data);
    if (!doc) return fail("解析 SSE 响应失败: {}", doc.error());
    if (doc->value.is_object() && doc->value.contains("method")) continue;
    auto answer = util::json::read_doc<RpcResp>(*doc);
    if (!answer) return fail("解析 SSE 响应失败: {}", answer.error().message);
    return std::move(*answer);
  }
  return std::nullopt;
}

Result<RpcResp> parse_json(std::string_view body) {
  auto r = util::json::from_text<RpcResp>(body, util::json::kOutsideDepth);
  if (!r) return fail("解析响应失败: {}", r.error());
  return r;
}

// Collects an answer as it arrives and says when enough was read: at the cap, at the first
// answer of an event stream, at once for a notification's answer.
class AnswerReader {
 public:
  explicit AnswerReader(bool notification) : notification_(notification) {}

  void head(const net::Response& h) {
    status_ = h.status;
    sse_ = is_sse(text_header(h, "content-type").value_or(""));
    cap_ = failed() ? kErrorBodyBytes : kMaxAnswerBytes;
  }

  bool chunk(std::string_view data) {
    if (notification_ && !failed()) return false;
    const size_t room = cap_ - raw_.size();
    raw_.append(data.substr(0, std::min(room, data.size())));
    if (sse_ && !failed()) {
      event_ = scan_events(raw_, offset_, false);
      if (event_) return false;
    }
    if (data.size() > room) {
      over_ = !failed();
      return false;
    }
    return true;
  }

  bool failed() const { return status_ >= 400 && status_ <= 599; }
  bool over() const { return over_; }
  std::string text() const { return util::lossy_utf8(raw_); }

  Result<RpcResp> answer() {
    if (!sse_) return parse_json(text());
    if (event_) return std::move(*event_);
    if (auto last = scan_events(raw_, offset_, true)) return std::move(*last);
    return fail("SSE 响应中没有 JSON-RPC 结果: {}", text());
  }

 private:
  bool notification_;
  int status_ = 0;
  bool sse_ = false;
  size_t cap_ = kMaxAnswerBytes;
  std::string raw_;
  size_t offset_ = 0;  // raw_ is split into lines up to here
  std::optional<Result<RpcResp>> event_;
  bool over_ = false;
};

// The earlier of the client's own limit, counted from now, and `deadline`.
util::Deadline limit_of(const net::HttpClient& client, util::Deadline deadline) {
  const auto own = client.options().timeout;
  if (own.count() <= 0) return deadline;
  const util::Deadline from_now(own);
  return from_now.when() < deadline.when() ? from_now : deadline;
}

Exchange exchange(const net::HttpClient& client, std::string_view url, const std::optional<std::string>& session,
                  std::string_view method, const Json& params, std::stop_token stop, util::Deadline deadline) {
  const bool notification = method == kInitialized;
  const util::Deadline until = limit_of(client, deadline);
  Json body = {{"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", params}};
  uint64_t id = 0;
  if (!notification) {
    id = g_next_id.fetch_add(1);
    body["id"] = id;
  }

  // The transfer gets what is left of the limit, so that reading and parsing share it.
  net::ClientOptions options = client.options();
  if (!until.is_never()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until.remaining());
    if (left <= 0ms) return failure(fmt::format("请求 {} 失败: operation timed out", url));
    options.timeout = left;
  }
  auto timed = net::HttpClient::build(options);
  if (!timed) return failure(std::move(timed.error()));

  net::Request req{.method = "POST",
                   .url = std::string(url),
                   .headers = {{"Accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"}},
                   .body = util::json::dump(body)};
  if (session) req.headers.push_back({"Mcp-Session-Id", *session});

  // The head and the body come apart so that a failure can say which of them went wrong.
  AnswerReader reader(notification);
  std::optional<net::Response> head;
  auto sent = timed->stream(
      req,
      [&](const net::Response& h) {
        head = h;
        reader.head(h);
        return true;
      },
      [&](std::string_view chunk) { return reader.chunk(chunk); }, stop);
  if (!sent) {
    if (!head) return failure(fmt::format("请求 {} 失败: {}", url, sent.error()));
    return failure(fmt::format("读取响应失败: {}", sent.error()));
  }
  const net::Response& resp = head ? *head : *sent;
  std::optional<std::string> new_session = text_header(resp, "mcp-session-id");

  if (reader.failed()) {
    std::string text = reader.text();
    std::string message = fmt::format("HTTP {}: {}", net::status_line(resp.status), truncate(text, 200));
    return std::unexpected(Failure{std::move(message), resp.status, std::move(text)});
  }
  if (reader.over()) return failure(fmt::format("读取响应失败: 应答超过 {} MiB 的上限", kMaxAnswerBytes >> 20));
  if (notification) return RpcReply{Json(nullptr), std::move(new_session)};

  auto answer = reader.answer();
  if (until.expired()) return failure("读取响应失败: operation timed out");
  if (!answer) return failure(std::move(answer.error()));
  // Only null stands for "unknown" (a server that could not read the request); any other id
  // names another request, whose answer this is not.
  if (answer->id && *answer->id != Json(id))
    return failure(fmt::format("MCP 应答的 id 与请求不符（请求 {}，应答 {}）", id, truncate(util::json::dump(*answer->id), 100)));
  if (answer->error) return failure(fmt::format("MCP 错误 {}: {}", method, answer->error->message.value_or("")));
  return RpcReply{answer->result ? std::move(*answer->result) : Json(nullptr), std::move(new_session)};
}

// The server no longer knows the session that was sent (it restarted, or let the session expire).
bool lost_session(const Failure& f, const std::string& session) {
  if (f.status == 404) return !session.empty();
  return f.status == 400 && util::ascii_lower(f.body).find("session") != std::string::npos;
}

// Requests on a configured server's stored session. When the server lost the session, the first
// such failure renews it (a handshake through `handshake_client`) and repeats that request once.
class SessionRequests {
 public:
  SessionRequests(const McpServer& server, const net::HttpClient& handshake_client, const SessionRenewed& renewed,
                  std::stop_token stop)
      : url_(server.url), session_(server.session), handshake_client_(handshake_client), renewed_(renewed),
        stop_(std::move(stop)) {}

  Exchange send(const net::HttpClient& client, std::string_view method, const Json& params,
                util::Deadline deadline = util::Deadline::never()) {
    auto reply = exchange(client, url_, session_, method, params, stop_, deadline);
    if (reply || renewed_once_ || !lost_session(reply.error(), session_)) return reply;
    renewed_once_ = true;
    auto hs = initialize(handshake_client_, url_, stop_, deadline);
    if (!hs) return failure(std::move(hs.error()));
    session_ = std::move(hs->session);
    if (renewed_) renewed_(session_);
    return exchange(client, url_, session_, method, params, stop_, deadline);
  }

 private:
  std::string url_;
  std::string session_;
  const net::HttpClient& handshake_client_;
  const SessionRenewed& renewed_;
  std::stop_token stop_;
  bool renewed_once_ = false;
};

}  // namespace

Result<net::HttpClient> client() { return net::HttpClient::build({.timeout = kRequestLimit}); }

std::string truncate(std::string_view text, size_t max) { return util::cut_bytes_ellipsis(text, max); }

Result<RpcResp> parse_body(std::string_view content_type, std::string_view body) {
  if (!is_sse(content_type)) return parse_json(body);
  size_t offset = 0;
  if (auto answer = scan_events(body, offset, true)) return std::move(*answer);
  return fail("SSE 响应中没有 JSON-RPC 结果: {}", body);
}

Result<RpcReply> rpc(const net::HttpClient& client, std::string_view url, const std::optional<std::string>& session,
                     std::string_view method, Json params, std::stop_token stop, util::Deadline deadline) {
  auto reply = exchange(client, url, session, method, params, stop, deadline);
  if (!reply) return fail(std::move(reply.error().message));
  return std::move(*reply);
}

Result<Handshake> initialize(const net::HttpClient& client, std::string_view url, std::stop_token stop,
                             util::Deadline deadline) {
  Json params = {{"capabilities", Json::object()},
                 {"clientInfo", {{"name", std::string(app::kName)}, {"version", std::string(app::kVersion)}}},
                 {"protocolVersion", std::string(kProtocolVersion)}};
  auto reply = rpc(client, url, std::nullopt, "initialize", std::move(params), stop, deadline);
  if (!reply) return fail(std::move(reply.error()));
  const Json& result = reply->result;
  Json info = result.is_object() && result.contains("serverInfo") ? result["serverInfo"] : Json(nullptr);
  Handshake hs{string_or(info, "name", "MCP Server"), string_or(info, "version", ""),
               string_or(result, "protocolVersion", ""), reply->session.value_or("")};
  // Its outcome does not matter: a server that ignores it still serves.
  (void)rpc(client, url, reply->session, kInitialized, Json::object(), stop, deadline);
  return hs;
}

Result<std::vector<McpTool>> list_tools(const net::HttpClient& client, const McpServer& server, std::stop_token stop,
                                        const SessionRenewed& renewed, std::chrono::milliseconds limit) {
  // One deadline for every page: a server that pages slowly without end cannot hold a listing.
  const util::Deadline deadline(limit);
  SessionRequests requests(server, client, renewed, stop);
  std::vector<McpTool> tools;
  std::optional<std::string> cursor;
  for (int page = 0; page < kMaxPages && tools.size() < kMaxTools; ++page) {
    Json params = Json::object();
    if (cursor) params["cursor"] = *cursor;
    auto reply = requests.send(client, "tools/list", params, deadline);
    if (!reply) return fail(std::move(reply.error().message));
    const Json& result = reply->result;
    if (!result.is_object()) break;
    if (auto list = result.find("tools"); list != result.end() && list->is_array()) {
      for (const Json& t : *list) {
        if (tools.size() >= kMaxTools) break;
        if (!t.is_object() || !t.contains("name") || !t["name"].is_string()) continue;
        Json schema = t.contains("inputSchema") ? t["inputSchema"] : Json{{"type", "object"}, {"properties", Json::object()}};
        McpTool tool{t["name"].get<std::string>(), string_or(t, "description", ""), std::move(schema)};
        if (auto ex = t.find("execution"); ex != t.end()) tool.task_only = string_or(*ex, "taskSupport", "") == "required";
        tools.push_back(std::move(tool));
      }
    }
    std::string next = string_or(result, "nextCursor", "");
    if (next.empty()) break;
    cursor = std::move(next);
  }
  return tools;
}

Result<Json> call_tool(const McpServer& server, std::string_view tool, Json arguments, std::chrono::seconds limit,
                       std::stop_token stop, const SessionRenewed& renewed) {
  auto call_client = net::HttpClient::build({.timeout = limit});
  if (!call_client) return fail(std::move(call_client.error()));
  auto handshake_client = client();
  if (!handshake_client) return fail(std::move(handshake_client.error()));
  const Json params{{"arguments", std::move(arguments)}, {"name", std::string(tool)}};
  SessionRequests requests(server, *handshake_client, renewed, stop);
  auto reply = requests.send(*call_client, "tools/call", params);
  if (!reply) return fail(std::move(reply.error().message));
  return std::move(reply->result);
}

void end_session(const McpServer& server, std::stop_token stop) {
  if (server.session.empty() || server.url.empty()) return;
  auto c = net::HttpClient::build({.timeout = kEndSessionLimit});
  if (!c) return;
  const net::Request req{.method = "DELETE", .url = server.url, .headers = {{"Mcp-Session-Id", server.session}}, .body = {}};
  (void)c->stream(req, {}, [](std::string_view) { return false; }, stop);
}

}  // namespace mcp
