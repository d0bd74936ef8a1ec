#include "ai/chat_stream.hpp"

#include "ai/params.hpp"
#include "ai/settings_store.hpp"
#include "state/ctx.hpp"
#include "ai/adapter.hpp"

namespace ai {

bool fallback_allowed(std::string_view err) {
  if (err == kStreamStop || retry_after_of(err)) return false;
  // A rejected key, a refused permission or a rate limit fails the same way without streaming.
  for (std::string_view status : {"HTTP 401 ", "HTTP 403 ", "HTTP 429 "})
    if (err.starts_with(status)) return false;
  return true;
}

Result<Answer> chat_stream_with_images(state::Ctx& ctx, const std::vector<ChatMessage>& msgs,
                                       const std::vector<std::string>& images, StreamCallback on_piece,
                                       std::stop_token stop, std::chrono::milliseconds idle,
                                       std::function<void()> after_read) {
  auto snap = adapter::take_snapshot(ctx, "未配置任何 AI 提供方，请先在「AI 设置」中添加并启用一个", 180, idle);
  if (!snap) return fail(snap.error());

  // Whether answer text reached the caller: a second answer after it would show the text twice.
  bool text_delivered = false;
  RoundInput in = snap->input(msgs, images, stop);
  in.stream = true;
  in.on_piece = [&](TokenKind kind, std::string_view text) {
    if (kind == TokenKind::Text && !text.empty()) text_delivered = true;
    return !on_piece || on_piece(kind, text);
  };
  in.after_read = std::move(after_read);
  Result<Answer> streamed = text_round(snap->stream_client, in);
  if (streamed) return streamed;
  if (stop.stop_requested()) return fail(std::string(kStreamStop));
  if (text_delivered || !fallback_allowed(streamed.error())) return streamed;

  in.stream = false;
  Result<Answer> whole = text_round(snap->client, in);
  if (stop.stop_requested()) return fail(std::string(kStreamStop));
  if (whole && on_piece) on_piece(TokenKind::Text, whole->text);
  return whole;
}

Result<Answer> chat_stream(state::Ctx& ctx, const std::vector<ChatMessage>& msgs, StreamCallback on_piece,
                           std::stop_token stop) {
  return chat_stream_with_images(ctx, msgs, {}, std::move(on_piece), stop);
}

}  // namespace ai
