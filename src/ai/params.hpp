#pragma once
// The HTTP client of one provider and the sampling/reasoning parameters of each protocol.
#include <cstdint>
#include <string_view>

#include "ai/records.hpp"
#include "ai/round.hpp"
#include "net/http_client.hpp"

namespace ai {

// A fresh client for `base_url` with a total time-out of `timeout_secs`; loopback hosts
// ("localhost", "127.0.0.1", "[::1]", "::1") bypass every proxy.
Result<net::HttpClient> http_client_for(std::string_view base_url, uint64_t timeout_secs);

// Whether `base_url` names a loopback host (the proxy bypass rule of http_client_for).
bool is_loopback_base(std::string_view base_url);

// Adds the temperature and reasoning settings of `cfg` to `body` in `protocol`'s dialect.
void apply_params(Protocol protocol, Json& body, const AiConfig& cfg);
// The same for a protocol given by name; a name other than the three leaves `body` unchanged.
void apply_params(std::string_view protocol, Json& body, const AiConfig& cfg);

}  // namespace ai
