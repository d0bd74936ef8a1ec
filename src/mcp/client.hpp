#pragma once
// The client side of MCP over HTTP: each message is one POST of a JSON-RPC 2.0 request, answered
// with a JSON body or with server-sent events. Every operation builds nothing shared and keeps no
// state between calls (no connection pool, no retry, no session renewal): the only session state
// is the id stored in the server record at connect time. Any thread may call any of them at once;
// the network calls block their caller and end early when its stop_token fires.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/server_record.hpp"
#include "net/http_client.hpp"
#include "util/result.hpp"

namespace mcp {

using util::json::Json;

// The protocol version this client asks for.
inline constexpr std::string_view kProtocolVersion = "2025-03-26";

// The error member of a JSON-RPC answer; code and data are not looked at.
struct RpcErr {
  std::optional<std::string> message;
};

// A JSON-RPC answer as this client reads it: a null member counts as absent, other members
// ("jsonrpc", "id") are ignored.
struct RpcResp {
  std::optional<Json> result;
  std::optional<RpcErr> error;
};

// One tool as a server lists it.
struct McpTool {
  std::string name;
  std::string description;
  Json input_schema;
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

// A new HTTP client with a 10-second limit on each whole request.
Result<net::HttpClient> client();

// One POST of `method` to exactly `url`. A given session goes out as "Mcp-Session-Id" (also when
// empty); "notifications/initialized" is sent as a notification and its answer is not read.
Result<RpcReply> rpc(const net::HttpClient& client, std::string_view url, const std::optional<std::string>& session,
                     std::string_view method, Json params, std::stop_token stop = {});

// Reads an answer body: server-sent events when the content type says so (the last "data:" line
// holding a result or an error), else one JSON value.
Result<RpcResp> parse_body(std::string_view content_type, std::string_view body);

// `text` cut to at most `max` bytes at a character boundary, with "…" appended when cut.
std::string truncate(std::string_view text, size_t max);

// "initialize" without a session, then the "notifications/initialized" notification (whose
// outcome is ignored).
Result<Handshake> initialize(const net::HttpClient& client, std::string_view url, std::stop_token stop = {});

// Every tool of the server, over at most 100 "tools/list" pages, with its stored session.
Result<std::vector<McpTool>> list_tools(const net::HttpClient& client, const McpServer& server,
                                        std::stop_token stop = {});

// One "tools/call" of `tool` on the server with a client of its own: the JSON-RPC result as the
// server sent it. A session id in the answer is not kept.
Result<Json> call_tool(const McpServer& server, std::string_view tool, Json arguments, std::stop_token stop = {});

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
  static constexpr auto fields = std::tuple{field("result", &T::result), field("error", &T::error)};
};
