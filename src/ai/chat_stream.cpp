#include "ai/chat_stream.hpp"

#include "ai/params.hpp"
#include "ai/settings_store.hpp"
#include "state/ctx.hpp"

namespace ai {

bool fallback_allowed(std::string_view err) {
  if (err == kStreamStop) return false;
  // A rejected key, a refused permission or a rate limit fails the same way without streaming.
  for (std::string_view status : {"HTTP 401 ", "HTTP 403 ", "HTTP 429 "})
    if (err.starts_with(status)) return false;
  return true;
}

Result<Answer> chat_stream_with_images(state::Ctx& ctx, const std::vector<ChatMessage>& msgs,
                                       const std::vector<std::string>& images, StreamCallback on_piece,
                                       std::stop_token stop) {
  // One copy of the settings, so that the provider and the parameters come from one version.
  const AiConfig cfg = ctx.ai_config.get();
  const auto provider = cfg.active_provider();
  if (!provider) return fail("未配置任何 AI 提供方，请先在「AI 设置」中添加并启用一个");
  if (provider->api_key.empty()) return fail("提供方「{}」未填写 API Key", provider->name);
  auto client = http_client_for(provider->base_url, 180);
  if (!client) return fail(client.error());
  const std::string_view proto = protocol_of(*provider);

  // Whether answer text reached the caller: a second answer after it would show the text twice.
  bool text_delivered = false;
  StreamCallback counted = [&](TokenKind kind, std::string_view text) {
    if (kind == TokenKind::Text && !text.empty()) text_delivered = true;
    return on_piece(kind, text);
  };
  Result<Answer> streamed = proto == "gemini"   ? stream_gemini(*client, *provider, cfg, msgs, images, counted, stop)
                            : proto == "claude" ? stream_claude(*client, *provider, cfg, msgs, images, counted, stop)
                                                : stream_openai(*client, *provider, cfg, msgs, images, counted, stop);
  if (streamed) return streamed;
  if (stop.stop_requested()) return fail(std::string(kStreamStop));
  if (text_delivered || !fallback_allowed(streamed.error())) return streamed;

  Result<Answer> whole = proto == "gemini"   ? chat_gemini(*client, *provider, cfg, msgs, images, stop)
                         : proto == "claude" ? chat_claude(*client, *provider, cfg, msgs, images, stop)
                                             : chat_openai(*client, *provider, cfg, msgs, images, stop);
  if (stop.stop_requested()) return fail(std::string(kStreamStop));
  if (!whole) return whole;
  on_piece(TokenKind::Text, whole->text);
  return whole;
}

Result<Answer> chat_stream(state::Ctx& ctx, const std::vector<ChatMessage>& msgs, StreamCallback on_piece,
                           std::stop_token stop) {
  return chat_stream_with_images(ctx, msgs, {}, std::move(on_piece), stop);
}

}  // namespace ai
