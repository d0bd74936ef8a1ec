#include "ai/oneshot.hpp"

#include <algorithm>

#include "ai/bodies.hpp"
#include "ai/convert.hpp"
#include "ai/params.hpp"
#include "net/status.hpp"
#include "state/ctx.hpp"
#include "util/utf8.hpp"

namespace ai {

namespace {

using Calls = std::vector<std::pair<std::string, Json>>;

const Json* at(const Json& v, const char* pointer) {
  Json::json_pointer p(pointer);
  if (!v.contains(p)) return nullptr;
  return &v.at(p);
}

std::string answer_text(const Json& reply, const char* pointer) {
  if (const Json* t = at(reply, pointer); t && t->is_string()) return t->get<std::string>();
  return fuzzy_text(reply).value_or("");
}

// The text-protocol form of arguments that were not valid JSON.
Json invalid_marker(std::string_view raw) { return Json{{std::string(kInvalidArgsKey), std::string(raw)}}; }

constexpr std::array<std::string_view, 8> kTextKeys = {"text", "delta", "answer", "content",
                                                      "message", "response", "completion", "output_text"};
constexpr std::array<std::string_view, 34> kSkipped = {
    "error", "errors", "reasoning_content", "reasoning", "thinking", "thought", "signature", "type", "role",
    "id", "model", "name", "url", "data", "index", "object", "created", "usage", "finish_reason", "stop_reason",
    "annotations", "citations", "refusal", "logprobs", "system_fingerprint", "function", "function_call",
    "functioncall", "tool_calls", "tool_use", "arguments", "input", "args", "parameters"};

template <size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view k) {
  return std::find(set.begin(), set.end(), k) != set.end();
}

}  // namespace

std::string trim_base(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url);
}

std::optional<Json> parse_arguments(std::string_view text) {
  if (util::trim(text).empty()) return Json::object();
  auto v = util::json::parse_limited(text, util::json::kOutsideDepth);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::optional<std::string> fuzzy_walk(const Json& v, int depth) {
  if (depth > 16) return std::nullopt;
  if (v.is_array()) {
    std::string out;
    bool found = false;
    for (const auto& e : v)
      if (auto f = fuzzy_walk(e, depth + 1)) {
        out += *f;
        found = true;
      }
    if (!found) return std::nullopt;
    return out;
  }
  if (!v.is_object() || v.empty()) return std::nullopt;
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string key = util::ascii_lower(it.key());
    if (in(kSkipped, key) || !in(kTextKeys, key)) continue;
    if (it->is_array() || it->is_object()) {
      if (auto f = fuzzy_walk(*it, depth + 1)) return f;
    } else if (it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (in(kSkipped, util::ascii_lower(it.key()))) continue;
    if (it->is_array() || it->is_object())
      if (auto f = fuzzy_walk(*it, depth + 1)) return f;
  }
  return std::nullopt;
}

std::optional<std::string> fuzzy_text(const Json& v) {
  auto f = fuzzy_walk(v, 0);
  if (!f || util::trim(*f).empty()) return std::nullopt;
  return f;
}

Result<Json> read_json_resp(int status, std::string_view body) {
  if (status < 200 || status > 299) return fail("HTTP {}: {}", net::status_line(status), util::cut_bytes(body, 400));
  auto v = util::json::parse_limited(body, util::json::kOutsideDepth);
  if (!v) return fail("响应解析失败: {}", v.error());
  if (auto e = v->find("error"); v->is_object() && e != v->end() && e->is_object()) {
    auto m = e->find("message");
    return fail("上游返回错误: {}", m != e->end() && m->is_string() ? m->get<std::string>() : "上游返回错误");
  }
  return std::move(*v);
}

Result<RawReply> send_lenient(const net::HttpClient& client, const net::Request& req, std::stop_token stop) {
  RawReply out;
  auto r = client.stream(
      req,
      [&](const net::Response& head) {
        out.status = head.status;
        return true;
      },
      [&](std::string_view chunk) {
        out.body.append(chunk);
        return true;
      },
      stop);
  if (!r) {
    if (out.status == 0 || r.error() == net::kCancelled) return fail(r.error());
    out.body.clear();
  }
  return out;
}

Result<Json> post_json(const net::HttpClient& client, const std::string& url, std::vector<net::Header> headers,
                       const Json& body, std::stop_token stop) {
  headers.push_back({"Content-Type", "application/json"});
  net::Request req{"POST", url, std::move(headers), util::json::dump(body)};
  auto reply = send_lenient(client, req, stop);
  if (!reply) return fail("请求失败: {}", reply.error());
  return read_json_resp(reply->status, reply->body);
}

Result<Answer> chat_openai(const net::HttpClient& client, const Provider& p, const AiConfig& cfg,
                           const std::vector<ChatMessage>& msgs, const std::vector<std::string>& images,
                           std::stop_token stop) {
  Json body = {{"model", p.model}, {"messages", openai_messages(msgs, images)}};
  apply_params("openai", body, cfg);
  if (cfg.max_output_tokens && *cfg.max_output_tokens > 0) body["max_tokens"] = *cfg.max_output_tokens;
  auto reply = post_json(client, trim_base(p.base_url) + "/chat/completions",
                         {{"Authorization", "Bearer " + p.api_key}}, body, stop);
  if (!reply) return fail(reply.error());
  std::string text = answer_text(*reply, "/choices/0/message/content");
  Calls calls;
  if (const Json* tc = at(*reply, "/choices/0/message/tool_calls"); tc && tc->is_array()) {
    for (const auto& c : *tc) {
      const Json* name = at(c, "/function/name");
      if (!name || !name->is_string()) continue;
      Json args = Json::object();
      if (const Json* a = at(c, "/function/arguments")) {
        if (a->is_string()) {
          auto parsed = parse_arguments(a->get_ref<const std::string&>());
          args = parsed ? std::move(*parsed) : invalid_marker(a->get_ref<const std::string&>());
        } else if (a->is_object()) {
          args = *a;  // some compatible servers send the object itself
        }
      }
      calls.emplace_back(name->get<std::string>(), std::move(args));
    }
  }
  append_calls_as_text(text, calls);
  if (text.empty()) return fail("响应中缺少 content");
  if (const Json* fr = at(*reply, "/choices/0/finish_reason"); fr && fr->is_string() && finish_truncated(fr->get<std::string>()))
    text += "\n\n" + std::string(kTruncationNotice);
  return Answer{std::move(text), usage_from_openai(*reply)};
}

Result<Answer> chat_claude(const net::HttpClient& client, const Provider& p, const AiConfig& cfg,
                           const std::vector<ChatMessage>& msgs, const std::vector<std::string>& images,
                           std::stop_token stop) {
  auto [system, messages] = claude_messages(msgs, images);
  uint64_t max_tokens = cfg.max_output_tokens && *cfg.max_output_tokens > 0 ? *cfg.max_output_tokens : 8192;
  Json body = {{"model", p.model}, {"max_tokens", max_tokens}, {"messages", messages}};
  apply_params("claude", body, cfg);
  claude_apply_cache(body, system, messages);
  body["messages"] = messages;
  auto reply = post_json(client, trim_base(p.base_url) + "/v1/messages",
                         {{"x-api-key", p.api_key}, {"anthropic-version", "2023-06-01"}}, body, stop);
  if (!reply) return fail(reply.error());
  std::string text = answer_text(*reply, "/content/0/text");
  Calls calls;
  if (auto c = reply->find("content"); c != reply->end() && c->is_array()) {
    for (const auto& b : *c) {
      if (!b.is_object() || b.value("type", Json()) != "tool_use") continue;
      auto name = b.find("name");
      if (name == b.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) continue;
      auto input = b.find("input");
      calls.emplace_back(name->get<std::string>(), input == b.end() ? Json::object() : *input);
    }
  }
  append_calls_as_text(text, calls);
  if (text.empty()) return fail("响应中缺少 text");
  return Answer{std::move(text), usage_from_claude(*reply)};
}

Result<Answer> chat_gemini(const net::HttpClient& client, const Provider& p, const AiConfig& cfg,
                           const std::vector<ChatMessage>& msgs, const std::vector<std::string>& images,
                           std::stop_token stop) {
  auto [system, contents] = gemini_contents(msgs, images);
  Json body = {{"contents", contents}};
  apply_params("gemini", body, cfg);
  if (!system.empty()) body["systemInstruction"] = {{"parts", Json::array({{{"text", system}}})}};
  auto reply = post_json(client, fmt::format("{}/v1beta/models/{}:generateContent", trim_base(p.base_url), p.model),
                         {{"x-goog-api-key", p.api_key}}, body, stop);
  if (!reply) return fail(reply.error());
  std::string text = answer_text(*reply, "/candidates/0/content/parts/0/text");
  Calls calls;
  if (const Json* parts = at(*reply, "/candidates/0/content/parts"); parts && parts->is_array()) {
    for (const auto& part : *parts) {
      if (!part.is_object()) continue;
      auto fc = part.find("functionCall");
      if (fc == part.end() || !fc->is_object()) continue;
      auto name = fc->find("name");
      if (name == fc->end() || !name->is_string() || name->get_ref<const std::string&>().empty()) continue;
      auto args = fc->find("args");
      calls.emplace_back(name->get<std::string>(), args == fc->end() ? Json::object() : *args);
    }
  }
  append_calls_as_text(text, calls);
  if (text.empty()) return fail("响应中缺少 text");
  return Answer{std::move(text), usage_from_gemini(*reply)};
}

Result<Answer> chat_with_images(state::Ctx& ctx, const std::vector<ChatMessage>& msgs,
                                const std::vector<std::string>& images, std::stop_token stop) {
  auto provider = ctx.ai_config.get().active_provider();
  if (!provider) return fail("未配置任何 AI 提供方，请先在「AI 设置」中添加并启用一个");
  if (provider->api_key.empty()) return fail("提供方「{}」未填写 API Key", provider->name);
  AiConfig cfg = ctx.ai_config.get();
  auto client = http_client_for(provider->base_url, 120);
  if (!client) return fail(client.error());
  auto proto = protocol_of(*provider);
  if (proto == "gemini") return chat_gemini(*client, *provider, cfg, msgs, images, stop);
  if (proto == "claude") return chat_claude(*client, *provider, cfg, msgs, images, stop);
  return chat_openai(*client, *provider, cfg, msgs, images, stop);
}

Result<std::string> chat(state::Ctx& ctx, const std::vector<ChatMessage>& msgs, std::stop_token stop) {
  auto r = chat_with_images(ctx, msgs, {}, stop);
  if (!r) return fail(r.error());
  return std::move(r->text);
}

}  // namespace ai
