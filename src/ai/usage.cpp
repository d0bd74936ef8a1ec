#include "ai/usage.hpp"

#include <fmt/format.h>
#include <unicode/unistr.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "util/utf8.hpp"

namespace ai {

namespace {

using nlohmann::json;

// A count is taken only from a non-negative JSON integer.
std::optional<uint64_t> count(const json& obj, const json::json_pointer& ptr) {
  if (!obj.is_object() || !obj.contains(ptr)) return std::nullopt;
  const json& v = obj.at(ptr);
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

const json& member(const json& v, const char* key) {
  static const json null_value;
  if (!v.is_object()) return null_value;
  auto it = v.find(key);
  return it == v.end() ? null_value : *it;
}

json::json_pointer P(const char* p) { return json::json_pointer(p); }

}  // namespace

TokenUsage usage_from_openai(const json& v) {
  const json& u = member(v, "usage");
  TokenUsage t;
  // Streams carry "usage": null in every piece but the last.
  if (!u.is_object()) return t;
  static const json::json_pointer prompt("/prompt_tokens"), completion("/completion_tokens"),
      nested_cached("/prompt_tokens_details/cached_tokens"), cache_hit("/prompt_cache_hit_tokens");
  t.prompt_tokens = count(u, prompt).value_or(0);
  t.completion_tokens = count(u, completion).value_or(0);
  auto nested = count(u, nested_cached);
  auto hit = count(u, cache_hit);
  t.cache_read_tokens = nested ? *nested : hit.value_or(0);
  t.cache_known = nested.has_value() || hit.has_value();
  return t;
}

TokenUsage usage_from_claude(const json& v) {
  const json& u = member(v, "usage");
  TokenUsage t;
  t.prompt_tokens = count(u, P("/input_tokens")).value_or(0);
  t.completion_tokens = count(u, P("/output_tokens")).value_or(0);
  auto read = count(u, P("/cache_read_input_tokens"));
  auto write = count(u, P("/cache_creation_input_tokens"));
  t.cache_read_tokens = read.value_or(0);
  t.cache_write_tokens = write.value_or(0);
  t.cache_known = read.has_value() || write.has_value();
  return t;
}

TokenUsage usage_from_gemini(const json& v) {
  const json& u = member(v, "usageMetadata");
  TokenUsage t;
  t.prompt_tokens = count(u, P("/promptTokenCount")).value_or(0);
  auto cand = count(u, P("/candidatesTokenCount"));
  t.completion_tokens = cand ? *cand : count(u, P("/totalTokenCount")).value_or(0);
  auto cached = count(u, P("/cachedContentTokenCount"));
  t.cache_read_tokens = cached.value_or(0);
  t.cache_known = cached.has_value();
  return t;
}

bool finish_truncated(std::string_view reason) {
  std::string lower;
  icu::UnicodeString::fromUTF8(icu::StringPiece(reason.data(), static_cast<int32_t>(reason.size())))
      .toLower()
      .toUTF8String(lower);
  for (std::string_view w : {"length", "max_tokens", "token_limit", "length_limit", "max_token_limit",
                             "max_output_tokens", "context_length_exceeded"})
    if (lower == w) return true;
  return false;
}

bool is_transient_net_error(std::string_view err) {
  std::string_view t = util::trim(err);
  if (t.empty() || t == kStreamStop) return false;
  if (t.starts_with(kNetTransient)) return true;
  if (t.starts_with("HTTP ")) return false;
  for (std::string_view w : {"上游返回错误", "响应解析失败", "流式无内容", "响应中缺少", "不支持"})
    if (t.find(w) != std::string_view::npos) return false;
  for (std::string_view w : {"error sending request", "error decoding response body", "timed out", "connection reset",
                             "connection refused", "broken pipe", "incomplete message", "请求失败", "流读取失败"})
    if (t.find(w) != std::string_view::npos) return true;
  return false;
}

namespace {

constexpr std::string_view kRetryAfterOpen = "[retry-after=";

// The wait marker right after the transient marker, and the text after it.
std::optional<std::pair<std::chrono::milliseconds, std::string_view>> split_wait(std::string_view err) {
  if (!err.starts_with(kNetTransient)) return std::nullopt;
  std::string_view rest = err.substr(kNetTransient.size());
  if (!rest.starts_with(kRetryAfterOpen)) return std::nullopt;
  rest.remove_prefix(kRetryAfterOpen.size());
  const size_t end = rest.find("ms]");
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  int64_t ms = 0;
  for (char c : rest.substr(0, end)) {
    if (c < '0' || c > '9' || ms > kRetryAfterCap.count()) return std::nullopt;
    ms = ms * 10 + (c - '0');
  }
  return std::pair{std::chrono::milliseconds(std::min<int64_t>(ms, kRetryAfterCap.count())), rest.substr(end + 3)};
}

}  // namespace

std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view value) {
  value = util::trim(value);
  if (value.empty()) return std::nullopt;
  int64_t whole = 0;
  size_t i = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    whole = std::min<int64_t>(whole * 10 + (value[i] - '0'), kRetryAfterCap.count());
  }
  if (i == 0) return std::nullopt;
  int64_t ms = whole * 1000;
  if (i < value.size()) {
    if (value[i] != '.') return std::nullopt;
    int64_t scale = 100;
    for (++i; i < value.size(); ++i) {
      if (value[i] < '0' || value[i] > '9') return std::nullopt;
      ms += (value[i] - '0') * scale;
      scale /= 10;
    }
  }
  return std::chrono::milliseconds(std::min<int64_t>(ms, kRetryAfterCap.count()));
}

std::string mark_retry_after(std::string_view err, std::chrono::milliseconds wait) {
  const int64_t ms = std::clamp<int64_t>(wait.count(), 0, kRetryAfterCap.count());
  if (auto inner = split_wait(err)) err = inner->second;
  else if (err.starts_with(kNetTransient)) err.remove_prefix(kNetTransient.size());
  return fmt::format("{}{}{}ms]{}", kNetTransient, kRetryAfterOpen, ms, err);
}

std::optional<std::chrono::milliseconds> retry_after_of(std::string_view err) {
  if (auto inner = split_wait(err)) return inner->first;
  return std::nullopt;
}

std::string user_err(std::string_view err) {
  if (!err.starts_with(kNetTransient)) return std::string(err);
  if (auto inner = split_wait(err)) return std::string(inner->second);
  std::string_view rest = err.substr(kNetTransient.size());
  // Leading white space goes; trailing white space stays.
  std::string_view trimmed = util::trim(rest);
  if (trimmed.empty()) return {};
  size_t start = static_cast<size_t>(trimmed.data() - rest.data());
  return std::string(rest.substr(start));
}

}  // namespace ai
