#pragma once
// Pieces shared by the streamed and the non-streamed native rounds (not a public interface).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/native_round.hpp"

namespace ai::native_detail {

// What a round works on: copies of the chosen provider and the settings, its own client, and
// the tool definitions offered.
struct Snapshot {
  Provider provider;
  AiConfig cfg;
  net::HttpClient client;
  std::vector<Json> defs;
};

// Steps 1-4 of both entry points: provider choice under the settings lock (released before
// anything else), API key check, client with the 180-second time-out, tool definitions.
std::expected<Snapshot, NativeErr> take_snapshot(state::Ctx& ctx);

inline constexpr uint64_t kRoundTimeoutSecs = 180;

// The value at a JSON pointer ("/choices/0/message"), walking objects by key and arrays by
// index; nullptr when a level is missing or of another type. Never throws.
const Json* at(const Json& v, std::string_view pointer);
// A member of an object; nullptr when `v` is no object or lacks it.
const Json* member(const Json* v, std::string_view key);
// The string at `v`, when it is one.
const std::string* str(const Json* v);
// The string at `v` when it is a non-empty one.
const std::string* nonempty_str(const Json* v);
// A non-negative JSON integer.
std::optional<uint64_t> uint_of(const Json* v);

// Appends "\n\n" and the notice and sets `truncated` when `reason` is an output-limit reason.
void apply_truncation(NativeRound& r, std::string_view reason);

// The error of a cancelled round.
NativeErr cancelled();

// The request of each protocol: URL and headers (Content-Type included); `stream` picks the
// streaming endpoint.
net::Request openai_request(const Provider& p, const Json& body);
net::Request claude_request(const Provider& p, const Json& body);
net::Request gemini_request(const Provider& p, const Json& body, bool stream);

}  // namespace ai::native_detail
