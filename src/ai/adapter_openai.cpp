// The OpenAI-compatible chat-completions family.
#include <algorithm>
#include <unordered_map>

#include "ai/adapter.hpp"
#include "ai/bodies.hpp"
#include "ai/native_round.hpp"
#include "ai/oneshot.hpp"
#include "util/json.hpp"
#include "util/json_writer.hpp"
#include "util/utf8.hpp"

namespace ai::adapter {

namespace {

// What the provider sees of a call's arguments: the model's own text when it was not JSON.
std::string arguments_text(const NativeToolCall& c) {
  return c.invalid_arguments ? *c.invalid_arguments : util::json::dump(c.arguments);
}

// Earlier rounds: each exchange as the assistant's calls, then one tool message per result.
void append_exchanges(Json& messages, std::span<const ToolExchange> exchanges) {
  for (const auto& ex : exchanges) {
    // Providers refuse an assistant turn with an empty call list.
    if (ex.calls.empty()) continue;
    Json calls = Json::array();
    for (const auto& c : ex.calls)
      calls.push_back({{"id", c.id}, {"type", "function"}, {"function", {{"name", c.name}, {"arguments", arguments_text(c)}}}});
    messages.push_back({{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}});
    auto results = paired_results(ex);
    for (size_t i = 0; i < ex.calls.size(); ++i) {
      std::string text = util::json::dump(results[i].result);
      std::string content = results[i].ok ? text
                                          : fmt::format("工具执行失败: {}\n请修正参数或改用其它工具后重新发起调用；不要把调用写成正文。", text);
      messages.push_back({{"role", "tool"}, {"tool_call_id", ex.calls[i].id}, {"content", content}});
    }
  }
}

void params(Json& body, const AiConfig& cfg) {
  if (cfg.temperature) body["temperature"] = *cfg.temperature;
  if (!cfg.reasoning_effort.empty()) body["reasoning_effort"] = cfg.reasoning_effort;
}

net::Request build(const RoundInput& in) {
  util::json::Spliced pictures;
  Json messages = openai_messages(in.msgs, in.images, &pictures);
  Json body = {{"model", in.provider.model}};
  if (in.tools) {
    append_exchanges(messages, in.tools->exchanges);
    Json tools = Json::array();
    for (const auto& d : in.tools->defs) tools.push_back({{"type", "function"}, {"function", d}});
    body["tools"] = std::move(tools);
    body["tool_choice"] = "auto";
  }
  body["messages"] = std::move(messages);
  params(body, in.cfg);
  // The streamed text-protocol request leaves the output limit to the provider.
  if (auto limit = output_limit(in.cfg); limit && (in.tools || !in.stream)) body["max_tokens"] = *limit;
  if (in.stream) {
    // The usage comes in a last chunk only when asked for.
    body["stream"] = true;
    body["stream_options"] = {{"include_usage", true}};
  }
  return post(trim_base(in.provider.base_url) + "/chat/completions", {{"Authorization", "Bearer " + in.provider.api_key}},
              body, &pictures);
}

// A call's arguments as a JSON value: a string is the model's text; an object is taken as it
// is (some compatible servers send it); anything else gives {}.
NativeToolCall call_of(std::string id, std::string name, const Json* arguments) {
  if (const std::string* text = str(arguments)) return call_from_text(std::move(id), std::move(name), *text);
  return {std::move(id), std::move(name), arguments && arguments->is_object() ? *arguments : Json::object(), std::nullopt};
}

Reply read(const Json& v, bool native) {
  Reply r;
  const Json* message = at(v, "/choices/0/message");
  if (const std::string* content = str(member(message, "content")))
    r.text = *content;
  else if (!native)
    r.text = fuzzy_text(v).value_or("");
  if (const std::string* fr = str(at(v, "/choices/0/finish_reason"))) r.finish_reason = *fr;
  if (const Json* calls = member(message, "tool_calls"); calls && calls->is_array()) {
    for (const Json& c : *calls) {
      // A text-protocol answer keeps a call without a name; the dispatcher refuses it.
      const std::string* name = native ? nonempty_str(at(c, "/function/name")) : str(at(c, "/function/name"));
      if (!name) continue;
      const std::string* id = str(member(&c, "id"));
      r.calls.push_back(call_of(id ? *id : std::string(), *name, at(c, "/function/arguments")));
    }
  }
  if (native && r.calls.empty()) {
    const Json* legacy = member(message, "function_call");
    if (const std::string* name = nonempty_str(member(legacy, "name")))
      r.calls.push_back(call_of("legacy-fc", *name, member(legacy, "arguments")));
  }
  const Json* reasoning = member(message, "reasoning_content");
  if (!reasoning) reasoning = member(message, "reasoning");
  if (const std::string* s = str(reasoning)) r.reasoning = *s;
  r.usage = usage_from_openai(v);
  return r;
}

class Decode final : public Decoder {
 public:
  explicit Decode(bool native) : native_(native) {}

  bool on_event(std::string_view payload, StreamState& st) override {
    if (payload == "[DONE]") {
      st.completed = true;
      return false;
    }
    const Json ev = parse_event(payload);
    if (ev.is_discarded()) {
      ++unreadable_;
      return true;
    }
    if (const Json* e = member(&ev, "error"); e && e->is_object()) {
      st.upstream_error = error_text(*e);
      return false;
    }
    // The text stream takes any "usage" member, so a null one resets the counts.
    if (const Json* u = member(&ev, "usage"); u && (u->is_object() || !native_)) st.reply.usage = usage_from_openai(ev);
    if (const std::string* fr = nonempty_str(at(ev, "/choices/0/finish_reason"))) st.reply.finish_reason = *fr;
    const Json* delta = at(ev, "/choices/0/delta");
    const Json* reasoning = member(delta, "reasoning_content");
    if (!reasoning) reasoning = member(delta, "reasoning");
    const std::string* thinking = nonempty_str(reasoning);
    const Json* calls = member(delta, "tool_calls");
    const bool has_calls = calls && calls->is_array() && !calls->empty();
    if (native_) {
      auto content = content_str(member(delta, "content"));
      const bool has_content = content && !content->empty();
      if (has_content && !st.emit(TokenKind::Text, *content)) return false;
      if (thinking && !st.emit(TokenKind::Thinking, *thinking)) return false;
      if (has_calls)
        for (const Json& e : *calls) merge(e);
      if (has_content || thinking || has_calls) return true;
      // A delta that brought nothing: the text may stand elsewhere in the event.
      auto found = fuzzy_walk(ev, 0);
      return !found || util::trim(*found).empty() || st.emit(TokenKind::Text, *found);
    }
    if (thinking && !st.emit(TokenKind::Thinking, *thinking)) return false;
    if (has_calls)
      for (const Json& e : *calls) merge(e);
    std::vector<Piece> media;
    extract_media(ev, media);
    for (const auto& [kind, url] : media)
      if (!st.emit(kind, url)) return false;
    const std::string* content = str(member(delta, "content"));
    auto piece = content ? std::optional<std::string>(*content) : fuzzy_text(ev);
    return !piece || st.emit(TokenKind::Text, *piece);
  }

  void finish(StreamState& st) override {
    if (native_) std::ranges::sort(calls_, {}, &Partial::slot);
    for (auto& c : calls_)
      if (!c.name.empty())
        st.reply.calls.push_back(
            call_from_text(c.id.empty() ? fmt::format("stream-{}", c.slot) : std::move(c.id), std::move(c.name), c.arguments));
    if (native_ && unreadable_ > 0 && calls_.empty() && st.reply.text.empty() && st.reply.reasoning.empty())
      st.failure = "流式响应体不可解析";
  }

 private:
  struct Partial {
    uint64_t slot;
    std::string id, name, arguments;
  };

  // One streamed fragment of a call. Native rounds find its slot by index, then by id, then
  // take the last one used, and join name fragments; the text stream takes the index or opens
  // a new entry, and a name replaces the one before.
  void merge(const Json& e) {
    const std::string* id = nonempty_str(member(&e, "id"));
    auto index = uint_of(member(&e, "index"));
    uint64_t slot = native_ ? slot_for(index, id) : index.value_or(calls_.size());
    auto it = std::ranges::find(calls_, slot, &Partial::slot);
    if (it == calls_.end()) it = calls_.insert(calls_.end(), Partial{slot, {}, {}, {}});
    if (id) it->id = *id;
    if (const std::string* name = nonempty_str(at(e, "/function/name"))) it->name = native_ ? it->name + *name : *name;
    if (const std::string* args = str(at(e, "/function/arguments"))) it->arguments += *args;
  }

  uint64_t slot_for(std::optional<uint64_t> index, const std::string* id) {
    uint64_t slot;
    if (index) {
      slot = *index;  // an explicit index does not move the next free slot
      if (id) slot_of_id_[*id] = slot;
    } else if (id) {
      auto [it, fresh] = slot_of_id_.try_emplace(*id, next_free_);
      if (fresh) ++next_free_;
      slot = it->second;
    } else {
      slot = last_used_ ? *last_used_ : next_free_++;
    }
    last_used_ = slot;
    return slot;
  }

  const bool native_;
  std::vector<Partial> calls_;  // in order of first appearance
  std::unordered_map<std::string, uint64_t> slot_of_id_;
  uint64_t next_free_ = 0;
  std::optional<uint64_t> last_used_;
  size_t unreadable_ = 0;
};

}  // namespace

extern const Adapter kOpenAi = {&build, &params, &read, [](bool native) -> std::unique_ptr<Decoder> {
                                  return std::make_unique<Decode>(native);
                                },
                                "响应中缺少 content"};

}  // namespace ai::adapter
