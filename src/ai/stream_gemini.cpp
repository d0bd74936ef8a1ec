// The Gemini-style generate-content stream.
#include "ai/convert.hpp"
#include "ai/params.hpp"
#include "ai/stream_common.hpp"
#include "ai/usage.hpp"

namespace ai {

using namespace detail;

namespace {

// The inline data of a part: "inlineData", or "inline_data" only when that is missing.
const Json* inline_data(const Json& part) {
  const Json* d = member(&part, "inlineData");
  return d ? d : member(&part, "inline_data");
}

std::string media_type(const Json* data) {
  const Json* m = member(data, "mimeType");
  if (!m) m = member(data, "mime_type");
  const std::string* s = str(m);
  return s ? *s : "image/png";
}

}  // namespace

Result<Answer> stream_gemini(const net::HttpClient& client, const Provider& p, const AiConfig& cfg,
                             const std::vector<ChatMessage>& msgs, const std::vector<std::string>& images,
                             StreamCallback& on_piece, std::stop_token stop) {
  auto [system, contents] = gemini_contents(msgs, images);
  Json body = {{"contents", std::move(contents)}};
  apply_params("gemini", body, cfg);
  if (!system.empty()) body["systemInstruction"] = {{"parts", Json::array({{{"text", system}}})}};

  PieceSink sink(on_piece, stop);
  std::string reply;
  Calls calls;
  TokenUsage usage;
  // The protocol has no end-of-stream event: a finish reason on the first candidate is the sign
  // that the answer is complete, so a cut connection is not taken for a whole answer.
  std::string finish_reason;
  bool completed = false;

  // One part, by the first rule that applies; false when the caller asked to stop.
  auto handle_part = [&](const Json& part) {
    if (const Json* fc = member(&part, "functionCall")) {
      if (const std::string* name = str(member(fc, "name")); name && !name->empty()) {
        const Json* args = member(fc, "args");
        calls.emplace_back(*name, args ? *args : Json::object());
      }
      return true;
    }
    const Json* inline_part = inline_data(part);
    if (const std::string* data = str(member(inline_part, "data"))) {
      std::string type = media_type(inline_part);
      TokenKind kind = type.starts_with("video/") ? TokenKind::Video : TokenKind::Image;
      return sink.emit(kind, fmt::format("data:{};base64,{}", type, *data));
    }
    if (const std::string* text = str(member(&part, "text")); text && !text->empty()) {
      const Json* thought = member(&part, "thought");
      if (thought && thought->is_boolean() && thought->get<bool>()) return sink.emit(TokenKind::Thinking, *text);
      reply += *text;
      return sink.emit(TokenKind::Text, *text);
    }
    return true;
  };

  auto handler = [&](std::string_view payload) {
    const Json ev = parse_event(payload);
    if (ev.is_discarded()) return true;
    if (member(&ev, "usageMetadata")) usage = usage_from_gemini(ev);
    const Json* candidate = at(ev, "/candidates/0");
    if (const std::string* fr = str(member(candidate, "finishReason")); fr && !fr->empty()) {
      finish_reason = *fr;
      completed = true;
    }
    const Json* parts = member(member(candidate, "content"), "parts");
    if (parts && parts->is_array()) {
      for (const auto& part : *parts)
        if (!handle_part(part)) return false;
      return true;
    }
    if (auto text = fuzzy_text(ev)) {
      reply += *text;
      return sink.emit(TokenKind::Text, *text);
    }
    return true;
  };

  auto read = send_and_read(client,
                            fmt::format("{}/v1beta/models/{}:streamGenerateContent?alt=sse", trim_base(p.base_url), p.model),
                            {{"x-goog-api-key", p.api_key}}, body, handler, stop);
  if (!read) return fail(read.error());
  if (sink.stopped()) return fail(std::string(kStreamStop));
  return finish_answer(std::move(reply), calls, usage, completed, finish_reason);
}

}  // namespace ai
