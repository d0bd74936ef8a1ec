#include "http_api/chat.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/turn.hpp"
#include "audit/audit.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "http_api/guards.hpp"
#include "session/session.hpp"
#include "session/sync.hpp"
#include "state/ctx.hpp"
#include "util/record.hpp"
#include "util/utf8.hpp"

namespace http_api {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kChatPath = "/api/chat";

net::ServerResponse chat_error(std::string_view text, int status = 400) {
  return net::ServerResponse::json(util::json::Obj{{"error", text}}, status);
}

std::string string_member(const Json& body, const char* name) {
  if (!body.is_object()) return {};
  auto it = body.find(name);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool blank(std::string_view s) { return util::trim(s).empty(); }

}  // namespace

net::ServerResponse remote_chat(const std::shared_ptr<state::Ctx>& ctx, const net::ServerRequest& req) {
  const std::string address = chat_client_ip(*ctx, req.headers, req.peer.ip);
  if (auto wait = chat_rate_check(*ctx, address, "api")) return rate_limited_response(*wait);
  const std::string actor = chat_actor(req.headers);
  const uint32_t limit = ctx->config.lock()->max_active_per_ip;
  auto slot = active_acquire(ctx, address, limit);
  if (!slot) return too_active_response();

  static const Json kNone;
  const Json& body = req.json ? *req.json : kNone;
  const std::string message = string_member(body, "message");
  if (is_relayed(req.headers)) {
    if (auto cap = relay_text_over(*ctx, char_count(message), actor, kChatPath))
      return chat_error(fmt::format("relay text limit: message exceeds {} chars", *cap), 413);
  }
  std::vector<std::string> images;
  if (body.is_object()) {
    if (auto it = body.find("images"); it != body.end() && it->is_array()) {
      for (const auto& img : *it)
        if (img.is_string()) images.push_back(img.get<std::string>());
    }
  }
  const std::string session_id(util::trim(string_member(body, "session_id")));
  if (blank(message)) return chat_error("缺少 message 字段");
  if (session_id.empty())
    return chat_error(
        "缺少 session_id 字段：远程对话必须指定会话（每台设备自建独立会话，避免与桌面或其它设备串线）");
  if (auto refusal = moderation_input_check(*ctx, message, actor, kChatPath)) return std::move(*refusal);

  // The session exists on disk before the turn, so it stays even when the turn fails. An
  // existing session keeps its update time; one made here has none until its turn stores messages.
  session::merge_from_disk(*ctx, true);
  {
    auto store = ctx->sessions.lock();
    if (!store->get_mut(session_id)) store->get_or_create_mut(session_id).updated.clear();
  }
  session::persist(*ctx);

  // A client that hangs up frees its slot at once; its turn still ends and is saved.
  auto give_back = slot->release_on(req.stop);
  auto turn = engine::chat_auto(ctx, session_id, message, images);
  // An exchange that could not be stored (a full disk) is no answer: 507, the client may retry.
  if (!turn) return chat_error(turn.error(), turn.error().starts_with(agent::kNotSaved) ? 507 : 400);
  auto last = std::find_if(turn->rbegin(), turn->rend(), [](const auto& m) { return m.role == "assistant"; });
  std::string reply = last != turn->rend() ? last->content : std::string();
  reply = moderation_output_check(*ctx, reply, actor, kChatPath);
  // A withheld reply is withheld in the answer's messages too; the stored session keeps the
  // original on this machine.
  if (last != turn->rend()) last->content = reply;
  audit::record(*ctx, actor, "chat.remote", "ai", Json{{"reply_len", reply.size()}}, true);
  return net::ServerResponse::json(util::json::Obj{{"messages", util::json::to_value(*turn)}, {"reply", reply}});
}

}  // namespace http_api
