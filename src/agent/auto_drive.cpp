#include "agent/auto_drive.hpp"

#include <fmt/format.h>

#include <optional>
#include <stop_token>

#include "agent/stream_turn.hpp"
#include "agent/turn_table.hpp"
#include "config/config.hpp"
#include "goal/goal.hpp"
#include "goal/store.hpp"
#include "session/session.hpp"
#include "state/ctx.hpp"
#include "util/task.hpp"
#include "util/utf8.hpp"

namespace agent {

namespace {

constexpr std::string_view kDriveMessage =
    "继续（自动推进）：目标「{}」尚未完成（待办 {}/{}）。{}全部完成后调用 plan_update(goal_status=achieved) "
    "将目标标记为 achieved。若必须等用户决策或输入才能继续，回复以 [WAIT] 开头并说明需要什么。";
constexpr std::string_view kNextStep = "下一步：「{}」。请执行这一步。";
constexpr std::string_view kSummaryStep = "所有待办均已完成，本目标已自动标记为 achieved。请简要总结成果。";

// The content of the last assistant message; "" when there is none.
std::string last_reply(const std::vector<ai::ChatMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (it->role == "assistant") return it->content;
  return {};
}

}  // namespace

std::optional<AutoDriveStep> auto_drive_next(state::Ctx& ctx, std::string_view session_id, std::string_view reply,
                                             std::string_view previous_reply,
                                             std::optional<uint32_t> previous_completed) {
  if (reply.find("[tool-loop-guard]") != std::string_view::npos ||
      reply.find("[repetition-guard]") != std::string_view::npos)
    return std::nullopt;
  if (util::trim_start(reply).starts_with("[WAIT]")) return std::nullopt;

  std::string goal_id, title;
  uint32_t total = 0, unfinished = 0;
  std::string next_item;
  {
    // Goals before to-do items, as every user of the two lists takes them.
    auto goals = ctx.goals.lock();
    auto todos = ctx.todos.lock();
    const goal::Goal* found = nullptr;
    for (const auto& g : *goals)
      if (g.status == "active" && g.session_id && *g.session_id == session_id) {
        found = &g;
        break;
      }
    if (!found) return std::nullopt;
    goal_id = found->id;
    title = found->title;
    for (const auto& t : *todos) {
      if (!t.goal_id || *t.goal_id != goal_id) continue;
      ++total;
      if (t.status == "completed") continue;
      if (unfinished++ == 0) next_item = t.content;
    }
  }
  const uint32_t completed = total - unfinished;

  // The same reply again goes on only when an item was completed since the last message.
  if (!previous_reply.empty() && reply == previous_reply && !(previous_completed && *previous_completed < completed))
    return std::nullopt;

  {
    auto counts = ctx.auto_drive_counts.lock();
    if (++(*counts)[goal_id] > kAutoDriveBudget) return std::nullopt;
  }

  std::string step;
  if (unfinished > 0) {
    step = fmt::format(fmt::runtime(kNextStep), next_item);
  } else {
    // The summary says the goal was marked achieved: only when it was.
    if (!goal::update_goal_status(ctx.goal_store, goal_id, "achieved")) return std::nullopt;
    step = std::string(kSummaryStep);
  }
  return AutoDriveStep{fmt::format(fmt::runtime(kDriveMessage), title, completed, total, step), completed};
}

void reset_auto_drive_budget(state::Ctx& ctx, std::string_view session_id) {
  std::vector<std::string> ids;
  {
    auto goals = ctx.goals.lock();
    for (const auto& g : *goals)
      if (g.session_id && *g.session_id == session_id) ids.push_back(g.id);
  }
  auto counts = ctx.auto_drive_counts.lock();
  for (const auto& id : ids) counts->erase(id);
}

Result<std::vector<ai::ChatMessage>> auto_drive(const std::shared_ptr<state::Ctx>& ctx, std::string_view session_id,
                                                std::string_view message, const std::vector<std::string>& images,
                                                const AutoDriveTurn& run_one, const AutoDriveOptions& options) {
  if (!ctx->config.lock()->auto_drive) return run_one(message, images, options.turn);
  if (options.from_user) reset_auto_drive_budget(*ctx, session_id);

  std::string target(session_id);
  if (target.empty()) target = ctx->sessions.lock()->active;

  // One stop flag for the whole loop, its turns and its pauses: a stop at any moment (also one
  // that comes as a turn ends) ends the loop, and no other work's registration displaces it.
  std::optional<InterruptGuard> own;
  TurnOptions turn_options = options.turn;
  if (!turn_options.stop) turn_options.stop = own.emplace(state::turn_table(ctx), target).flag();
  const StopFlag stop = turn_options.stop;
  std::stop_callback cancel_link(turn_options.cancel, [stop] { stop->store(true); });

  auto result = run_one(message, images, turn_options);
  std::string previous_reply;
  std::optional<uint32_t> previous_completed;
  while (result && !stop->load()) {
    const std::string reply = last_reply(*result);
    auto next = auto_drive_next(*ctx, session_id, reply, previous_reply, previous_completed);
    if (!next) break;
    previous_reply = reply;
    previous_completed = next->completed;
    if (!util::sleep_for(stop->token(), options.pause)) break;
    result = run_one(next->message, {}, turn_options);
  }
  return result;
}

Result<std::vector<ai::ChatMessage>> chat_turn_auto(const std::shared_ptr<state::Ctx>& ctx, std::string_view session_id,
                                                    std::string_view message, const std::vector<std::string>& images,
                                                    const AutoDriveOptions& options) {
  return auto_drive(
      ctx, session_id, message, images,
      [&](std::string_view m, const std::vector<std::string>& imgs, const TurnOptions& o)
          -> Result<std::vector<ai::ChatMessage>> {
        auto outcome = run_turn(ctx, session_id, m, imgs, nullptr, o);
        if (!outcome) return fail(std::move(outcome.error()));
        return std::move(outcome->messages);
      },
      options);
}

Result<std::vector<ai::ChatMessage>> chat_turn_stream_auto(const std::shared_ptr<state::Ctx>& ctx,
                                                           std::string_view session_id, std::string_view message,
                                                           const std::vector<std::string>& images,
                                                           std::string_view event_name,
                                                           const AutoDriveOptions& options) {
  return auto_drive(
      ctx, session_id, message, images,
      [&](std::string_view m, const std::vector<std::string>& imgs, const TurnOptions& o) {
        return chat_turn_stream(ctx, session_id, m, imgs, event_name, o);
      },
      options);
}

}  // namespace agent
