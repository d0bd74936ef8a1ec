#include "terminal/turn.hpp"

#include <atomic>

#include <nlohmann/json.hpp>

#include "agent/history.hpp"
#include "agent/turn_table.hpp"
#include "agent/usage.hpp"
#include "ai/native_round.hpp"
#include "ai/usage.hpp"
#include "session/session.hpp"
#include "session/sync.hpp"
#include "state/ctx.hpp"
#include "util/record.hpp"

namespace tui {

namespace turn_parts {

using Json = nlohmann::json;
using Flag = std::shared_ptr<std::atomic<bool>>;

constexpr std::string_view kInterrupted = "对话已中断";

std::vector<ai::ChatMessage> messages_of(state::Ctx& ctx, const std::string& id) {
  auto store = ctx.sessions.lock();
  auto* s = store->get_mut(id);
  return s ? s->messages : std::vector<ai::ChatMessage>{};
}

class SingleRound final : public TurnDriver {
 public:
  Result<std::vector<ai::ChatMessage>> run(const std::shared_ptr<state::Ctx>& ctx_ptr, std::string_view session_id,
                                           std::string_view text, std::vector<std::string> images,
                                           const TurnEventFn& on_event, std::stop_token stop) override {
    state::Ctx& ctx = *ctx_ptr;
    std::string id;
    {
      auto store = ctx.sessions.lock();
      if (session_id.empty()) {
        auto* s = store->active_mut();
        if (s) id = s->id;
      } else if (store->get_mut(session_id)) {
        id = std::string(session_id);
      }
    }
    if (id.empty()) return fail("{}", agent::kNoSession);
    // The session's claim for one turn and its stop flag; both are given back on every exit.
    auto table = state::turn_table(ctx_ptr);
    auto claim = agent::acquire_turn(table, id);
    if (!claim) return fail("{}", claim.error());
    agent::InterruptGuard interrupt(table, id);
    {
      auto store = ctx.sessions.lock();
      auto* s = store->get_mut(id);
      if (!s) return fail("{}", agent::kNoSession);
      s->messages.push_back(ai::ChatMessage::user(std::string(text)));
      s->touch();
    }
    session::persist(ctx);

    auto model = agent::build_context(ctx, id);
    if (!model) return fail("{}", model.error());
    auto stopped = [&] { return interrupt.flag()->load() || stop.stop_requested(); };
    auto interrupted = [&]() -> Result<std::vector<ai::ChatMessage>> {
      on_event(Json{{"type", "error"}, {"error", kInterrupted}, {"interrupted", true}});
      return fail("{}", kInterrupted);
    };
    if (stopped()) return interrupted();
    on_event(Json{{"type", "round_start"}});
    auto cb = [&](ai::NativeEvent ev) {
      on_event(Json{{"type", ev.kind == ai::NativeEvent::Kind::Text ? "delta" : "think"}, {"text", ev.piece}});
    };
    auto round = ai::chat_native_round_interruptible(ctx, model->messages, images, {}, cb, stopped);
    if (!round || stopped()) return interrupted();
    if (!*round) {
      std::string err = ai::user_err((*round).error().message);
      on_event(Json{{"type", "error"}, {"error", err}});
      return fail("{}", err);
    }
    ai::NativeRound& r = **round;
    Json usage = agent::record_and_payload(ctx, id, r.usage);
    usage["type"] = "usage";
    on_event(usage);

    std::string answer = r.text;
    if (!r.calls.empty()) {
      std::string names;
      for (const auto& c : r.calls) names += (names.empty() ? "" : ", ") + c.name;
      answer += (answer.empty() ? "" : "\n\n") + ("[tools not run in this build: " + names + "]");
    }
    auto msg = ai::ChatMessage::assistant(answer);
    msg.thinking = agent::opt_thinking(r.reasoning);
    {
      auto store = ctx.sessions.lock();
      if (auto* s = store->get_mut(id)) {
        s->messages.push_back(std::move(msg));
        s->touch();
      }
    }
    session::persist(ctx);
    auto messages = messages_of(ctx, id);
    on_event(Json{{"type", "final"}, {"messages", util::json::to_value(messages)}});
    return messages;
  }
};

}  // namespace turn_parts

std::shared_ptr<TurnDriver> single_round_driver() { return std::make_shared<turn_parts::SingleRound>(); }

bool request_stop(state::Ctx& ctx, const std::string& session_id) { return agent::request_stop(ctx.turns, session_id); }

}  // namespace tui
