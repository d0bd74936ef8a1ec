#include "agent/stream_turn.hpp"

#include <nlohmann/json.hpp>

#include "agent/tool_round.hpp"
#include "state/ctx.hpp"
#include "util/record.hpp"
#include "worker/bridge.hpp"

namespace agent {

namespace {

using Json = util::json::Json;

class StreamEvents final : public TurnObserver {
 public:
  explicit StreamEvents(const StreamSink& sink) : sink_(sink) {}

  void emit(const Json& event) { sink_(event); }

  void started() override { started_ = true; }
  void round_start() override { emit(Json{{"type", "round_start"}}); }
  void piece(ai::TokenKind kind, std::string_view text) override {
    if (kind == ai::TokenKind::Text) emit(Json{{"text", text}, {"type", "delta"}});
    else if (kind == ai::TokenKind::Thinking) emit(Json{{"text", text}, {"type", "think"}});
  }
  // Replaces the plain turn's "chat-usage".
  void usage(state::Ctx&, const std::string&, const Json& payload) override {
    Json event = payload;
    event["type"] = "usage";
    emit(event);
  }
  void net_retry(uint32_t attempt, const std::string& error) override {
    emit(Json{{"attempt", attempt}, {"error", error}, {"type", "net_retry"}});
  }
  void tool_event(const Json& event) override { emit(event); }
  void continued(const std::string& visible) override { emit(Json{{"type", "continue"}, {"visible", visible}}); }
  void partial_stored(const std::string& stored) override { partial_ = stored; }

  bool started_ = false;
  std::string partial_;

 private:
  const StreamSink& sink_;
};

}  // namespace

Result<std::vector<ai::ChatMessage>> stream_turn(const std::shared_ptr<state::Ctx>& ctx, std::string_view session_id,
                                                 std::string_view message, const std::vector<std::string>& images,
                                                 const StreamSink& sink, const TurnOptions& options) {
  StreamEvents events(sink);
  auto outcome = run_turn(ctx, session_id, message, images, &events, options);
  if (!outcome) {
    if (events.started_) {
      Json event{{"error", outcome.error()}, {"type", "error"}};
      if (outcome.error() == kInterrupted) event["interrupted"] = true;
      else if (!events.partial_.empty()) event["partial"] = events.partial_;
      events.emit(event);
    }
    return fail(std::move(outcome.error()));
  }
  Json event{{"messages", util::json::to_value(outcome->messages)}, {"type", "final"}};
  if (outcome->memory_only) event["silent_save"] = true;
  events.emit(event);
  return std::move(outcome->messages);
}

Result<std::vector<ai::ChatMessage>> chat_turn_stream(const std::shared_ptr<state::Ctx>& ctx,
                                                      std::string_view session_id, std::string_view message,
                                                      const std::vector<std::string>& images,
                                                      std::string_view event_name, const TurnOptions& options) {
  TurnOptions o = options;
  o.stream_stops = true;
  const std::string name(event_name);
  return stream_turn(
      ctx, session_id, message, images, [&](const Json& event) { worker::emit_ui(*ctx, name, event); }, o);
}

}  // namespace agent
