#pragma once
// A fake model provider for tests, speaking the wire formats of the three provider families
// that QAV talks to, on a loopback FakeServer:
//
//   OpenAI-compatible   POST /v1/chat/completions   (JSON, or SSE "data: {chunk}" ... "data: [DONE]"
//                                                    when "stream": true)
//                       GET  /v1/models
//   Anthropic-style     POST /v1/messages           (JSON, or SSE with "event:" names message_start,
//                                                    content_block_start/delta/stop, message_delta,
//                                                    message_stop; ping after message_start)
//                       GET  /v1/models             (Anthropic's shape when "anthropic-version" is sent)
//   Gemini-style        POST /v1beta/models/{model}:generateContent
//                       POST /v1beta/models/{model}:streamGenerateContent?alt=sse
//                                                   (without alt=sse: one JSON array of chunks)
//                       GET  /v1beta/models
//
// Each request takes the reply to give from, in this order: the queue (push()), the reply set
// for the requested model (set_for_model()), the default (set_default()). A reply scripts the
// answer text, reasoning, tool calls and usage, or an HTTP error, and for streams a delay between
// events, a cut-off before the completion marker, an error event mid-stream, and writing the
// SSE bytes split at arbitrary positions. Every request is recorded (requests()), and so is every
// stream that its client left before the end (abandoned_streams()).
//
// The shapes follow the providers' public API references: field names, event names, ids
// ("chatcmpl-…", "msg_…", "call_…", "toolu_…"), "object", "created", "model", "choices[].delta",
// "finish_reason" ("stop", "tool_calls", "length"), "stop_reason" ("end_turn", "tool_use",
// "max_tokens"), Gemini's "candidates[].content.parts" with text, functionCall and thought parts,
// "finishReason", "usageMetadata" and "inlineData" media parts. tests/node/sdk_check.mjs checks them with the official SDKs.
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_server.hpp"

namespace fakes {

struct FakeToolCall {
  std::string id;  // generated ("call_…" / "toolu_…") when empty
  std::string name;
  nlohmann::json arguments = nlohmann::json::object();
  // How the arguments' compact JSON text is cut into streamed fragments (OpenAI
  // "function.arguments" pieces, Anthropic "input_json_delta"); empty → about three pieces.
  // When set, the pieces must join to the arguments' JSON text.
  std::vector<std::string> fragments;
};

struct FakeUsage {
  uint64_t input_tokens = 11;       // prompt_tokens / input_tokens / promptTokenCount
  uint64_t output_tokens = 7;       // completion_tokens / output_tokens / candidatesTokenCount
  uint64_t cached_tokens = 0;       // cached_tokens / cache_read_input_tokens / cachedContentTokenCount
  uint64_t cache_write_tokens = 0;  // Anthropic cache_creation_input_tokens
  uint64_t reasoning_tokens = 0;    // reasoning_tokens / thoughtsTokenCount
};

struct FakeReply {
  // The answer text. Streamed as `text_chunks` when set, else cut at word boundaries.
  std::string text = "Hello from the fake provider.";
  std::vector<std::string> text_chunks;
  // Reasoning: OpenAI-compatible "reasoning_content", Anthropic thinking block, Gemini thought
  // parts. Streamed as `reasoning_chunks` when set, else cut at word boundaries.
  std::string reasoning;
  std::vector<std::string> reasoning_chunks;
  std::vector<FakeToolCall> tool_calls;
  // Generated images and videos, as data URLs ("data:image/png;base64,…"), after the text.
  // OpenAI-compatible servers that generate images send them as "images" of the message or of a
  // stream delta ({"type":"image_url","image_url":{"url":…}}); Gemini as "inlineData" parts.
  // The Anthropic-style API generates none, so its answers leave them out.
  std::vector<std::string> media;
  FakeUsage usage;
  // The model named in the answer; empty → the requested one.
  std::string model;
  // Overrides the finish reason in the family's own words ("length", "max_tokens", "MAX_TOKENS").
  std::string finish_reason;

  // Answer with this HTTP status and body instead (the family's error shape when the body is
  // empty).
  int error_status = 0;
  std::string error_body;
  std::string retry_after;  // with error_status: the "Retry-After" header's value

  // Streams only:
  std::chrono::milliseconds chunk_delay{0};  // pause before each event after the first
  // One extra pause of `stall` before event number `stall_after` (counted from 0), as a stream
  // that stalls part-way does.
  std::chrono::milliseconds stall{0};
  size_t stall_after = 0;
  // When valid, event number `stall_after` also waits until this is ready: a stream held open
  // for as long as the test needs.
  std::shared_future<void> hold;
  bool cut_off = false;           // end the stream before its completion marker
  bool abort_connection = false;  // after the last event sent, drop the connection (no final chunk)
  std::string stream_error;       // send the family's error event after the content, then end
  size_t split_bytes = 0;         // write the SSE bytes in pieces of this many bytes
  // With split_bytes: cut the whole stream (across event boundaries) at random offsets instead,
  // into pieces of 1..split_bytes bytes drawn from this seed (0 = fixed pieces per event);
  // split_delay then goes between all pieces and chunk_delay is not used.
  uint32_t split_seed = 0;
  std::chrono::milliseconds split_delay{1};  // pause between such pieces
  // OpenAI-compatible: whether the usage chunk is sent; nullopt → when the request asked with
  // "stream_options": {"include_usage": true}.
  std::optional<bool> usage_chunk;
  // OpenAI-compatible, not streamed: the first tool call in the deprecated "function_call" form
  // of the message (finish_reason "function_call") instead of "tool_calls".
  bool legacy_function_call = false;
  // OpenAI-compatible: the answer text is "echo: " and the text of the request's last user
  // message, so that every answer tells which question it was computed from.
  bool echo = false;

  static FakeReply with_text(std::string text) {
    FakeReply r;
    r.text = std::move(text);
    return r;
  }
  static FakeReply with_tool(std::string name, nlohmann::json arguments, std::string text = {}) {
    FakeReply r;
    r.text = std::move(text);
    r.tool_calls.push_back({"", std::move(name), std::move(arguments), {}});
    return r;
  }
  static FakeReply error(int status, std::string body = {}) {
    FakeReply r;
    r.error_status = status;
    r.error_body = std::move(body);
    return r;
  }
};

struct StreamLog;

class FakeProvider {
 public:
  FakeProvider();
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  // Starts on 127.0.0.1 with a free port (throws std::runtime_error on failure).
  void start();
  void stop();
  // "http://127.0.0.1:PORT"; the OpenAI SDK wants base_url() + "/v1", the Anthropic SDK
  // base_url(), the Gemini SDK base_url() as its httpOptions.baseUrl.
  std::string base_url() const { return server_.base_url(); }
  uint16_t port() const { return server_.port(); }

  void set_default(FakeReply reply);
  void set_for_model(const std::string& model, FakeReply reply);
  void push(FakeReply reply);
  // The models that the list routes name (ids without the "models/" prefix).
  void set_models(std::vector<std::string> models);
  // Whether requests without the family's API key header get 401 (default true).
  void set_require_auth(bool on);

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::vector<RecordedRequest> requests_to(std::string_view path) const {
    return server_.requests_to(path);
  }
  std::optional<RecordedRequest> last_request() const { return server_.last_request(); }
  void clear_requests() { server_.clear_requests(); }
  FakeServer& server() { return server_; }

  // Streams that ended before their last event was written because the client went away (the
  // writer polls the connection between events and pieces), and when the last one was noticed.
  size_t abandoned_streams() const;
  std::optional<std::chrono::steady_clock::time_point> last_abandoned_at() const;

 private:
  FakeReply next_reply(const std::string& model);
  net::ServerResponse openai_chat(net::ServerRequest& req);
  net::ServerResponse openai_models(net::ServerRequest& req);
  net::ServerResponse anthropic_messages(net::ServerRequest& req);
  net::ServerResponse gemini_generate(net::ServerRequest& req);
  net::ServerResponse gemini_models(net::ServerRequest& req);

  FakeServer server_;
  mutable std::mutex mu_;
  FakeReply default_;
  std::map<std::string, FakeReply> by_model_;
  std::deque<FakeReply> queue_;
  std::vector<std::string> models_;
  bool require_auth_ = true;
  uint64_t counter_ = 0;
  std::shared_ptr<StreamLog> stream_log_;
};

}  // namespace fakes
