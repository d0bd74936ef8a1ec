// The non-streamed native round and the pieces it shares with the streams.
#include "ai/native_round.hpp"

#include <charconv>

#include "ai/bodies.hpp"
#include "ai/native_detail.hpp"
#include "ai/oneshot.hpp"
#include "ai/params.hpp"
#include "ai/sse.hpp"
#include "state/ctx.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace ai {

namespace native_detail {

std::expected<Snapshot, NativeErr> take_snapshot(state::Ctx& ctx) {
  std::optional<Provider> provider;
  AiConfig cfg;
  {
    auto settings = ctx.ai_config.lock();
    provider = settings->active_provider();
    if (!provider) return std::unexpected(NativeErr::other("未配置任何 AI 提供方"));
    cfg = *settings;
  }
  if (provider->api_key.empty())
    return std::unexpected(NativeErr::other(fmt::format("提供方「{}」未填写 API Key", provider->name)));
  auto client = http_client_for(provider->base_url, kRoundTimeoutSecs);
  if (!client) return std::unexpected(NativeErr::other(client.error()));
  std::vector<Json> defs = native_tool_defs(ctx);
  return Snapshot{std::move(*provider), std::move(cfg), std::move(*client), std::move(defs)};
}

const Json* member(const Json* v, std::string_view key) {
  if (!v || !v->is_object()) return nullptr;
  auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}

const Json* at(const Json& v, std::string_view pointer) {
  const Json* cur = &v;
  while (cur && !pointer.empty()) {
    if (pointer.front() != '/') return nullptr;
    pointer.remove_prefix(1);
    size_t end = pointer.find('/');
    std::string_view seg = pointer.substr(0, end);
    pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
    if (cur->is_object()) {
      cur = member(cur, seg);
    } else if (cur->is_array()) {
      size_t i = 0;
      auto [p, ec] = std::from_chars(seg.data(), seg.data() + seg.size(), i);
      if (ec != std::errc() || p != seg.data() + seg.size() || seg.empty() || i >= cur->size()) return nullptr;
      cur = &(*cur)[i];
    } else {
      return nullptr;
    }
  }
  return cur;
}

const std::string* str(const Json* v) {
  if (!v || !v->is_string()) return nullptr;
  return &v->get_ref<const std::string&>();
}

const std::string* nonempty_str(const Json* v) {
  const std::string* s = str(v);
  return s && !s->empty() ? s : nullptr;
}

std::optional<uint64_t> uint_of(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

void apply_truncation(NativeRound& r, std::string_view reason) {
  if (!finish_truncated(reason)) return;
  r.text += "\n\n";
  r.text += kTruncationNotice;
  r.truncated = true;
}

NativeErr cancelled() { return NativeErr::other(std::string(net::kCancelled)); }

namespace {
net::Request post(std::string url, std::vector<net::Header> headers, const Json& body) {
  headers.push_back({"Content-Type", "application/json"});
  return net::Request{"POST", std::move(url), std::move(headers), util::json::dump(body)};
}
}  // namespace

net::Request openai_request(const Provider& p, const Json& body) {
  return post(trim_base(p.base_url) + "/chat/completions", {{"Authorization", "Bearer " + p.api_key}}, body);
}

net::Request claude_request(const Provider& p, const Json& body) {
  return post(trim_base(p.base_url) + "/v1/messages", {{"x-api-key", p.api_key}, {"anthropic-version", "2023-06-01"}},
              body);
}

net::Request gemini_request(const Provider& p, const Json& body, bool stream) {
  std::string url = stream ? fmt::format("{}/v1beta/models/{}:streamGenerateContent?alt=sse", trim_base(p.base_url), p.model)
                           : fmt::format("{}/v1beta/models/{}:generateContent", trim_base(p.base_url), p.model);
  return post(std::move(url), {{"x-goog-api-key", p.api_key}}, body);
}

}  // namespace native_detail

using namespace native_detail;

// ---- Errors ------------------------------------------------------------------------------------

std::string NativeErr::debug() const {
  std::string out = kind == Kind::Unsupported ? "Unsupported(\"" : "Other(\"";
  for (char c : message) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        else
          out += c;
    }
  }
  out += "\")";
  return out;
}

NativeErr native_err_from_resp(int status, std::string_view body) {
  std::string message = http_error(status, body);
  if (status >= 400 && status <= 499) {
    std::string lower = util::ascii_lower(body);
    for (std::string_view word : {"tool", "function", "schema"})
      if (lower.find(word) != std::string::npos) return NativeErr::unsupported(std::move(message));
  }
  return NativeErr::other(std::move(message));
}

std::expected<Json, NativeErr> read_json_native(int status, std::string_view body) {
  if (status < 200 || status > 299) return std::unexpected(native_err_from_resp(status, body));
  auto v = util::json::parse_limited(body, util::json::kOutsideDepth);
  if (!v) return std::unexpected(NativeErr::other(fmt::format("响应解析失败: {}", v.error())));
  if (const Json* e = member(&*v, "error"); e && e->is_object()) {
    const std::string* m = str(member(e, "message"));
    return std::unexpected(NativeErr::other(fmt::format("上游返回错误: {}", m ? *m : std::string("上游返回错误"))));
  }
  return std::move(*v);
}

NativeToolCall call_from_text(std::string id, std::string name, std::string_view arguments_text) {
  NativeToolCall c{std::move(id), std::move(name), Json::object(), std::nullopt};
  if (auto parsed = parse_arguments(arguments_text))
    c.arguments = std::move(*parsed);
  else
    c.invalid_arguments = std::string(arguments_text);
  return c;
}

// ---- Reading replies ---------------------------------------------------------------------------

namespace {

// A tool call's arguments given as a JSON value: a string is the model's text; an object is
// taken as is (some compatible servers send it); anything else gives {}.
NativeToolCall openai_call(std::string id, std::string name, const Json* arguments) {
  if (const std::string* text = str(arguments)) return call_from_text(std::move(id), std::move(name), *text);
  NativeToolCall c{std::move(id), std::move(name), Json::object(), std::nullopt};
  if (arguments && arguments->is_object()) c.arguments = *arguments;
  return c;
}

void fuzzy_fill(NativeRound& r, const Json& reply) {
  if (!r.text.empty() || !r.calls.empty()) return;
  if (auto found = fuzzy_text(reply)) r.text = std::move(*found);
}

// Posts `req` and reads the whole reply: "请求失败: {}" when no answer arrived; a body that
// cannot be read counts as empty.
std::expected<Json, NativeErr> fetch(const net::HttpClient& client, const net::Request& req, std::stop_token stop) {
  auto reply = send_lenient(client, req, stop);
  if (stop.stop_requested()) return std::unexpected(cancelled());
  if (!reply) {
    if (reply.error() == net::kCancelled) return std::unexpected(cancelled());
    return std::unexpected(NativeErr::other(fmt::format("请求失败: {}", reply.error())));
  }
  return read_json_native(reply->status, reply->body);
}

}  // namespace

NativeRound parse_openai_reply(const Json& reply) {
  NativeRound r;
  const Json* message = at(reply, "/choices/0/message");
  if (const std::string* content = str(member(message, "content"))) r.text = *content;
  if (const std::string* fr = str(at(reply, "/choices/0/finish_reason"))) apply_truncation(r, *fr);
  if (const Json* calls = member(message, "tool_calls"); calls && calls->is_array()) {
    for (const Json& c : *calls) {
      const std::string* name = nonempty_str(at(c, "/function/name"));
      if (!name) continue;
      const std::string* id = str(member(&c, "id"));
      r.calls.push_back(openai_call(id ? *id : std::string(), *name, at(c, "/function/arguments")));
    }
  }
  if (r.calls.empty()) {
    const Json* legacy = member(message, "function_call");
    if (const std::string* name = nonempty_str(member(legacy, "name")))
      r.calls.push_back(openai_call("legacy-fc", *name, member(legacy, "arguments")));
  }
  fuzzy_fill(r, reply);
  const Json* reasoning = member(message, "reasoning_content");
  if (!reasoning) reasoning = member(message, "reasoning");
  if (const std::string* s = str(reasoning)) r.reasoning = *s;
  r.usage = usage_from_openai(reply);
  return r;
}

NativeRound parse_claude_reply(const Json& reply) {
  NativeRound r;
  if (const Json* content = member(&reply, "content"); content && content->is_array()) {
    for (const Json& b : *content) {
      const std::string* type = str(member(&b, "type"));
      if (!type) continue;
      if (*type == "text") {
        if (const std::string* t = str(member(&b, "text"))) r.text += *t;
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
  // Decision of issue 8: an answer cut at the output limit gets the notice in every family.
  if (const std::string* sr = str(member(&reply, "stop_reason"))) apply_truncation(r, *sr);
  fuzzy_fill(r, reply);
  r.usage = usage_from_claude(reply);
  return r;
}

NativeRound parse_gemini_reply(const Json& reply) {
  NativeRound r;
  if (const Json* parts = at(reply, "/candidates/0/content/parts"); parts && parts->is_array()) {
    for (const Json& part : *parts) {
      if (const std::string* t = str(member(&part, "text"))) {
        const Json* thought = member(&part, "thought");
        (thought && thought->is_boolean() && thought->get<bool>() ? r.reasoning : r.text) += *t;
      }
      if (const Json* fc = member(&part, "functionCall")) {
        const std::string* name = nonempty_str(member(fc, "name"));
        if (!name) continue;
        const Json* args = member(fc, "args");
        r.calls.push_back(
            {fmt::format("gemini-{}", r.calls.size()), *name, args ? *args : Json::object(), std::nullopt});
      }
    }
  }
  if (const std::string* fr = str(at(reply, "/candidates/0/finishReason"))) apply_truncation(r, *fr);
  fuzzy_fill(r, reply);
  r.usage = usage_from_gemini(reply);
  return r;
}

// ---- The round ---------------------------------------------------------------------------------

NativeResult native_round_openai(const net::HttpClient& client, const Provider& p, const AiConfig& cfg,
                                 const std::vector<ChatMessage>& msgs, const std::vector<std::string>& images,
                                 const std::vector<ToolExchange>& exchanges, const std::vector<Json>& defs,
                                 std::stop_token stop) {
  auto reply = fetch(client, openai_request(p, openai_native_body(p, msgs, images, exchanges, defs, cfg)), stop);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return parse_openai_reply(*reply);
}

NativeResult native_round_claude(const net::HttpClient& client, const Provider& p, const AiConfig& cfg,
                                 const std::vector<ChatMessage>& msgs, const std::vector<std::string>& images,
                                 const std::vector<ToolExchange>& exchanges, const std::vector<Json>& defs,
                                 std::stop_token stop) {
  auto reply = fetch(client, claude_request(p, claude_native_body(p, msgs, images, exchanges, defs, cfg)), stop);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return parse_claude_reply(*reply);
}

NativeResult native_round_gemini(const net::HttpClient& client, const Provider& p, const AiConfig& cfg,
                                 const std::vector<ChatMessage>& msgs, const std::vector<std::string>& images,
                                 const std::vector<ToolExchange>& exchanges, const std::vector<Json>& defs,
                                 std::stop_token stop) {
  auto reply =
      fetch(client, gemini_request(p, gemini_native_body(msgs, images, exchanges, defs, cfg), false), stop);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return parse_gemini_reply(*reply);
}

NativeResult chat_native_round(state::Ctx& ctx, const std::vector<ChatMessage>& msgs,
                               const std::vector<std::string>& images, const std::vector<ToolExchange>& exchanges,
                               std::stop_token stop) {
  auto snap = take_snapshot(ctx);
  if (!snap) return std::unexpected(std::move(snap.error()));
  const auto& s = *snap;
  const std::string& proto = s.provider.protocol;
  if (proto == "claude") return native_round_claude(s.client, s.provider, s.cfg, msgs, images, exchanges, s.defs, stop);
  if (proto == "gemini") return native_round_gemini(s.client, s.provider, s.cfg, msgs, images, exchanges, s.defs, stop);
  return native_round_openai(s.client, s.provider, s.cfg, msgs, images, exchanges, s.defs, stop);
}

}  // namespace ai
