// The Anthropic-style messages family.
#include <algorithm>

#include "ai/adapter.hpp"
#include "ai/bodies.hpp"
#include "ai/native_round.hpp"
#include "ai/oneshot.hpp"
#include "util/json.hpp"
#include "util/json_writer.hpp"

namespace ai::adapter {

namespace {

// Earlier rounds: the assistant's tool_use blocks, then the user's tool_result blocks.
void append_exchanges(Json& messages, std::span<const ToolExchange> exchanges) {
  for (const auto& ex : exchanges) {
    if (ex.calls.empty()) continue;
    Json uses = Json::array();
    for (const auto& c : ex.calls)
      uses.push_back({{"type", "tool_use"},
                      {"id", c.id},
                      {"name", c.name},
                      {"input", c.invalid_arguments ? Json::object() : c.arguments}});
    messages.push_back({{"role", "assistant"}, {"content", uses}});
    auto results = paired_results(ex);
    Json blocks = Json::array();
    for (size_t i = 0; i < ex.calls.size(); ++i)
      blocks.push_back({{"type", "tool_result"},
                        {"tool_use_id", ex.calls[i].id},
                        {"content", util::json::dump(results[i].result)},
                        {"is_error", !results[i].ok}});
    messages.push_back({{"role", "user"}, {"content", blocks}});
  }
}

// With thinking on no temperature goes out, and the output limit grows to leave room for an
// answer beside the thinking budget.
void params(Json& body, const AiConfig& cfg) {
  if (cfg.reasoning_effort.empty()) {
    // The family's temperature runs from 0 to 1, half the range of the settings.
    if (cfg.temperature) body["temperature"] = *cfg.temperature * 0.5;
    return;
  }
  ReasoningBudget b = reasoning_budget(cfg.reasoning_effort);
  body["max_tokens"] = std::max(uint_of(member(&body, "max_tokens")).value_or(0), b.claude_floor);
  body["thinking"] = {{"type", "enabled"}, {"budget_tokens", b.claude_budget}};
}

net::Request build(const RoundInput& in) {
  util::json::Spliced pictures;
  auto [system, messages] = claude_messages(in.msgs, in.images, &pictures);
  Json body = {{"model", in.provider.model}, {"max_tokens", output_limit(in.cfg).value_or(8192)}};
  if (in.tools) {
    append_exchanges(messages, in.tools->exchanges);
    Json tools = Json::array();
    for (const auto& d : in.tools->defs) tools.push_back(declaration(d, "input_schema"));
    body["tools"] = std::move(tools);
    body["tool_choice"] = {{"type", "auto"}};
  }
  if (in.stream) body["stream"] = true;
  params(body, in.cfg);
  claude_apply_cache(body, system, messages);
  body["messages"] = std::move(messages);
  return post(trim_base(in.provider.base_url) + "/v1/messages",
              {{"x-api-key", in.provider.api_key}, {"anthropic-version", "2023-06-01"}}, body, &pictures);
}

Reply read(const Json& v, bool native) {
  Reply r;
  std::string text;
  if (const Json* content = member(&v, "content"); content && content->is_array()) {
    for (const Json& b : *content) {
      const std::string* type = str(member(&b, "type"));
      if (!type) continue;
      if (*type == "text") {
        if (const std::string* t = str(member(&b, "text"))) text += *t;
      } else if (*type == "thinking") {
        if (const std::string* t = str(member(&b, "thinking"))) r.reasoning += *t;
      } else if (*type == "tool_use") {
        const std::string* name = nonempty_str(member(&b, "name"));
        if (!name) continue;
        const std::string* id = str(member(&b, "id"));
        const Json* input = member(&b, "input");
        r.calls.push_back({id ? *id : std::string(), *name, input ? *input : Json::object(), std::nullopt});
      }
    }
  }
  if (native) {
    r.text = std::move(text);
    // An answer cut at the output limit must say so, as it does in the other families.
    if (const std::string* sr = str(member(&v, "stop_reason"))) r.finish_reason = *sr;
  } else if (const std::string* first = str(at(v, "/content/0/text"))) {
    r.text = *first;
  } else {
    r.text = fuzzy_text(v).value_or("");
  }
  r.usage = usage_from_claude(v);
  return r;
}

class Decode final : public Decoder {
 public:
  explicit Decode(bool native) : native_(native) {}

  bool on_event(std::string_view payload, StreamState& st) override {
    const Json ev = parse_event(payload);
    const std::string* type = str(member(&ev, "type"));
    if (!type) return true;
    const uint64_t index = uint_of(member(&ev, "index")).value_or(0);
    if (*type == "message_start") {
      const Json* u = at(ev, "/message/usage");
      if (!u && !native_) return true;
      auto read = uint_of(member(u, "cache_read_input_tokens"));
      auto write = uint_of(member(u, "cache_creation_input_tokens"));
      TokenUsage& usage = st.reply.usage;
      usage.prompt_tokens = uint_of(member(u, "input_tokens")).value_or(0);
      usage.cache_read_tokens = read.value_or(0);
      usage.cache_write_tokens = write.value_or(0);
      // Native rounds count only numbers, so that a null counter does not pass for a cache
      // figure in the usage statistics; the text stream counts a member of any value.
      usage.cache_known = native_ ? read || write
                                  : member(u, "cache_read_input_tokens") || member(u, "cache_creation_input_tokens");
    } else if (*type == "message_delta") {
      auto out = uint_of(at(ev, "/usage/output_tokens"));
      const std::string* reason = str(at(ev, "/delta/stop_reason"));
      if (native_) {
        st.reply.usage.completion_tokens = out.value_or(0);
        st.reply.finish_reason = reason ? *reason : std::string();
      } else {
        if (out) st.reply.usage.completion_tokens = *out;
        if (reason && !reason->empty()) st.reply.finish_reason = *reason;
      }
    } else if (*type == "message_stop") {
      st.completed = true;
      return false;
    } else if (*type == "content_block_start") {
      const Json* block = member(&ev, "content_block");
      auto field = [&](const char* key) {
        const std::string* s = str(member(block, key));
        return s ? *s : std::string();
      };
      if (native_) {
        Block& b = block_at(index);
        b.type = field("type");
        b.id = field("id");
        b.name = field("name");
      } else if (field("type") == "tool_use") {
        // Only tool blocks matter to the text stream; a second block at one index gets nothing.
        blocks_.push_back({index, "tool_use", {}, {}, field("name"), {}});
      }
    } else if (*type == "content_block_delta") {
      return on_delta(ev, index, st);
    } else if (*type == "error" && native_) {
      // The answer broke off: what arrived before must not pass for a whole answer.
      const Json* e = member(&ev, "error");
      st.upstream_error = e && e->is_object() ? error_text(*e) : util::json::dump(ev);
      return false;
    }
    return true;
  }

  // Native rounds take the blocks in index order, whatever order their deltas came in.
  void finish(StreamState& st) override {
    if (native_) std::ranges::sort(blocks_, {}, &Block::index);
    std::string text, reasoning;
    for (auto& b : blocks_) {
      if (b.type == "text") text += b.text;
      else if (b.type == "thinking") reasoning += b.text;
      else if (b.type == "tool_use" && !b.name.empty()) st.reply.calls.push_back(call_from_text(b.id, b.name, b.input));
    }
    if (native_) {
      st.reply.text = std::move(text);
      st.reply.reasoning = std::move(reasoning);
    }
  }

 private:
  struct Block {
    uint64_t index;
    std::string type, text, id, name, input;
  };

  bool on_delta(const Json& ev, uint64_t index, StreamState& st) {
    const Json* delta = member(&ev, "delta");
    const std::string* type = str(member(delta, "type"));
    const std::string_view dt = type ? std::string_view(*type) : std::string_view();
    if (dt == "input_json_delta") {
      Block* b = native_ ? &block_at(index) : find(index);
      if (const std::string* part = str(member(delta, "partial_json")); part && b) b->input += *part;
      return true;
    }
    if (dt == "thinking_delta" || (native_ && dt == "text_delta")) {
      const std::string* piece = nonempty_str(member(delta, dt == "text_delta" ? "text" : "thinking"));
      if (!piece) return true;
      if (native_) block_at(index).text += *piece;
      return st.emit(dt == "text_delta" ? TokenKind::Text : TokenKind::Thinking, *piece);
    }
    if (native_) return true;
    // The text stream takes answer text from any other delta, an empty piece included.
    const std::string* text = str(member(delta, "text"));
    auto piece = text ? std::optional<std::string>(*text) : fuzzy_text(ev);
    return !piece || st.emit(TokenKind::Text, *piece);
  }

  Block* find(uint64_t index) {
    auto it = std::ranges::find(blocks_, index, &Block::index);
    return it == blocks_.end() ? nullptr : &*it;
  }
  Block& block_at(uint64_t index) {
    Block* b = find(index);
    return b ? *b : blocks_.emplace_back(Block{index, {}, {}, {}, {}, {}});
  }

  const bool native_;
  std::vector<Block> blocks_;  // in order of their first event
};

}  // namespace

extern const Adapter kClaude = {&build, &params, &read, [](bool native) -> std::unique_ptr<Decoder> {
                                  return std::make_unique<Decode>(native);
                                },
                                "响应中缺少 text"};

}  // namespace ai::adapter
