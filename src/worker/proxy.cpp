#include "worker/proxy.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json.hpp"
#include "worker/host.hpp"
#include "worker/state.hpp"

namespace worker {

namespace {

nlohmann::json chat_body(std::string_view session_id, std::string_view message, const std::vector<std::string>& images) {
  return nlohmann::json{{"images", images}, {"message", message}, {"session_id", session_id}};
}

// A turn larger than the worker takes is refused here, before a byte goes out, with words the
// user can act on. Escaping grows a text at most sixfold, so only a message whose own bytes come
// near the bound is written out to be measured.
Result<void> check_turn_size(std::string_view message, const std::vector<std::string>& images,
                             const nlohmann::json& body) {
  size_t raw = message.size();
  for (const auto& i : images) raw += i.size();
  if (raw <= kTrustedBodyLimit / 8) return {};
  const size_t bytes = util::json::dump(body).size();
  if (bytes <= kTrustedBodyLimit) return {};
  return fail(turn_too_large(bytes));
}

}  // namespace

std::string turn_too_large(size_t bytes) {
  return fmt::format("消息过大：连同附件共 {} MB，超过单条消息 {} MB 的上限，未发送", (bytes + (1u << 20) - 1) >> 20,
                     kTrustedBodyLimit >> 20);
}

std::expected<nlohmann::json, PostError> proxy_chat(state::Ctx& ctx, ChatRoute route, std::string_view session_id,
                                                    std::string_view message, const std::vector<std::string>& images,
                                                    std::stop_token stop, bool from_user) {
  auto body = chat_body(session_id, message, images);
  if (!from_user) body["from_user"] = false;
  if (auto fits = check_turn_size(message, images, body); !fits)
    return std::unexpected(PostError{std::move(fits.error()), false});
  return post_turn(ctx, route == ChatRoute::Auto ? kChatPath : kChatSinglePath, body, {}, std::move(stop));
}

std::expected<nlohmann::json, PostError> proxy_chat_stream(state::Ctx& ctx, std::string_view session_id,
                                                           std::string_view message,
                                                           const std::vector<std::string>& images,
                                                           std::string_view event_name, std::stop_token stop) {
  auto body = chat_body(session_id, message, images);
  body["event_name"] = event_name;
  if (auto fits = check_turn_size(message, images, body); !fits)
    return std::unexpected(PostError{std::move(fits.error()), false});
  return post_turn(ctx, kChatStreamPath, body, {}, std::move(stop));
}

}  // namespace worker
