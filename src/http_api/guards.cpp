#include "http_api/guards.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audit/audit.hpp"
#include "config/config.hpp"
#include "http_api/auth.hpp"
#include "security/moderation.hpp"
#include "state/ctx.hpp"

namespace http_api {

using Json = nlohmann::json;

bool is_relayed(const net::Headers& headers) { return headers.text("x-qav-via") == std::string_view("relay"); }

std::string chat_client_ip(state::Ctx& ctx, const net::Headers& headers, std::string_view peer_ip) {
  const bool guard = ctx.config.lock()->channel_guard;
  if (guard && is_relayed(headers)) {
    if (auto ip = headers.text("x-qav-client-ip")) {
      if (auto canon = canonical_ip(*ip)) return *canon;
    }
  }
  if (auto canon = canonical_ip(peer_ip)) return *canon;
  return std::string(peer_ip);
}

std::string chat_actor(const net::Headers& headers) {
  std::string_view token;
  if (auto auth = headers.text("authorization"); auth && auth->starts_with("Bearer ")) token = auth->substr(7);
  return actor_of(token);
}

std::optional<uint32_t> chat_rate_check(state::Ctx& ctx, std::string_view address, std::string_view family) {
  return chat_rate_check(ctx, address, family, std::chrono::steady_clock::now());
}

std::optional<uint32_t> chat_rate_check(state::Ctx& ctx, std::string_view address, std::string_view family,
                                        std::chrono::steady_clock::time_point now) {
  const uint32_t max = ctx.config.lock()->chat_rpm_max;
  if (max == 0) return std::nullopt;
  const std::string key = fmt::format("{}|{}", family, address);
  auto whole_secs = [&](auto t) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - t).count();
  };
  auto windows = ctx.chat_rate_windows.lock();
  // Drop the other keys whose windows have run out, so idle clients leave the table.
  for (auto it = windows->begin(); it != windows->end();) {
    if (it->first != key && (it->second.empty() || whole_secs(it->second.back()) >= 60)) it = windows->erase(it);
    else ++it;
  }
  auto& queue = (*windows)[key];
  while (!queue.empty() && whole_secs(queue.front()) >= 60) queue.pop_front();
  if (queue.size() < max) {
    queue.push_back(now);
    return std::nullopt;
  }
  const auto elapsed = whole_secs(queue.front());
  return static_cast<uint32_t>(std::clamp<int64_t>(60 - elapsed, 1, 60));
}

net::ServerResponse rate_limited_response(uint32_t wait_seconds) {
  return net::ServerResponse::json(util::json::Obj{{"error", "rate limited: too many chat requests, slow down and retry later"}},
                                   429)
      .with_header("Retry-After", std::to_string(wait_seconds));
}

ActiveGuard::ActiveGuard(std::string key, std::shared_ptr<state::Ctx> ctx)
    : held_(std::make_unique<Held>()) {
  held_->key = std::move(key);
  held_->ctx = std::move(ctx);
}

ActiveGuard::~ActiveGuard() { release(); }

void ActiveGuard::give_back(Held& h) {
  if (h.released.exchange(true)) return;
  auto active = h.ctx->chat_active.lock();
  auto it = active->find(h.key);
  if (it == active->end()) return;
  if (it->second <= 1) active->erase(it);
  else --it->second;
}

void ActiveGuard::release() {
  if (held_) give_back(*held_);  // else moved from
}

std::stop_callback<std::function<void()>> ActiveGuard::release_on(std::stop_token stop) {
  // The held state stays where it is when the guard moves.
  Held* h = held_.get();
  return std::stop_callback<std::function<void()>>(std::move(stop), std::function<void()>([h] {
                                                     if (h) give_back(*h);
                                                   }));
}

std::optional<ActiveGuard> active_acquire(const std::shared_ptr<state::Ctx>& ctx, std::string_view address,
                                          uint32_t limit) {
  {
    auto active = ctx->chat_active.lock();
    auto& count = (*active)[std::string(address)];
    if (static_cast<uint32_t>(limit - 1) < count) {
      if (count == 0) active->erase(std::string(address));
      return std::nullopt;
    }
    ++count;
  }
  return ActiveGuard(std::string(address), ctx);
}

net::ServerResponse too_active_response() {
  return net::ServerResponse::json(util::json::Obj{{"error", "too many concurrent requests from this ip, wait and retry"}}, 429)
      .with_header("Retry-After", "5");
}

size_t char_count(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

size_t oai_text_len(const Json& content) {
  if (content.is_string()) return char_count(content.get_ref<const std::string&>());
  size_t n = 0;
  if (content.is_array()) {
    for (const auto& part : content) {
      if (part.is_object()) {
        auto it = part.find("text");
        if (it != part.end() && it->is_string()) n += char_count(it->get_ref<const std::string&>());
      }
    }
  }
  return n;
}

std::optional<std::vector<std::string>> moderation_phrases(state::Ctx& ctx) {
  {
    auto cfg = ctx.config.lock();
    if (!cfg->moderation_enabled) return std::nullopt;
    if (cfg->blocked_words && !cfg->blocked_words->empty()) return *cfg->blocked_words;
  }
  return security::builtin_blocked_phrases();
}

std::optional<std::string> moderation_hit(state::Ctx& ctx, std::string_view text) {
  auto phrases = moderation_phrases(ctx);
  if (!phrases) return std::nullopt;
  return security::moderation_scan(text, *phrases);
}

std::optional<net::ServerResponse> moderation_input_check(state::Ctx& ctx, std::string_view text,
                                                          std::string_view actor, std::string_view target) {
  auto hit = moderation_hit(ctx, text);
  if (!hit) return std::nullopt;
  audit::record(ctx, actor, "chat.moderation_input", target, Json{{"hit", *hit}, {"len", text.size()}}, false);
  return net::ServerResponse::json(
      oai_error("moderation blocked: content violates usage policy", "content_policy_violation"), 403);
}

std::string moderation_output_check(state::Ctx& ctx, std::string_view text, std::string_view actor,
                                    std::string_view target) {
  auto hit = moderation_hit(ctx, text);
  if (!hit) return std::string(text);
  audit::record(ctx, actor, "chat.moderation_output", target, Json{{"hit", *hit}, {"len", text.size()}}, false);
  return std::string(kWithheldReply);
}

std::optional<uint32_t> relay_text_over(state::Ctx& ctx, size_t chars, std::string_view actor,
                                        std::string_view target) {
  const uint32_t cap = ctx.config.lock()->relay_max_text_chars;
  if (cap == 0 || chars <= cap) return std::nullopt;
  audit::record(ctx, actor, "http.relay_text_too_long", target, Json{{"cap", cap}, {"chars", chars}}, false);
  return cap;
}

Json oai_error(std::string_view message, std::string_view type, std::string_view code) {
  Json err{{"message", message}, {"type", type}};
  if (!code.empty()) err["code"] = code;
  return Json{{"error", std::move(err)}};
}

}  // namespace http_api
