#include "worker/proxy.hpp"

#include <nlohmann/json.hpp>

#include "worker/host.hpp"

namespace worker {

namespace {

// A turn goes out on a connection of its own: only then does a refused connect prove that the
// worker never received it (see HostOptions::own_connection).
HostOptions turn_options() {
  HostOptions o;
  o.own_connection = true;
  return o;
}

nlohmann::json chat_body(std::string_view session_id, std::string_view message, const std::vector<std::string>& images) {
  return nlohmann::json{{"images", images}, {"message", message}, {"session_id", session_id}};
}

}  // namespace

Result<nlohmann::json> proxy_chat(state::Ctx& ctx, ChatRoute route, std::string_view session_id,
                                  std::string_view message, const std::vector<std::string>& images,
                                  std::stop_token stop, bool from_user) {
  auto body = chat_body(session_id, message, images);
  if (!from_user) body["from_user"] = false;
  return post_worker(ctx, route == ChatRoute::Auto ? kChatPath : kChatSinglePath, body, turn_options(),
                     std::move(stop));
}

Result<nlohmann::json> proxy_chat_stream(state::Ctx& ctx, std::string_view session_id, std::string_view message,
                                         const std::vector<std::string>& images, std::string_view event_name,
                                         std::stop_token stop) {
  auto body = chat_body(session_id, message, images);
  body["event_name"] = event_name;
  return post_worker(ctx, kChatStreamPath, body, turn_options(), std::move(stop));
}

}  // namespace worker
