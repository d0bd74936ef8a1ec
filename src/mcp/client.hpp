#pragma once
// The client side of MCP over HTTP: each message is one POST of a JSON-RPC 2.0 request, answered
// with a JSON body or with server-sent events. Any thread may call any of these at once, also on
// one server session: every request carries an id of its own, and an answer that names another
// id is refused. The network calls block their caller and end early when its stop_token fires.
//
// Limits: an answer is read to at most kMaxAnswerBytes after decompression, an event stream only
// up to its first JSON-RPC answer, and a request's time limit covers sending, reading and
// parsing its answer. A whole tool listing has one deadline and keeps at most kMaxTools tools.
//
// The only session state is the id stored in the server record. A call on a configured server
// whose session the server lost (404 to a stored session, or a 400 that names the session)
// initialises once more, hands the new session to the caller to store, and repeats the call once.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/server_record.hpp"
#include "net/http_client.hpp"
#include "util/result.hpp"
#include "util/task.hpp"

namespace mcp {

using util::json::Json;

// The protocol version this client asks for.
inline constexpr std::string_view kProtocolVersion = "2025-03-26";
// The time limit of the handshake and of each request of client().
inline constexpr std::chrono::seconds kRequestLimit{10};
// One deadline for all the pages of a tool listing.
inline constexpr std::chrono::seconds kListingLimit{10};
inline constexpr int kMaxPages = 100;
inline constexpr size_t kMaxTools = 10000;
// The most of one answer that is read, counted after decompression.
inline constexpr size_t kMaxAnswerBytes = size_t{16} << 20;

// The error member of a JSON-RPC answer; code and data are not looked at.
struct RpcErr {
  std::optional<std::string> message;
};

// A JSON-RPC answer as this client reads it: a null member counts as absent, other members
// ("jsonrpc") are ignored.
struct RpcResp {
  std::optional<Json> id;
  std::optional<Json> result;
  std::optional<RpcErr> error;
};

// One tool as a server lists it.
struct McpTool {
  std::string name;
  std::string description;
  Json input_schema;
  // The server runs it only as a task ("execution": {"taskSupport": "required"}), which this
  // client does not speak.
  bool task_only = false;
};

// A successful exchange: the "result" (null when absent) and the session id the answer carried.
struct RpcReply {
  Json result;
  std::optional<std::string> session;
};

// What the handshake reports.
struct Handshake {
  std::string name;
  std::string version;
  std::string protocol;
  std::string session;  // empty when the server gave none
};

// Hears the session that replaced a lost one, so that the caller can store it.
using SessionRenewed = std::function<void(const std::string& session)>;

// A new HTTP client with a limit of kRequestLimit on each whole request.
Result<net::HttpClient> client();

// One POST of `method` to exactly `url`. A given session goes out as "Mcp-Session-Id" (also when
// empty); "notifications/initialized" is sent as a notification and its answer is not read. The
// call ends at the client's time limit or at `deadline`, whichever comes first.
Result<RpcReply> rpc(const net::HttpClient& client, std::string_view url, const std::optional<std::string>& session,
                     std::string_view method, Json params, std::stop_token stop = {},
                     util::Deadline deadline = util::Deadline::never());

// Reads a whole answer body: server-sent events when the content type says so (the first "data:"
// line that holds a JSON-RPC answer, skipping notifications and requests), else one JSON value.
Result<RpcResp> parse_body(std::string_view content_type, std::string_view body);

// `text` cut to at most `max` bytes at a character boundary, with "…" appended when cut.
std::string truncate(std::string_view text, size_t max);

// "initialize" without a session, then the "notifications/initialized" notification (whose
// outcome is ignored).
Result<Handshake> initialize(const net::HttpClient& client, std::string_view url, std::stop_token stop = {},
                             util::Deadline deadline = util::Deadline::never());

// Every tool of the server, over at most kMaxPages "tools/list" pages and kMaxTools tools, all
// within `limit` (kListingLimit), with its stored session (renewed once when the server lost it).
Result<std::vector<McpTool>> list_tools(const net::HttpClient& client, const McpServer& server,
                                        std::stop_token stop = {}, const SessionRenewed& renewed = {},
                                        std::chrono::milliseconds limit = kListingLimit);

// One "tools/call" of `tool` on the server with a client of its own, within `limit`: the
// JSON-RPC result as the server sent it. A session id in the answer is not kept; a lost session
// is renewed once (within kRequestLimit) before the call is repeated.
Result<Json> call_tool(const McpServer& server, std::string_view tool, Json arguments, std::chrono::seconds limit,
                       std::stop_token stop = {}, const SessionRenewed& renewed = {});

// Tells the server that its session is over (DELETE with the session id); the outcome does not
// matter and nothing is sent when the record holds no session.
void end_session(const McpServer& server, std::stop_token stop = {});

}  // namespace mcp

template <>
struct util::json::Record<mcp::RpcErr> {
  using T = mcp::RpcErr;
  static constexpr std::string_view name = "RpcErr";
  static constexpr auto fields = std::tuple{field("message", &T::message)};
};

template <>
struct util::json::Record<mcp::RpcResp> {
  using T = mcp::RpcResp;
  static constexpr std::string_view name = "RpcResp";
  static constexpr auto fields =
      std::tuple{field("id", &T::id), field("result", &T::result), field("error", &T::error)};
};
