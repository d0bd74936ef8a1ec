#pragma once
// The bodies of the MCP commands of the main window: connecting, listing, pausing, removing and
// importing the MCP servers this system is a client of, and scanning ports for servers. Each
// takes the shared context and its typed arguments and returns the command's JSON answer or its
// error text. Any thread may run them at once; none holds a store lock across a network call or
// a file write. Successful changes are audited with the actor "local-app".
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mcp/client.hpp"
#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace commands {

using Json = nlohmann::json;

// Connects the server at `url` (blanks and trailing slashes removed): handshake, then a new
// record that replaces every record of the same URL; tools imported from a replaced record
// follow the new one. {"id", "server"}.
Result<Json> mcp_connect(state::Ctx& ctx, std::string_view url, std::stop_token stop = {});

// {"servers": every configured server, in list order}.
Result<Json> mcp_list(state::Ctx& ctx);

// Enables or pauses a server's tools. {"enabled", "id"}.
Result<Json> mcp_toggle(state::Ctx& ctx, std::string_view id, bool enabled);

// Removes a server and the tools imported from it, then ends its session on the server (whose
// answer does not matter). {"removed": id}.
Result<Json> mcp_remove(state::Ctx& ctx, std::string_view id, std::stop_token stop = {});

// Registers every tool the server lists as a tool of kind mcp, saving the tool list once; names
// already taken and tools that run only as tasks are skipped. A session the server lost is
// renewed and stored. {"imported", "skipped", "total"}.
// `listing_limit` bounds the listing of the server's tools (tests on a loaded machine lengthen it).
Result<Json> mcp_import(state::Ctx& ctx, std::string_view id, std::stop_token stop = {},
                        std::chrono::milliseconds listing_limit = mcp::kListingLimit);

// Scans ports `start` to `end` of `host` for MCP servers. {"scanned", "servers"}.
Result<Json> mcp_discover(state::Ctx& ctx, std::string_view host, uint16_t start, uint16_t end,
                          std::stop_token stop = {});
// The same without a context (the scan reads no store).
Result<Json> mcp_discover(std::string_view host, uint16_t start, uint16_t end, std::stop_token stop = {});

}  // namespace commands
