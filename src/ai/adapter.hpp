#pragma once
// One adapter per provider family (adapter_openai.cpp, adapter_claude.cpp, adapter_gemini.cpp):
// it builds the family's request for a round, reads a whole reply into a neutral Reply, and
// decodes the family's server-sent events into neutral events on a StreamState. round.cpp runs
// one-shot chat, text-protocol streams and native rounds through it. Internal to src/ai.
//
// Where the text tool protocol and native tool calling read a family's answers by different
// rules (which calls they keep, where the answer text is found, what ends a stream), the reader
// and the decoder take `native` and keep both.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/native_round.hpp"
#include "ai/round.hpp"
#include "ai/usage.hpp"
#include "util/result.hpp"

namespace util::json {
class Spliced;
}

namespace state {
class Ctx;
}

namespace ai::adapter {

// A provider's answer in neutral form: a reply read whole, or what a stream assembled.
struct Reply {
  std::string text;
  std::string reasoning;
  std::vector<NativeToolCall> calls;  // in the model's order; invalid argument text is marked
  TokenUsage usage;
  std::string finish_reason;  // the family's finish or stop reason, when the round reads one
};

// The neutral events of one stream and what they add up to: text, reasoning and media deltas
// go through emit(), which hands them to the caller as they come; completed tool calls, the
// usage and the finish reason go into `reply`; the completion marker, an error event and the
// decoder's own verdict into the fields below. Used on the stream's thread only.
class StreamState {
 public:
  explicit StreamState(const RoundInput& in) : in_(in) {}

  // Hands a piece to the caller; Text pieces are appended to reply.text and Thinking pieces to
  // reply.reasoning first. False, and nothing handed out from then on, once the caller asked
  // to stop (by its answer or by the stop token).
  bool emit(TokenKind kind, std::string_view piece);

  Reply reply;
  bool stopped = false;   // the caller asked to stop
  bool saw_data = false;  // a "data:" line arrived
  bool completed = false; // the family's completion marker arrived
  std::optional<std::string> upstream_error;  // an error event in the stream
  std::optional<std::string> failure;         // the decoder's own verdict on a stream read to its end

 private:
  const RoundInput& in_;
};

// Turns one family's events into neutral events.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // One "data:" payload (trimmed); false ends reading.
  virtual bool on_event(std::string_view payload, StreamState& st) = 0;
  // After a read that ended without error: what the family assembles only at the end.
  virtual void finish(StreamState&) {}
};

// One family's wire rules.
struct Adapter {
  net::Request (*build_request)(const RoundInput& in);
  // Adds the settings' temperature and reasoning effort to a request body (ai::apply_params).
  void (*apply_params)(Json& body, const AiConfig& cfg);
  Reply (*read_reply)(const Json& reply, bool native);
  std::unique_ptr<Decoder> (*decoder)(bool native);
  // The error of a text-protocol reply read whole that holds neither text nor a call.
  std::string_view missing_text;
};

extern const Adapter kOpenAi;
extern const Adapter kClaude;
extern const Adapter kGemini;

// The one place that picks a family's adapter.
const Adapter& adapter_for(Protocol p);

// What a provider operation works on: its family, copies of the chosen provider and of the
// settings, and its own client.
struct Snapshot {
  Protocol protocol;
  Provider provider;
  AiConfig cfg;
  net::HttpClient client;         // requests read whole: the total time-out
  net::HttpClient stream_client;  // streamed requests: the idle time-out instead

  RoundInput input(std::span<const ChatMessage> msgs, std::span<const std::string> images, std::stop_token stop) const {
    return {protocol, provider, cfg, msgs, images, std::nullopt, false, std::move(stop)};
  }
};

// Picks the active provider and copies it and the settings under the settings lock, released
// before anything else; then checks its API key and builds its client with `timeout_secs` and
// its streaming client with no total deadline but `stream_idle` of silence at most.
// Fails with `no_provider` without providers, "提供方「{}」未填写 API Key", or the client's error.
Result<Snapshot> take_snapshot(state::Ctx& ctx, std::string_view no_provider, uint64_t timeout_secs,
                               std::chrono::milliseconds stream_idle = kStreamIdleLimit);

// ---- Shared by the adapters -------------------------------------------------------------------

// A JSON POST of `body` to `url` with `headers` (Content-Type added); with `spliced`, the body's
// text has its strings written in (the request's pictures, which the tree only marks).
net::Request post(std::string url, std::vector<net::Header> headers, const Json& body,
                  const util::json::Spliced* spliced = nullptr);

// The token budgets of a reasoning effort that is not empty: "low" and "high" (exactly) the
// small and the large, anything else the middle. The Anthropic-style floor is the lowest
// "max_tokens" that leaves room for an answer beside the thinking.
struct ReasoningBudget {
  uint64_t claude_budget, claude_floor, gemini_budget;
};
ReasoningBudget reasoning_budget(std::string_view effort);

// A tool definition in a family's own words: its name, description and, under `schema_key`, its
// parameter schema; a member missing from the definition becomes null.
Json declaration(const Json& def, const char* schema_key);

// The provider's output limit, when one is set.
std::optional<uint64_t> output_limit(const AiConfig& cfg);

// Null-safe lookups into a parsed reply or event; nothing ever throws.
const Json* at(const Json& v, std::string_view pointer);    // a JSON pointer ("/choices/0/delta")
const Json* member(const Json* v, std::string_view key);    // nullptr unless `v` is an object with it
const std::string* str(const Json* v);                      // the string at `v`
const std::string* nonempty_str(const Json* v);             // ... when not empty
std::optional<uint64_t> uint_of(const Json* v);             // a non-negative JSON integer
bool is_true(const Json* v);                                // the boolean true

// The error of a round dropped through its stop token.
NativeErr cancelled();

// An event payload parsed as JSON; a discarded value when it is not JSON.
Json parse_event(std::string_view payload);

// An error object's text: its "message" when that is a non-empty string, else its compact JSON.
std::string error_text(const Json& error);

}  // namespace ai::adapter
