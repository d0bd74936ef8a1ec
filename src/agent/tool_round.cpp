#include "agent/tool_round.hpp"

#include <functional>
#include <limits>
#include <optional>
#include <stop_token>
#include <thread>

#include "agent/media.hpp"
#include "agent/reply.hpp"
#include "agent/session_append.hpp"
#include "agent/text_calls.hpp"
#include "agent/usage.hpp"
#include "registry/dispatch.hpp"
#include "state/ctx.hpp"
#include "util/channel.hpp"
#include "util/task.hpp"

namespace agent {

namespace {

using Json = util::json::Json;

// One started call: where its outcome arrives.
struct Slot {
  std::shared_ptr<util::Channel<CallOutcome>> outcome;
};

// The call's parameters as the tool sees them: arguments that were not JSON are marked so that
// the dispatcher refuses them and tells the model why.
Json call_params(const ai::NativeToolCall& call) {
  if (call.invalid_arguments) return Json{{std::string(ai::kInvalidArgsKey), *call.invalid_arguments}};
  return call.arguments;
}

// The threads tool calls run on. A thread that finished its call waits a while for the next one
// instead of ending, since starting a thread costs more than most calls; a call that finds no
// idle thread gets a new one at once, so calls left hanging after a stop (abandoned, their
// thread busy until they return) never hold up later calls of this or any other session.
util::Pool& call_threads() {
  // Never destroyed: abandoned calls may still be running while the process exits.
  static util::Pool* pool = new util::Pool(1, "tool-call", std::numeric_limits<size_t>::max(), std::chrono::seconds(30));
  return *pool;
}

Slot start_call(const std::shared_ptr<state::Ctx>& ctx, const std::string& session_id, const ai::NativeToolCall& call,
                const CallOptions& base, std::stop_token stop) {
  Slot slot{std::make_shared<util::Channel<CallOutcome>>()};
  if (call.name.empty()) {
    slot.outcome->send(CallOutcome{fail("Missing tool field")});
    return slot;
  }
  CallOptions options = base;
  options.stop = std::move(stop);
  // The channel closes when the job is let go, so a call that dies without an outcome is seen.
  auto ch = slot.outcome;
  auto closer = std::shared_ptr<void>(nullptr, [ch](void*) { ch->close(); });
  try {
    call_threads().post([ctx, session_id, name = call.name, params = call_params(call), options, ch, closer] {
      // The result goes to the turn before the call's statistics are written.
      registry::StatsAfterResult stats_after;
      CallOutcome out;
      try {
        out = run_tool_call(ctx, session_id, name, params, options);
      } catch (const std::exception& e) {
        out.result = fail("Tool call failed: {}", e.what());
      }
      ch->send(std::move(out));
    });
  } catch (const std::exception& e) {
    slot.outcome->send(CallOutcome{fail("Tool call failed: {}", e.what())});
  }
  return slot;
}

constexpr std::chrono::microseconds kOutcomeSpin{200};

RoundCallOutcome abandoned() { return RoundCallOutcome{CallOutcome{fail(std::string())}, true}; }

}  // namespace

std::vector<RoundCallOutcome> run_calls(const std::shared_ptr<state::Ctx>& ctx, const std::string& session_id,
                                        std::span<const ai::NativeToolCall> calls, const ToolRoundOptions& options) {
  const size_t n = calls.size();
  std::vector<std::optional<RoundCallOutcome>> outcomes(n);
  std::vector<Slot> slots;
  slots.reserve(n);

  // Every call holds the round's token; the turn's flag stops it at once.
  std::stop_source round;
  std::optional<std::stop_callback<std::function<void()>>> relay;
  if (options.stop) relay.emplace(options.stop->token(), std::function<void()>([&round] { round.request_stop(); }));
  auto stop_seen = [&] {
    if (round.stop_requested()) return true;
    if (!options.stop && interrupted(ctx->turns, session_id)) round.request_stop();
    return round.stop_requested();
  };

  // A call starts only while no stop has come.
  auto start_next = [&] {
    if (stop_seen()) return false;
    slots.push_back(start_call(ctx, session_id, calls[slots.size()], options.call, round.get_token()));
    return true;
  };
  while (slots.size() < std::min(n, kToolWindow) && start_next()) {
  }

  for (size_t i = 0; i < slots.size() && !stop_seen(); ++i) {
    auto& ch = *slots[i].outcome;
    // Most calls take microseconds: the turn looks for the outcome for a moment before it sleeps,
    // since falling asleep and being woken costs more than such a call.
    const auto spin_until = std::chrono::steady_clock::now() + kOutcomeSpin;
    while (true) {
      if (auto got = ch.try_recv()) {
        outcomes[i] = RoundCallOutcome{std::move(*got)};
        break;
      }
      if (stop_seen()) break;
      if (std::chrono::steady_clock::now() < spin_until && !ch.closed()) {
        std::this_thread::yield();
        continue;
      }
      if (auto got = ch.recv_for(options.stop_poll, round.get_token())) {
        outcomes[i] = RoundCallOutcome{std::move(*got)};
        break;
      }
      // A stop woke the wait: the stop's own handling below takes what the call answers.
      if (stop_seen()) break;
      if (ch.closed()) {
        // The call may have sent its outcome and closed between the wait and this look.
        auto got = ch.try_recv();
        outcomes[i] = got ? RoundCallOutcome{std::move(*got)}
                          : RoundCallOutcome{CallOutcome{fail("Tool call failed: the call ended without a result")}};
        break;
      }
    }
    if (outcomes[i] && slots.size() < n) start_next();
  }
  if (stop_seen()) {
    // Calls that finished keep their outcome. A running call has been told to stop; one whose
    // work was done all the same (it answers with a result within a short grace) keeps that
    // result, so that the record never calls done work interrupted. The rest are abandoned where
    // they stand, and calls never started stay so.
    const auto grace = std::chrono::steady_clock::now() + options.stop_poll;
    for (size_t j = 0; j < n; ++j) {
      if (outcomes[j]) continue;
      if (j < slots.size()) {
        const auto left = grace - std::chrono::steady_clock::now();
        auto got = left > left.zero() ? slots[j].outcome->recv_for(left) : slots[j].outcome->try_recv();
        if (got && got->result.has_value()) {
          outcomes[j] = RoundCallOutcome{std::move(*got)};
          continue;
        }
      }
      outcomes[j] = abandoned();
    }
  }
  std::vector<RoundCallOutcome> out;
  out.reserve(n);
  for (auto& o : outcomes) out.push_back(std::move(*o));
  return out;
}

Json round_tools_starting_event(std::span<const ai::NativeToolCall> calls) {
  Json pending = Json::array();
  for (const auto& c : calls) pending.push_back(Json{{"summary", tool_summary(c.name, c.arguments)}, {"tool", c.name}});
  return Json{{"count", calls.size()}, {"pending", std::move(pending)}, {"type", "round_tools_starting"}};
}

Json tools_event(std::string_view visible, std::span<const ai::ToolCallRecord> records) {
  Json calls = Json::array();
  for (const auto& r : records) calls.push_back(util::json::to_value(r));
  return Json{{"calls", std::move(calls)}, {"type", "tools"}, {"visible", visible}};
}

std::string tool_results_message(std::span<const ai::ToolCallRecord> records) {
  Json results = Json::array();
  for (const auto& r : records) results.push_back(Json{{"ok", r.ok}, {"result", r.result}, {"tool", r.tool}});
  return std::string(kToolResultsLead) + "\n" + util::json::dump(results, 2);
}

bool memory_only_round(std::span<const ai::NativeToolCall> calls) {
  for (const auto& c : calls) {
    if (c.name == "add_memory") continue;
    if (c.name == "skill" && c.arguments.is_object()) {
      auto action = c.arguments.find("action");
      if (action != c.arguments.end() && action->is_string() && *action == "save") continue;
    }
    return false;
  }
  return !calls.empty();
}

ToolRoundResult run_tool_round(const std::shared_ptr<state::Ctx>& ctx, const ToolRoundInput& in, TurnToolState& turn,
                               const ToolRoundObserver& observer, const ToolRoundOptions& options) {
  turn.tool_rounds += 1;
  if (observer) observer(round_tools_starting_event(in.calls));

  ToolRoundOptions call_options = options;
  if (!call_options.stop) call_options.stop = in.stop_flag;
  auto outcomes = run_calls(ctx, in.session_id, in.calls, call_options);
  const bool stopped = call_options.stop ? call_options.stop->load() : interrupted(ctx->turns, in.session_id);

  std::vector<ai::ToolCallRecord> records;
  records.reserve(in.calls.size());
  for (size_t i = 0; i < in.calls.size(); ++i) {
    const auto& call = in.calls[i];
    auto& o = outcomes[i];
    const bool ok = o.call.result.has_value();
    Json value;
    if (ok) {
      value = std::move(*o.call.result);
    } else {
      // What ran before the stop stays on record; what it cut short says so.
      value = Json(o.abandoned ? std::string(kInterrupted) : std::move(o.call.result.error()));
    }
    // The image of "view_image" goes to the model as an image with every later round, never as text.
    if (ok && o.call.tool_id == "builtin.view_image") {
      if (auto url = value.is_object() ? value.find("data_url") : value.end();
          value.is_object() && url != value.end() && url->is_string()) {
        if (!stopped) turn.tool_images.push_back(url->get<std::string>());
      }
      if (value.is_object()) value.erase("data_url");
    }
    extract_tool_image(*ctx, in.session_id, value);
    if (value.is_object()) {
      if (auto path = value.find("path"); path != value.end() && path->is_string())
        emit_preview_card(*ctx, in.session_id, path->get<std::string>());
    }
    records.push_back(ai::ToolCallRecord{call.name, call.arguments, ok, std::move(value)});
  }

  auto message = ai::ChatMessage::assistant(visible_text(in.answer));
  message.tool_calls = records;
  message.thinking = opt_thinking(in.reasoning);
  const std::string visible = message.content;
  std::string unsaved;
  store_message(*ctx, in.session_id, std::move(message), &unsaved);
  if (stopped) return {ToolRoundEnd::Stopped, {}, unsaved};
  if (observer) observer(tools_event(visible, records));

  if (memory_only_round(in.calls)) {
    if (in.stop_flag) clear_interrupt(ctx->turns, in.session_id, in.stop_flag);
    return {ToolRoundEnd::MemoryOnly, session_messages(*ctx, in.session_id), unsaved};
  }

  if (in.native) {
    ai::ToolExchange exchange;
    exchange.calls = in.calls;
    for (const auto& r : records) exchange.results.push_back(ai::ToolResult{r.result, r.ok});
    turn.exchanges.push_back(std::move(exchange));
  } else {
    turn.context.push_back(ai::ChatMessage::assistant(in.answer));
    turn.context.push_back(ai::ChatMessage::user(tool_results_message(records)));
  }
  return {ToolRoundEnd::NextRound, {}};
}

}  // namespace agent
