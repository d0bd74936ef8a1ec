#include "worker/proxy.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json_writer.hpp"
#include "worker/host.hpp"
#include "worker/state.hpp"

namespace worker {

namespace {

// A chat route's body, written straight to text (keys in the order a tree's text has them): a
// tree would hold the message's pictures once more, and its text once again while growing.
std::string chat_body(std::string_view session_id, std::string_view message, const std::vector<std::string>& images,
                      const std::string_view* event_name, bool from_user) {
  size_t size = 96 + session_id.size() + message.size() + (event_name ? event_name->size() : 0);
  for (const auto& i : images) size += i.size() + 3;
  std::string out;
  out.reserve(size);
  util::json::Writer w(out);
  w.begin_object();
  if (event_name) {
    w.key("event_name");
    w.string(*event_name);
  }
  if (!from_user) {
    w.key("from_user");
    w.boolean(false);
  }
  w.key("images");
  w.begin_array();
  for (const auto& i : images) w.string(i);
  w.end_array();
  w.key("message");
  w.string(message);
  w.key("session_id");
  w.string(session_id);
  w.end_object();
  return out;
}

// A turn larger than the worker takes is refused here, before a byte goes out, with words the
// user can act on.
std::expected<nlohmann::json, PostError> post_chat(state::Ctx& ctx, std::string_view path, std::string body,
                                                   std::stop_token stop) {
  if (body.size() > kTrustedBodyLimit) return std::unexpected(PostError{turn_too_large(body.size()), false});
  return post_turn(ctx, path, std::move(body), {}, std::move(stop));
}

}  // namespace

std::string turn_too_large(size_t bytes) {
  return fmt::format("消息过大：连同附件共 {} MB，超过单条消息 {} MB 的上限，未发送", (bytes + (1u << 20) - 1) >> 20,
                     kTrustedBodyLimit >> 20);
}

std::expected<nlohmann::json, PostError> proxy_chat(state::Ctx& ctx, ChatRoute route, std::string_view session_id,
                                                    std::string_view message, const std::vector<std::string>& images,
                                                    std::stop_token stop, bool from_user) {
  return post_chat(ctx, route == ChatRoute::Auto ? kChatPath : kChatSinglePath,
                   chat_body(session_id, message, images, nullptr, from_user), std::move(stop));
}

std::expected<nlohmann::json, PostError> proxy_chat_stream(state::Ctx& ctx, std::string_view session_id,
                                                           std::string_view message,
                                                           const std::vector<std::string>& images,
                                                           std::string_view event_name, std::stop_token stop) {
  return post_chat(ctx, kChatStreamPath, chat_body(session_id, message, images, &event_name, true), std::move(stop));
}

}  // namespace worker
