#pragma once
// Testing the system's own local HTTP API the way a remote client uses it: does it answer, and
// does it accept the client key (and the access password while that is switched on).
#include <stop_token>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace commands {

using Json = nlohmann::json;

// {"addr", "message", "ok": true}; "无法连接 {addr}", "无法连接 {addr}: {error}" or
// "认证异常: HTTP {status}". Changes nothing and records nothing.
Result<Json> test_connectivity(state::Ctx& ctx, std::stop_token stop = {});

}  // namespace commands
