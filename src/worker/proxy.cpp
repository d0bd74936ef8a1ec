#include "worker/proxy.hpp"

#include <nlohmann/json.hpp>

#include "worker/host.hpp"

namespace worker {

namespace {

nlohmann::json chat_body(std::string_view session_id, std::string_view message, const std::vector<std::string>& images) {
  return nlohmann::json{{"images", images}, {"message", message}, {"session_id", session_id}};
}

}  // namespace

std::expected<nlohmann::json, PostError> proxy_chat(state::Ctx& ctx, ChatRoute route, std::string_view session_id,
                                                    std::string_view message, const std::vector<std::string>& images,
                                                    std::stop_token stop, bool from_user) {
  auto body = chat_body(session_id, message, images);
  if (!from_user) body["from_user"] = false;
  return post_turn(ctx, route == ChatRoute::Auto ? kChatPath : kChatSinglePath, body, {}, std::move(stop));
}

std::expected<nlohmann::json, PostError> proxy_chat_stream(state::Ctx& ctx, std::string_view session_id,
                                                           std::string_view message,
                                                           const std::vector<std::string>& images,
                                                           std::string_view event_name, std::stop_token stop) {
  auto body = chat_body(session_id, message, images);
  body["event_name"] = event_name;
  return post_turn(ctx, kChatStreamPath, body, {}, std::move(stop));
}

}  // namespace worker
