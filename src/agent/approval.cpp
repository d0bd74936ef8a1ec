#include "agent/approval.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/approval_table.hpp"
#include "agent/turn_table.hpp"
#include "audit/audit.hpp"
#include "registry/dispatch.hpp"
#include "registry/tooldef.hpp"
#include "state/ctx.hpp"
#include "util/ids.hpp"
#include "worker/bridge.hpp"

namespace agent {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Removes the pending entry when the wait ends by any path, an exception included, so that no
// listing shows a call that nobody waits for any more.
class PendingEntry {
 public:
  PendingEntry(state::Ctx& ctx, std::string id) : ctx_(ctx), id_(std::move(id)) {}
  ~PendingEntry() { remove(); }
  PendingEntry(const PendingEntry&) = delete;
  PendingEntry& operator=(const PendingEntry&) = delete;
  // The answering side may have removed it already.
  void remove() {
    if (done_) return;
    done_ = true;
    ctx_.approvals.lock()->erase(id_);
  }

 private:
  state::Ctx& ctx_;
  std::string id_;
  bool done_ = false;
};

enum class Outcome { approved, rejected, cancelled };

}  // namespace

std::string policy_id(const registry::ToolDef& tool) {
  return std::holds_alternative<registry::kind::Builtin>(tool.kind) ? tool.id : std::string();
}

bool auto_pass(std::string_view mode, std::string_view id, const Json& params) {
  if (mode == "allow_all") return true;
  if (mode != "auto") return false;
  static constexpr std::array<std::string_view, 3> kReadOnly = {"builtin.read_file", "builtin.shell_log",
                                                                "turn.memory"};
  if (std::find(kReadOnly.begin(), kReadOnly.end(), id) != kReadOnly.end()) return true;
  if (id == "builtin.skill") {
    // Only a save changes anything; every other action searches or is refused by the tool.
    auto action = params.is_object() ? params.find("action") : params.end();
    return !(params.is_object() && action != params.end() && action->is_string() && *action == "save");
  }
  return false;
}

Result<void> request_approval(state::Ctx& ctx, std::string_view actor, std::string_view tool, const Json& params,
                              const std::optional<std::string>& session_id, std::stop_token stop,
                              const ApprovalWait& wait) {
  const std::string name(tool);

  if (ctx.auto_approve_all.load()) {
    audit::record(ctx, actor, "tool.approved", name, Json{{"mode", "tui-auto"}}, true);
    return {};
  }

  // Nothing would ever see the request: refuse now rather than after the whole wait.
  if (!worker::has_approver(ctx)) {
    std::string reason = fmt::format("No window is open to approve the tool call `{}`; auto-rejected", name);
    audit::record(ctx, actor, "tool.rejected", name, Json{{"reason", reason}}, false);
    return fail(std::move(reason));
  }

  auto now = [&wait] { return wait.now ? wait.now() : Clock::now(); };
  // The limit counts from the request, before the entry is visible to anyone who answers.
  const auto deadline = now() + wait.limit;
  const std::string id = "ap-" + util::random_hex(16);
  auto decision = std::make_shared<util::Channel<ApprovalAnswer>>();
  // The entry's handle closes the channel once the entry and every copy an answerer took are
  // gone, so an entry dropped without an answer ends the wait instead of running into the time-out.
  auto closer = std::shared_ptr<void>(nullptr, [decision](void*) { decision->close(); });
  std::shared_ptr<util::Channel<ApprovalAnswer>> sender(closer, decision.get());
  closer.reset();
  ctx.approvals.lock()->insert_or_assign(id, PendingApproval{name, params, Clock::now(), std::move(sender)});
  PendingEntry entry(ctx, id);

  worker::emit_ui(ctx, worker::kApprovalEvent, Json{{"id", id}, {"tool", name}, {"params", params}});
  audit::record(ctx, actor, "tool.approval_request", name, Json{{"params", registry::audit_params(params)}}, true);

  Outcome outcome = Outcome::rejected;
  std::string reason;
  std::optional<ApprovalAnswer> answer;
  while (true) {
    if ((answer = decision->recv_for(wait.poll, stop))) break;
    if (stop.stop_requested()) {
      outcome = Outcome::cancelled;
      reason = std::string(registry::kCallCancelled);
      break;
    }
    if (decision->closed()) {
      reason = "Approval channel closed; auto-rejected";
      break;
    }
    if (session_id && interrupted(ctx.turns, *session_id)) {
      outcome = Outcome::cancelled;
      reason = "对话已中断";
      break;
    }
    if (now() >= deadline) {
      reason = fmt::format("Approval timed out ({}s); auto-rejected",
                           std::chrono::duration_cast<std::chrono::seconds>(wait.limit).count());
      break;
    }
  }
  // From here on an answer is refused to its sender; one that got in before still counts, since
  // its sender was told that it did.
  decision->close();
  if (!answer && outcome == Outcome::rejected) answer = decision->try_recv();
  entry.remove();

  if (answer) {
    if (answer->allow) {
      audit::record(ctx, "user", "tool.approved", name, Json{{"answered_by", answer->by}}, true);
      return {};
    }
    reason = fmt::format("User rejected the tool call `{}`", name);
    audit::record(ctx, "user", "tool.rejected", name, Json{{"answered_by", answer->by}, {"reason", reason}}, false);
    return fail(std::move(reason));
  }
  const char* action = outcome == Outcome::cancelled ? "tool.approval_cancelled" : "tool.rejected";
  audit::record(ctx, "user", action, name, Json{{"reason", reason}}, false);
  return fail(std::move(reason));
}

Result<void> answer_approval(state::Ctx& ctx, std::string_view id, bool allow, std::string_view by) {
  std::shared_ptr<util::Channel<ApprovalAnswer>> channel;
  {
    auto map = ctx.approvals.lock();
    auto it = map->find(std::string(id));
    if (it == map->end()) return fail(std::string(kNoSuchApproval));
    channel = std::move(it->second.decision);
    map->erase(it);
  }
  // Refused once the wait has ended without it.
  if (!channel || !channel->send(ApprovalAnswer{allow, std::string(by)})) return fail(std::string(kNoSuchApproval));
  return {};
}

Json list_approvals(state::Ctx& ctx) {
  struct Row {
    std::string id;
    PendingApproval entry;
  };
  std::vector<Row> rows;
  {
    auto map = ctx.approvals.lock();
    for (const auto& [id, e] : *map) rows.push_back({id, PendingApproval{e.tool, e.params, e.raised, nullptr}});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.entry.raised < b.entry.raised; });
  const auto now = Clock::now();
  Json out = Json::array();
  for (auto& r : rows) {
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - r.entry.raised).count();
    out.push_back(Json{{"age_secs", age < 0 ? 0 : age},
                       {"id", std::move(r.id)},
                       {"params", std::move(r.entry.params)},
                       {"tool", std::move(r.entry.tool)}});
  }
  return out;
}

}  // namespace agent
