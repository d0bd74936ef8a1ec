#pragma once
// What a turn does with the usage and the reasoning text of each model round: the round's token
// usage is added to the session's counters (and, inside the worker, sent to the host, which keeps
// the counters the front ends read), and the session's running totals go to the front ends as
// the usage object {"cache_known", "cache_read_tokens", "cache_write_tokens",
// "completion_tokens", "hit_rate", "prompt_tokens", "requests"}.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ai/usage.hpp"
#include "util/guarded.hpp"

namespace state {
class Ctx;
struct CacheStats;
}  // namespace state

namespace agent {

// The reasoning deltas of one round, appended by the stream callback while the turn reads it.
using ThinkingBuffer = util::Guarded<std::string>;

// cache_read / prompt rounded half away from zero to three decimals; 0 without prompt tokens.
// Not capped at 1: some providers count cache reads outside the prompt.
double hit_rate(uint64_t cache_read, uint64_t prompt);

// The usage object of a session's counters.
nlohmann::json usage_object(const state::CacheStats& totals);

// The "usage-sync" payload: the round's own figures and the session id.
nlohmann::json usage_sync_payload(std::string_view session_id, const ai::TokenUsage& round);

// Adds the round to the session's counters, queues "usage-sync" for the host when this process
// is the worker, and returns the usage object of the session's totals. A round that reports no
// prompt and no completion tokens adds nothing (the sync is still sent).
nlohmann::json record_and_payload(state::Ctx& ctx, const std::string& session_id, const ai::TokenUsage& round);

// The trimmed reasoning text, or nothing when it is blank.
std::optional<std::string> opt_thinking(std::string_view reasoning);
std::optional<std::string> opt_thinking(ThinkingBuffer& buffer);

}  // namespace agent
