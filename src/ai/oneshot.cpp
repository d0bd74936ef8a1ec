#include "ai/oneshot.hpp"

#include <algorithm>

#include "ai/adapter.hpp"
#include "ai/bodies.hpp"
#include "ai/convert.hpp"
#include "ai/params.hpp"
#include "ai/settings_store.hpp"
#include "ai/sse.hpp"
#include "net/status.hpp"
#include "state/ctx.hpp"
#include "util/utf8.hpp"

namespace ai {

namespace {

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

Result<RawReply> send_lenient(const net::HttpClient& client, net::Request req, std::stop_token stop) {
  RawReply out;
  auto r = client.stream(
      std::move(req),
      [&](const net::Response& head) {
        out.status = head.status;
        out.retry_after = retry_after_of_head(head);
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

Result<Answer> chat_with_images(state::Ctx& ctx, const std::vector<ChatMessage>& msgs,
                                const std::vector<std::string>& images, std::stop_token stop) {
  auto snap = adapter::take_snapshot(ctx, "未配置任何 AI 提供方，请先在「AI 设置」中添加并启用一个", 120);
  if (!snap) return fail(snap.error());
  return text_round(snap->client, snap->input(msgs, images, stop));
}

Result<std::string> chat(state::Ctx& ctx, const std::vector<ChatMessage>& msgs, std::stop_token stop) {
  auto r = chat_with_images(ctx, msgs, {}, stop);
  if (!r) return fail(r.error());
  return std::move(r->text);
}

}  // namespace ai
