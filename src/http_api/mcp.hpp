#pragma once
// The MCP server endpoint "/mcp": the process's enabled tools offered to Model Context Protocol
// clients as JSON-RPC 2.0 over HTTP POST (one message or a batch per POST, the answer in the
// POST's response, never an event stream), with DELETE ending a session.
//
// Sessions live in the context's session table (id → last use): created by "initialize",
// refreshed by every request that checks them, dropped after kMcpSessionIdle without use or,
// when the table is full, oldest first. "tools/call" honours what a chat turn honours: the
// configuration's tool switches and its approval policy. The handlers run on the server's
// loop threads, any number at once; none holds a lock while a tool runs. A batch is bounded
// (McpBatchLimits), so that one POST cannot hold a thread for long.
#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "net/http_types.hpp"

namespace state {
class Ctx;
}

namespace http_api {

inline constexpr std::chrono::seconds kMcpSessionIdle{1800};
inline constexpr size_t kMcpSessionCap = 512;
// Bounds of one POSTed batch: elements past kMcpBatchMax, and elements not yet begun when
// kMcpBatchTime has passed since the batch began, do not run; each that would be answered gets
// an error reply instead (codes -32600 and -32000, texts below). A call that is running when
// the time is up finishes.
inline constexpr size_t kMcpBatchMax = 100;
inline constexpr std::chrono::seconds kMcpBatchTime{10};
struct McpBatchLimits {
  size_t max_messages = kMcpBatchMax;
  std::chrono::milliseconds max_time = kMcpBatchTime;
};
// The protocol version answered when the client asks for none that is served.
inline constexpr std::string_view kMcpLatestVersion = "2025-06-18";

// What one JSON-RPC message comes to: the reply (none for notifications and failed session
// checks), the HTTP status it would have alone, and the id of a session it created.
struct McpOutcome {
  std::optional<nlohmann::json> reply;
  int status = 200;
  std::optional<std::string> session_id;
};

// POST "/mcp" as the router hands it over: the body must be JSON ("application/json", else 415
// with a plain-text reason); one that does not parse gets the JSON-RPC parse error (-32700, 400).
net::ServerResponse mcp_post(state::Ctx& ctx, net::ServerRequest& req);

// POST "/mcp" with its parsed JSON body: one message, or an array handled element by element in
// order, within McpBatchLimits. A "mcp-protocol-version" header that names no served version is refused with 400 (the
// handshake itself is not checked). A batch that needs a session and names no live one gets the
// status of the failed check (400 or 404, empty body) and nothing in it runs; otherwise it
// answers 200 with the array of replies, or 202 with an empty body when there is none. A new
// session's id goes out in the "Mcp-Session-Id" header. `stop` abandons tool calls and approval
// waits (the server is stopping).
net::ServerResponse mcp_endpoint(state::Ctx& ctx, const net::Headers& headers, const nlohmann::json& body,
                                 std::stop_token stop = {}, const McpBatchLimits& limits = {});

// Answers one message; `headers` are those of the whole POST. A client's JSON-RPC answer (no
// method, a "result" or an "error") is accepted with 202 and no reply.
McpOutcome mcp_handle_one(state::Ctx& ctx, const net::Headers& headers, const nlohmann::json& message,
                          std::stop_token stop = {});

// DELETE "/mcp": removes the session named by "mcp-session-id": 200, or 404 when there is no
// such session, 400 without a readable header (all with an empty body) or with an unserved
// "mcp-protocol-version".
net::ServerResponse mcp_delete(state::Ctx& ctx, const net::Headers& headers);

// "mcp-{nanoseconds since the epoch}-{process id}-{counter}" in lower-case hexadecimal; distinct
// within a process, also across threads.
std::string gen_mcp_session_id();

}  // namespace http_api
