// The native rounds of the active provider: the plain round, the streamed one with its
// fallback, the round raced against the user's stop, and the reading of error replies.
#include "ai/native_round.hpp"

#include "ai/adapter.hpp"
#include "ai/bodies.hpp"
#include "ai/oneshot.hpp"
#include "ai/params.hpp"
#include "ai/settings_store.hpp"
#include "ai/sse.hpp"
#include "state/ctx.hpp"
#include "util/json.hpp"
#include "util/task.hpp"
#include "util/utf8.hpp"

namespace ai {

using adapter::cancelled;
using adapter::member;
using adapter::str;

namespace {

constexpr uint64_t kRoundTimeoutSecs = 180;

}  // namespace

// ---- Errors ------------------------------------------------------------------------------------

std::string NativeErr::debug() const {
  std::string out = kind == Kind::Unsupported ? "Unsupported(\"" : "Other(\"";
  for (char c : message) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        else
          out += c;
    }
  }
  out += "\")";
  return out;
}

NativeErr native_err_from_resp(int status, std::string_view body) {
  std::string message = http_error(status, body);
  if (status >= 400 && status <= 499) {
    std::string lower = util::ascii_lower(body);
    for (std::string_view word : {"tool", "function", "schema"})
      if (lower.find(word) != std::string::npos) return NativeErr::unsupported(std::move(message));
  }
  return NativeErr::other(std::move(message));
}

std::expected<Json, NativeErr> read_json_native(int status, std::string_view body) {
  if (status < 200 || status > 299) return std::unexpected(native_err_from_resp(status, body));
  auto v = util::json::parse_limited(body, util::json::kOutsideDepth);
  if (!v) return std::unexpected(NativeErr::other(fmt::format("响应解析失败: {}", v.error())));
  if (const Json* e = member(&*v, "error"); e && e->is_object()) {
    const std::string* m = str(member(e, "message"));
    return std::unexpected(NativeErr::other(fmt::format("上游返回错误: {}", m ? *m : std::string("上游返回错误"))));
  }
  return std::move(*v);
}

NativeToolCall call_from_text(std::string id, std::string name, std::string_view arguments_text) {
  NativeToolCall c{std::move(id), std::move(name), Json::object(), std::nullopt};
  if (auto parsed = parse_arguments(arguments_text))
    c.arguments = std::move(*parsed);
  else
    c.invalid_arguments = std::string(arguments_text);
  return c;
}

// ---- The rounds --------------------------------------------------------------------------------

NativeResult chat_native_round(state::Ctx& ctx, const std::vector<ChatMessage>& msgs,
                               const std::vector<std::string>& images, const std::vector<ToolExchange>& exchanges,
                               std::stop_token stop) {
  auto snap = adapter::take_snapshot(ctx, "未配置任何 AI 提供方", kRoundTimeoutSecs);
  if (!snap) return std::unexpected(NativeErr::other(snap.error()));
  std::vector<Json> defs = native_tool_defs(ctx);
  RoundInput in = snap->input(msgs, images, stop);
  in.tools = NativeTools{defs, exchanges};
  return native_round(snap->client, in);
}

NativeResult chat_native_round_stream(state::Ctx& ctx, const std::vector<ChatMessage>& msgs,
                                      const std::vector<std::string>& images,
                                      const std::vector<ToolExchange>& exchanges, const NativeCallback& cb,
                                      std::stop_token stop, std::chrono::milliseconds idle) {
  auto snap = adapter::take_snapshot(ctx, "未配置任何 AI 提供方", kRoundTimeoutSecs, idle);
  if (!snap) return std::unexpected(NativeErr::other(snap.error()));
  std::vector<Json> defs = native_tool_defs(ctx);
  if (stop.stop_requested()) return std::unexpected(cancelled());

  bool streamed = false;
  RoundInput in = snap->input(msgs, images, stop);
  in.tools = NativeTools{defs, exchanges};
  in.stream = true;
  in.on_piece = [&](TokenKind kind, std::string_view piece) {
    streamed = true;
    if (cb) cb(NativeEvent{kind == TokenKind::Thinking ? NativeEvent::Kind::Reasoning : NativeEvent::Kind::Text, piece});
    return true;
  };
  NativeResult r = native_round(snap->stream_client, in);
  if (stop.stop_requested()) return std::unexpected(cancelled());
  if (r || r.error().is_unsupported() || r.error().message == kStreamStop || streamed) return r;
  // A server that asked for a pause gets it from the caller's retry, not a second request now.
  if (retry_after_of(r.error().message)) return r;

  // The stream failed before its first delta: one non-streamed round instead.
  NativeResult fallback = chat_native_round(ctx, msgs, images, exchanges, stop);
  if (stop.stop_requested()) return std::unexpected(cancelled());
  if (fallback && cb) {
    if (!fallback->reasoning.empty()) cb(NativeEvent{NativeEvent::Kind::Reasoning, fallback->reasoning});
    if (!fallback->text.empty()) cb(NativeEvent{NativeEvent::Kind::Text, fallback->text});
  }
  return fallback;
}

// ---- The round raced against the user's stop ---------------------------------------------------

std::optional<NativeResult> chat_native_round_interruptible(state::Ctx& ctx, const std::vector<ChatMessage>& msgs,
                                                            const std::vector<std::string>& images,
                                                            const std::vector<ToolExchange>& exchanges,
                                                            const NativeCallback& cb, std::stop_token interrupt,
                                                            std::chrono::milliseconds idle) {
  std::stop_source round;
  std::stop_callback relay(interrupt, [&round] { round.request_stop(); });
  if (round.stop_requested()) return std::nullopt;
  NativeResult r = chat_native_round_stream(ctx, msgs, images, exchanges, cb, round.get_token(), idle);
  if (round.stop_requested()) return std::nullopt;
  return r;
}

std::optional<NativeResult> chat_native_round_interruptible(state::Ctx& ctx, const std::vector<ChatMessage>& msgs,
                                                            const std::vector<std::string>& images,
                                                            const std::vector<ToolExchange>& exchanges,
                                                            const NativeCallback& cb, std::function<bool()> interrupted,
                                                            std::chrono::milliseconds poll) {
  if (interrupted && interrupted()) return std::nullopt;
  std::stop_source round;
  util::Task watcher;
  if (interrupted) {
    watcher = util::spawn("round-watch", [round, interrupted = std::move(interrupted), poll](std::stop_token st) mutable {
      while (util::sleep_for(st, poll)) {
        if (interrupted()) {
          round.request_stop();
          return;
        }
      }
    });
  }
  NativeResult r = chat_native_round_stream(ctx, msgs, images, exchanges, cb, round.get_token());
  watcher.request_stop();
  watcher.wait();
  if (round.stop_requested()) return std::nullopt;
  return r;
}

}  // namespace ai
