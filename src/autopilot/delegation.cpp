#include "autopilot/delegation.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "audit/audit.hpp"
#include "config/config.hpp"
#include "goal/goal.hpp"
#include "goal/store.hpp"
#include "registry/dispatch.hpp"
#include "registry/subagent_table.hpp"
#include "state/ctx.hpp"
#include "util/task.hpp"
#include "util/utf8.hpp"

namespace delegation {

namespace {

using Json = nlohmann::json;
constexpr std::string_view kActor = "host";

struct Picked {
  std::string id;
  std::string content;
  std::string goal_id;
};

std::optional<Picked> pick(state::Ctx& ctx) {
  // Goal lock, then to-do lock inside it: the store's lock order.
  auto goals = ctx.goals.lock();
  std::set<std::string, std::less<>> active;
  for (const auto& g : *goals)
    if (g.status == "active") active.insert(g.id);
  auto todos = ctx.todos.lock();
  for (const auto& t : *todos)
    if (t.status == "pending" && t.goal_id && active.contains(*t.goal_id)) return Picked{t.id, t.content, *t.goal_id};
  return std::nullopt;
}

std::optional<std::string> goal_title(state::Ctx& ctx, std::string_view id) {
  auto goals = ctx.goals.lock();
  for (const auto& g : *goals)
    if (g.id == id) return g.title;
  return std::nullopt;
}

bool is_no_place(const std::string& error) {
  // The tool's own refusal when every place is taken; the limit's wording is the same as ours.
  return error.starts_with("已有 ") && error.find("个子代理在跑") != std::string::npos;
}

}  // namespace

uint64_t limit_of(uint32_t subagent_max) { return std::clamp<uint64_t>(subagent_max, 1, 8); }

std::string task_text(std::string_view goal_title, std::string_view todo_content) {
  return fmt::format("{}\n\n目标：{}\n待办：{}\n\n{}", kTaskIntro, goal_title, todo_content, kTaskAsk);
}

std::string title_of(std::string_view todo_content) {
  return fmt::format("子代理 · {}", util::cut_chars(todo_content, kTitleChars));
}

void run_delegated(const std::shared_ptr<state::Ctx>& ctx, const std::string& todo_id, std::string_view task,
                   std::string_view title) {
  auto failed = [&](const std::string& error) {
    audit::record(*ctx, kActor, "subagent.delegate_failed", todo_id, Json{{"error", error}}, false);
    // Nothing ran: the item waits for the next free place instead of staying in progress.
    if (is_no_place(error)) (void)goal::update_todo_status(ctx->goal_store, todo_id, "pending");
  };
  const std::string_view trimmed = util::trim(task);
  const uint64_t limit = limit_of(ctx->config.lock()->subagent_max);
  const uint64_t running = ctx->subagents.depth.load();
  if (running >= limit) return failed(fmt::format(fmt::runtime(kNoPlace), running, limit));
  Json params{{"task", std::string(trimmed)}};
  if (const std::string_view t = util::trim(title); !t.empty()) params["title"] = std::string(t);
  auto r = registry::invoke(*ctx, "builtin.sub_agent", std::move(params), kActor, std::nullopt);
  if (!r) return failed(r.error());
  (void)goal::update_todo_status(ctx->goal_store, todo_id, "completed");
  uint64_t chars = 0;
  Json session = nullptr;
  if (r->is_object()) {
    if (auto a = r->find("final_answer"); a != r->end() && a->is_string())
      chars = util::char_count(a->get_ref<const std::string&>());
    if (auto s = r->find("session_id"); s != r->end()) session = *s;
  }
  audit::record(*ctx, kActor, "subagent.delegate_done", todo_id, Json{{"answer_chars", chars}, {"session_id", session}},
                true);
}

std::optional<std::string> auto_step(const std::shared_ptr<state::Ctx>& ctx, util::Task* started) {
  bool on = false;
  uint32_t max = 0;
  {
    auto cfg = ctx->config.lock();
    on = cfg->auto_delegate;
    max = cfg->subagent_max;
  }
  if (!on) return std::nullopt;
  if (ctx->subagents.depth.load() >= limit_of(max)) return std::nullopt;
  auto item = pick(*ctx);
  if (!item) return std::nullopt;
  const auto title = goal_title(*ctx, item->goal_id);
  std::string task = task_text(title ? *title : kNoGoal, item->content);
  std::string name = title_of(item->content);
  (void)goal::update_todo_status(ctx->goal_store, item->id, "in_progress");
  audit::record(*ctx, kActor, "subagent.delegate", item->id,
                Json{{"goal", title ? *title : std::string()}, {"todo", item->content}}, true);
  try {
    auto t = util::spawn("delegate", [ctx, id = item->id, task = std::move(task), name = std::move(name)] {
      run_delegated(ctx, id, task, name);
    });
    if (started) *started = std::move(t);
  } catch (const std::system_error& e) {
    // No thread, so nothing ran: the item waits for the next step.
    audit::record(*ctx, kActor, "subagent.delegate_failed", item->id, Json{{"error", e.what()}}, false);
    (void)goal::update_todo_status(ctx->goal_store, item->id, "pending");
    return std::nullopt;
  }
  return item->id;
}

}  // namespace delegation
