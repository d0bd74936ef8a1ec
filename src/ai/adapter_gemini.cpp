// The Gemini-style generate-content family.
#include "ai/adapter.hpp"
#include "ai/bodies.hpp"
#include "ai/native_round.hpp"
#include "ai/oneshot.hpp"
#include "util/json_writer.hpp"

namespace ai::adapter {

namespace {

// Earlier rounds: the model's function calls, then the user's function responses.
void append_exchanges(Json& contents, std::span<const ToolExchange> exchanges) {
  for (const auto& ex : exchanges) {
    if (ex.calls.empty()) continue;
    Json parts = Json::array();
    for (const auto& c : ex.calls)
      parts.push_back({{"functionCall", {{"name", c.name}, {"args", c.invalid_arguments ? Json::object() : c.arguments}}}});
    contents.push_back({{"role", "model"}, {"parts", parts}});
    auto results = paired_results(ex);
    Json responses = Json::array();
    for (size_t i = 0; i < ex.calls.size(); ++i)
      responses.push_back({{"functionResponse",
                            {{"name", ex.calls[i].name}, {"response", {{"ok", results[i].ok}, {"result", results[i].result}}}}}});
    contents.push_back({{"role", "user"}, {"parts", responses}});
  }
}

void params(Json& body, const AiConfig& cfg) {
  Json g = Json::object();
  if (cfg.temperature) g["temperature"] = *cfg.temperature;
  if (!cfg.reasoning_effort.empty())
    g["thinkingConfig"] = {{"thinkingBudget", reasoning_budget(cfg.reasoning_effort).gemini_budget}};
  if (!g.empty()) body["generationConfig"] = g;
}

net::Request build(const RoundInput& in) {
  util::json::Spliced pictures;
  auto [system, contents] = gemini_contents(in.msgs, in.images, &pictures);
  Json body = Json::object();
  if (in.tools) {
    append_exchanges(contents, in.tools->exchanges);
    Json decls = Json::array();
    for (const auto& d : in.tools->defs) decls.push_back(declaration(d, "parameters"));
    body["tools"] = Json::array({{{"functionDeclarations", std::move(decls)}}});
  }
  body["contents"] = std::move(contents);
  params(body, in.cfg);
  if (!system.empty()) body["systemInstruction"] = {{"parts", Json::array({{{"text", system}}})}};
  // The model is part of the path; the stream asks for server-sent events.
  std::string url = fmt::format("{}/v1beta/models/{}:{}", trim_base(in.provider.base_url), in.provider.model,
                                in.stream ? "streamGenerateContent?alt=sse" : "generateContent");
  return post(std::move(url), {{"x-goog-api-key", in.provider.api_key}}, body, &pictures);
}

// A function call part's call; nothing when it has no name. Calls are numbered in their round,
// since the protocol gives them no id.
void add_call(const Json* fc, std::vector<NativeToolCall>& calls) {
  const std::string* name = nonempty_str(member(fc, "name"));
  if (!name) return;
  const Json* args = member(fc, "args");
  calls.push_back({fmt::format("gemini-{}", calls.size()), *name, args ? *args : Json::object(), std::nullopt});
}

Reply read(const Json& v, bool native) {
  Reply r;
  const Json* parts = at(v, "/candidates/0/content/parts");
  if (parts && parts->is_array()) {
    for (const Json& part : *parts) {
      if (const std::string* t = str(member(&part, "text"))) (is_true(member(&part, "thought")) ? r.reasoning : r.text) += *t;
      if (const Json* fc = member(&part, "functionCall")) add_call(fc, r.calls);
    }
  }
  if (native) {
    if (const std::string* fr = str(at(v, "/candidates/0/finishReason"))) r.finish_reason = *fr;
  } else if (const std::string* first = str(at(v, "/candidates/0/content/parts/0/text"))) {
    r.text = *first;
  } else {
    r.text = fuzzy_text(v).value_or("");
  }
  r.usage = usage_from_gemini(v);
  return r;
}

class Decode final : public Decoder {
 public:
  explicit Decode(bool native) : native_(native) {}

  bool on_event(std::string_view payload, StreamState& st) override {
    const Json ev = parse_event(payload);
    if (ev.is_discarded()) return true;
    // In a native round an error payload means the answer broke off; it must not pass for a
    // whole answer.
    if (const Json* e = member(&ev, "error"); native_ && e && e->is_object()) {
      st.upstream_error = error_text(*e);
      return false;
    }
    if (const Json* u = member(&ev, "usageMetadata"); u && (u->is_object() || !native_))
      st.reply.usage = usage_from_gemini(ev);
    // The protocol has no end-of-stream event: a finish reason on the first candidate is the
    // sign that the answer is complete, so a cut connection is not taken for a whole answer.
    if (const std::string* fr = str(at(ev, "/candidates/0/finishReason")); fr && (native_ || !fr->empty())) {
      st.reply.finish_reason = *fr;
      if (!fr->empty()) st.completed = true;
    }
    // A prompt refused outright ends the stream with a block reason and no candidate.
    if (native_ && nonempty_str(at(ev, "/promptFeedback/blockReason"))) st.completed = true;
    const Json* parts = at(ev, "/candidates/0/content/parts");
    if (parts && parts->is_array()) {
      for (const Json& part : *parts)
        if (!(native_ ? native_part(part, st) : text_part(part, st))) return false;
      return true;
    }
    if (native_) return true;
    auto text = fuzzy_text(ev);
    return !text || st.emit(TokenKind::Text, *text);
  }

 private:
  // A native part may carry both text and a call; its text comes first.
  bool native_part(const Json& part, StreamState& st) {
    if (!say(part, st)) return false;
    if (const Json* fc = member(&part, "functionCall")) add_call(fc, st.reply.calls);
    return true;
  }

  // The text stream takes the first that applies: a call, generated media, text.
  bool text_part(const Json& part, StreamState& st) {
    if (const Json* fc = member(&part, "functionCall")) {
      add_call(fc, st.reply.calls);
      return true;
    }
    const Json* data = member(&part, "inlineData");
    if (!data) data = member(&part, "inline_data");
    if (const std::string* bytes = str(member(data, "data"))) {
      const Json* mime = member(data, "mimeType");
      if (!mime) mime = member(data, "mime_type");
      const std::string* type = str(mime);
      std::string media_type = type ? *type : "image/png";
      return st.emit(media_type.starts_with("video/") ? TokenKind::Video : TokenKind::Image,
                     fmt::format("data:{};base64,{}", media_type, *bytes));
    }
    return say(part, st);
  }

  static bool say(const Json& part, StreamState& st) {
    const std::string* text = nonempty_str(member(&part, "text"));
    return !text || st.emit(is_true(member(&part, "thought")) ? TokenKind::Thinking : TokenKind::Text, *text);
  }

  const bool native_;
};

}  // namespace

extern const Adapter kGemini = {&build, &params, &read, [](bool native) -> std::unique_ptr<Decoder> {
                                  return std::make_unique<Decode>(native);
                                },
                                "响应中缺少 text"};

}  // namespace ai::adapter
