#pragma once
// The guards around a turn of the chat routes ("/api/chat", "/v1/chat/completions"): the
// client's address, a per-minute request window per route family and address, a count of
// running requests per address, the size cap of relayed text, and the moderation checks of the
// user's text and the reply. The tables live in the shared context; each is locked only for its
// short update. Any thread.
#include <atomic>
#include <functional>
#include <stop_token>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "net/http_types.hpp"

namespace state {
class Ctx;
}

namespace http_api {

inline constexpr std::string_view kWithheldReply = "The response was withheld by moderation (content policy).";

// The verified relayed client's address ("x-qav-via: relay" with the channel guard on and an
// address in "x-qav-client-ip"), else the connection's peer; canonical text either way.
std::string chat_client_ip(state::Ctx& ctx, const net::Headers& headers, std::string_view peer_ip);

// Whether the request came over the relay ("x-qav-via" exactly "relay").
bool is_relayed(const net::Headers& headers);

// The route's audit actor: actor_of the "Bearer " token of "Authorization", "agent:unknown"
// without one.
std::string chat_actor(const net::Headers& headers);

// nullopt: allowed (and counted); else the seconds to wait, 1..60. A refused request is not
// counted. Keys whose window has emptied are dropped, so the table keeps only recent clients.
std::optional<uint32_t> chat_rate_check(state::Ctx& ctx, std::string_view address, std::string_view family);
std::optional<uint32_t> chat_rate_check(state::Ctx& ctx, std::string_view address, std::string_view family,
                                        std::chrono::steady_clock::time_point now);
net::ServerResponse rate_limited_response(uint32_t wait_seconds);

// One running request of an address; the slot is given back when the guard goes away, or
// earlier through release().
class ActiveGuard {
 public:
  ActiveGuard(std::string key, std::shared_ptr<state::Ctx> ctx);
  ActiveGuard(ActiveGuard&& other) noexcept = default;
  ActiveGuard& operator=(ActiveGuard&&) = delete;
  ActiveGuard(const ActiveGuard&) = delete;
  ~ActiveGuard();

  // Gives the slot back now; only the first call (or the destructor) counts. Any thread.
  void release();
  // Gives the slot back as soon as `stop` fires (the client has gone), while the request
  // may still run on; the returned callback must not outlive the guard (it may move).
  std::stop_callback<std::function<void()>> release_on(std::stop_token stop);

 private:
  struct Held {
    std::string key;
    std::shared_ptr<state::Ctx> ctx;
    std::atomic<bool> released{false};
  };
  static void give_back(Held& h);
  std::unique_ptr<Held> held_;
};

// A slot while fewer than `limit` requests of the address run (0: no limit); nullopt when full.
std::optional<ActiveGuard> active_acquire(const std::shared_ptr<state::Ctx>& ctx, std::string_view address,
                                          uint32_t limit);
net::ServerResponse too_active_response();

// Characters (Unicode scalar values) of a UTF-8 text.
size_t char_count(std::string_view text);
// The text size of an OpenAI-style message content: a string's characters, or the sum of the
// "text" members of an array's parts; anything else 0.
size_t oai_text_len(const nlohmann::json& content);

// nullopt: pass; else the 403 refusal (audited "chat.moderation_input").
std::optional<net::ServerResponse> moderation_input_check(state::Ctx& ctx, std::string_view text,
                                                          std::string_view actor, std::string_view target);
// The text to deliver: unchanged, or the withheld sentence (audited "chat.moderation_output").
std::string moderation_output_check(state::Ctx& ctx, std::string_view text, std::string_view actor,
                                    std::string_view target);
// The first blocked phrase the text holds under the current settings, nothing audited.
std::optional<std::string> moderation_hit(state::Ctx& ctx, std::string_view text);
// The phrases checked under the current settings (the user's list, else the built-in one);
// nullopt while moderation is off.
std::optional<std::vector<std::string>> moderation_phrases(state::Ctx& ctx);

// Audits "http.relay_text_too_long" when a relayed text of `chars` exceeds the configured cap;
// returns the cap then (nullopt: within it, or no cap).
std::optional<uint32_t> relay_text_over(state::Ctx& ctx, size_t chars, std::string_view actor,
                                        std::string_view target);

// {"error": {"message", "type"[, "code"]}}.
nlohmann::json oai_error(std::string_view message, std::string_view type, std::string_view code = {});

}  // namespace http_api
