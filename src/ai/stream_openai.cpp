// The OpenAI-compatible chat-completions stream.
#include <algorithm>

#include "ai/convert.hpp"
#include "ai/params.hpp"
#include "ai/stream_common.hpp"
#include "ai/usage.hpp"

namespace ai {

using namespace detail;

Result<Answer> stream_openai(const net::HttpClient& client, const Provider& p, const AiConfig& cfg,
                             const std::vector<ChatMessage>& msgs, const std::vector<std::string>& images,
                             StreamCallback& on_piece, std::stop_token stop) {
  Json body = {{"model", p.model},
               {"messages", openai_messages(msgs, images)},
               {"stream", true},
               {"stream_options", {{"include_usage", true}}}};
  apply_params("openai", body, cfg);

  PieceSink sink(on_piece, stop);
  std::string reply;
  std::vector<PartialCall> partial;
  TokenUsage usage;
  std::string finish_reason;
  std::optional<std::string> upstream_error;
  bool completed = false;
  std::vector<Piece> media;

  auto handler = [&](std::string_view payload) {
    if (payload == "[DONE]") {
      completed = true;
      return false;
    }
    const Json ev = parse_event(payload);
    if (ev.is_discarded()) return true;
    if (const Json* err = member(&ev, "error"); err && err->is_object()) {
      // An error object ends the answer even when its message is empty: it is no network flap.
      const std::string* m = str(member(err, "message"));
      upstream_error = m && !m->empty() ? *m : util::json::dump(*err);
      return false;
    }
    if (member(&ev, "usage")) usage = usage_from_openai(ev);
    const Json* choice = at(ev, "/choices/0");
    if (const std::string* fr = str(member(choice, "finish_reason")); fr && !fr->empty()) finish_reason = *fr;
    const Json* delta = member(choice, "delta");

    const Json* reasoning = member(delta, "reasoning_content");
    if (!reasoning) reasoning = member(delta, "reasoning");
    if (const std::string* r = str(reasoning); r && !r->empty() && !sink.emit(TokenKind::Thinking, *r))
      return false;

    if (const Json* calls = member(delta, "tool_calls"); calls && calls->is_array()) {
      for (const auto& tc : *calls) {
        uint64_t index = uint_of(member(&tc, "index")).value_or(partial.size());
        auto it = std::find_if(partial.begin(), partial.end(), [&](const PartialCall& c) { return c.index == index; });
        if (it == partial.end()) it = partial.insert(partial.end(), PartialCall{index, {}, {}});
        const Json* fn = member(&tc, "function");
        if (const std::string* name = str(member(fn, "name")); name && !name->empty()) it->name = *name;
        if (const std::string* args = str(member(fn, "arguments"))) it->args += *args;
      }
    }

    media.clear();
    extract_media(ev, media);
    for (const auto& [kind, url] : media)
      if (!sink.emit(kind, url)) return false;

    std::optional<std::string> piece;
    if (const std::string* c = str(member(delta, "content")))
      piece = *c;
    else
      piece = fuzzy_text(ev);
    if (piece) {
      reply += *piece;
      if (!sink.emit(TokenKind::Text, *piece)) return false;
    }
    return true;
  };

  auto read = send_and_read(client, trim_base(p.base_url) + "/chat/completions",
                            {{"Authorization", "Bearer " + p.api_key}}, body, handler, stop);
  if (!read) return fail(read.error());
  if (sink.stopped()) return fail(std::string(kStreamStop));
  if (upstream_error) return fail("上游返回错误: {}", *upstream_error);
  return finish_answer(std::move(reply), finished_calls(partial), usage, completed, finish_reason);
}

}  // namespace ai
