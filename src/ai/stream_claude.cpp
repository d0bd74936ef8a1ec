// The Anthropic-style messages stream.
#include <algorithm>

#include "ai/convert.hpp"
#include "ai/params.hpp"
#include "ai/stream_common.hpp"
#include "ai/usage.hpp"

namespace ai {

using namespace detail;

Result<Answer> stream_claude(const net::HttpClient& client, const Provider& p, const AiConfig& cfg,
                             const std::vector<ChatMessage>& msgs, const std::vector<std::string>& images,
                             StreamCallback& on_piece, std::stop_token stop) {
  auto [system, messages] = claude_messages(msgs, images);
  uint64_t max_tokens = cfg.max_output_tokens && *cfg.max_output_tokens > 0 ? *cfg.max_output_tokens : 8192;
  Json body = {{"model", p.model}, {"max_tokens", max_tokens}, {"messages", messages}, {"stream", true}};
  apply_params("claude", body, cfg);
  claude_apply_cache(body, system, messages);
  body["messages"] = std::move(messages);

  PieceSink sink(on_piece, stop);
  std::string reply;
  std::vector<PartialCall> blocks;
  TokenUsage usage;
  std::string stop_reason;
  bool completed = false;

  auto handler = [&](std::string_view payload) {
    const Json ev = parse_event(payload);
    const std::string* type = str(member(&ev, "type"));
    if (!type) return true;
    if (*type == "message_start") {
      if (const Json* u = member(member(&ev, "message"), "usage")) {
        usage.prompt_tokens = uint_of(member(u, "input_tokens")).value_or(0);
        usage.cache_read_tokens = uint_of(member(u, "cache_read_input_tokens")).value_or(0);
        usage.cache_write_tokens = uint_of(member(u, "cache_creation_input_tokens")).value_or(0);
        usage.cache_known = member(u, "cache_read_input_tokens") || member(u, "cache_creation_input_tokens");
      }
    } else if (*type == "message_delta") {
      if (auto out = uint_of(member(member(&ev, "usage"), "output_tokens"))) usage.completion_tokens = *out;
      // Read for the truncation notice, which an answer cut at the output limit needs here too.
      if (const std::string* sr = str(member(member(&ev, "delta"), "stop_reason")); sr && !sr->empty())
        stop_reason = *sr;
    } else if (*type == "message_stop") {
      completed = true;
      return false;
    } else if (*type == "content_block_start") {
      const Json* block = member(&ev, "content_block");
      if (const std::string* bt = str(member(block, "type")); bt && *bt == "tool_use") {
        const std::string* name = str(member(block, "name"));
        blocks.push_back({uint_of(member(&ev, "index")).value_or(0), name ? *name : std::string(), {}});
      }
    } else if (*type == "content_block_delta") {
      const Json* delta = member(&ev, "delta");
      const std::string* dt = str(member(delta, "type"));
      if (dt && *dt == "thinking_delta") {
        if (const std::string* t = str(member(delta, "thinking")); t && !t->empty())
          return sink.emit(TokenKind::Thinking, *t);
      } else if (dt && *dt == "input_json_delta") {
        if (const std::string* part = str(member(delta, "partial_json"))) {
          uint64_t index = uint_of(member(&ev, "index")).value_or(0);
          auto it = std::find_if(blocks.begin(), blocks.end(), [&](const PartialCall& b) { return b.index == index; });
          if (it != blocks.end()) it->args += *part;
        }
      } else {
        std::optional<std::string> piece;
        if (const std::string* t = str(member(delta, "text")))
          piece = *t;
        else
          piece = fuzzy_text(ev);
        if (piece) {
          reply += *piece;
          return sink.emit(TokenKind::Text, *piece);
        }
      }
    }
    return true;
  };

  auto read = send_and_read(client, trim_base(p.base_url) + "/v1/messages",
                            {{"x-api-key", p.api_key}, {"anthropic-version", "2023-06-01"}}, body, handler, stop);
  if (!read) return fail(read.error());
  if (sink.stopped()) return fail(std::string(kStreamStop));
  return finish_answer(std::move(reply), finished_calls(blocks), usage, completed, stop_reason);
}

}  // namespace ai
