#include "agent/usage.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "state/ctx.hpp"
#include "util/utf8.hpp"
#include "worker/bridge.hpp"

namespace agent {

double hit_rate(uint64_t cache_read, uint64_t prompt) {
  if (prompt == 0) return 0.0;
  const double q = static_cast<double>(cache_read) / static_cast<double>(prompt);
  return std::round(q * 1000.0) / 1000.0;
}

nlohmann::json usage_object(const state::CacheStats& totals) {
  return nlohmann::json{{"requests", totals.requests},
                        {"prompt_tokens", totals.prompt_tokens},
                        {"cache_read_tokens", totals.cache_read},
                        {"cache_write_tokens", totals.cache_write},
                        {"completion_tokens", totals.completion_tokens},
                        {"hit_rate", hit_rate(totals.cache_read, totals.prompt_tokens)},
                        {"cache_known", totals.known > 0}};
}

nlohmann::json usage_sync_payload(std::string_view session_id, const ai::TokenUsage& round) {
  return nlohmann::json{{"session", session_id},
                        {"prompt_tokens", round.prompt_tokens},
                        {"cache_read_tokens", round.cache_read_tokens},
                        {"cache_write_tokens", round.cache_write_tokens},
                        {"completion_tokens", round.completion_tokens},
                        {"cache_known", round.cache_known}};
}

nlohmann::json record_and_payload(state::Ctx& ctx, const std::string& session_id, const ai::TokenUsage& round) {
  const state::CacheStats totals = state::record_usage(ctx, session_id, round);
  // The host keeps the counters that the front ends read; in the main process they are these.
  if (worker::in_worker(ctx)) worker::queue_for_host(ctx, "usage-sync", usage_sync_payload(session_id, round));
  return usage_object(totals);
}

std::optional<std::string> opt_thinking(std::string_view reasoning) {
  const std::string_view t = util::trim(reasoning);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> opt_thinking(ThinkingBuffer& buffer) {
  auto text = buffer.lock();
  return opt_thinking(*text);
}

}  // namespace agent
