#pragma once
// Token usage of model calls, and the small classifiers every road to a provider shares:
// output-limit finish reasons, transient network failures and the user's view of an error.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ai {

// The token counts of one model request. A count the provider did not report is 0.
struct TokenUsage {
  uint64_t prompt_tokens = 0;
  uint64_t cache_read_tokens = 0;
  uint64_t cache_write_tokens = 0;
  uint64_t completion_tokens = 0;
  bool cache_known = false;  // the reply reported at least one cache counter
};

// Marks an error text that the turn loop may retry.
inline constexpr std::string_view kNetTransient = "[net-transient]";
// The failure by which a stream reports that its caller asked it to stop.
inline constexpr std::string_view kStreamStop = "__QAV_STREAM_STOP__";
inline constexpr std::string_view kMissingMarker =
    "[net-transient] stream ended before completion marker (network flap or proxy closed)";

TokenUsage usage_from_openai(const nlohmann::json& v);
TokenUsage usage_from_claude(const nlohmann::json& v);
TokenUsage usage_from_gemini(const nlohmann::json& v);

// Whether a finish or stop reason means the output limit was reached.
bool finish_truncated(std::string_view reason);

// Whether repeating the failed request may succeed.
bool is_transient_net_error(std::string_view err);

// The error as the user sees it: the transient marker (and a wait marker) removed.
std::string user_err(std::string_view err);

// The longest wait that a server's "Retry-After" obtains before a retry.
inline constexpr std::chrono::milliseconds kRetryAfterCap{30000};

// A "Retry-After" value in seconds (digits, optionally with a fraction), capped at
// kRetryAfterCap; nullopt for anything else (an HTTP date is not honoured).
std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view value);

// `err` of an answer that asked to be retried after `wait`: marked transient, with the wait
// ("[net-transient][retry-after=Nms]err"), so that the turn retries it no sooner.
std::string mark_retry_after(std::string_view err, std::chrono::milliseconds wait);

// The wait that mark_retry_after put into `err`; nullopt when there is none.
std::optional<std::chrono::milliseconds> retry_after_of(std::string_view err);

}  // namespace ai
