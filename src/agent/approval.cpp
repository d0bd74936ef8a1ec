#include "agent/approval.hpp"

#include <array>
#include <memory>

#include <nlohmann/json.hpp>

#include "agent/approval_table.hpp"
#include "audit/audit.hpp"
#include "registry/dispatch.hpp"
#include "state/ctx.hpp"
#include "util/utf8.hpp"
#include "worker/bridge.hpp"

namespace agent {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Whether the session's registered stop flag is set (no entry: not interrupted).
bool stop_flag_set(state::Ctx& ctx, const std::string& session_id) {
  auto flags = ctx.stop_flags.lock();
  auto it = flags->find(session_id);
  return it != flags->end() && it->second && it->second->load();
}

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

bool auto_pass(std::string_view mode, std::string_view name) {
  if (mode == "allow_all") return true;
  if (mode != "auto") return false;
  const std::string lower = util::ascii_lower(name);
  static constexpr std::array<std::string_view, 5> kOwn = {"memory", "add_tool", "list_tools", "add_memory",
                                                           "plan_update"};
  for (std::string_view own : kOwn)
    if (lower == own) return true;
  static constexpr std::array<std::string_view, 6> kReadOnly = {"get", "read", "list", "view", "query", "search"};
  for (std::string_view verb : kReadOnly) {
    if (lower == verb) return true;
    if (lower.size() > verb.size() && lower.starts_with(verb) && lower[verb.size()] == '_') return true;
  }
  return false;
}

Result<void> request_approval(state::Ctx& ctx, std::string_view actor, std::string_view tool, const Json& params,
                              const std::optional<std::string>& session_id, std::stop_token stop,
                              ApprovalWait wait) {
  const std::string name(tool);

  // Nothing would ever see the request: refuse now rather than after the whole wait.
  if (!worker::has_approver(ctx)) {
    std::string reason = fmt::format("No window is open to approve the tool call `{}`; auto-rejected", name);
    audit::record(ctx, actor, "tool.rejected", name, Json{{"reason", reason}}, false);
    return fail(std::move(reason));
  }

  const std::string id = fmt::format("ap-{}", ctx.approval_seq.fetch_add(1));
  auto decision = std::make_shared<util::Channel<bool>>();
  // The entry's handle closes the channel once the entry and every copy an answerer took are
  // gone, so an entry dropped without an answer ends the wait instead of running into the time-out.
  auto closer = std::shared_ptr<void>(nullptr, [decision](void*) { decision->close(); });
  std::shared_ptr<util::Channel<bool>> sender(closer, decision.get());
  closer.reset();
  ctx.approvals.lock()->insert_or_assign(id, PendingApproval{name, params, Clock::now(), std::move(sender)});
  PendingEntry entry(ctx, id);

  worker::emit_ui(ctx, worker::kApprovalEvent, Json{{"id", id}, {"tool", name}, {"params", params}});
  audit::record(ctx, actor, "tool.approval_request", name, Json{{"params", registry::audit_params(params)}}, true);

  const auto deadline = Clock::now() + wait.limit;
  Outcome outcome = Outcome::rejected;
  std::string reason;
  while (true) {
    if (auto answer = decision->recv_for(wait.poll, stop)) {
      if (*answer) {
        outcome = Outcome::approved;
      } else {
        reason = fmt::format("User rejected the tool call `{}`", name);
      }
      break;
    }
    if (stop.stop_requested()) {
      outcome = Outcome::cancelled;
      reason = std::string(registry::kCallCancelled);
      break;
    }
    if (decision->closed()) {
      reason = "Approval channel closed; auto-rejected";
      break;
    }
    if (session_id && stop_flag_set(ctx, *session_id)) {
      outcome = Outcome::cancelled;
      reason = "对话已中断";
      break;
    }
    if (Clock::now() >= deadline) {
      reason = fmt::format("Approval timed out ({}s); auto-rejected",
                           std::chrono::duration_cast<std::chrono::seconds>(wait.limit).count());
      break;
    }
  }
  entry.remove();

  switch (outcome) {
    case Outcome::approved:
      audit::record(ctx, "user", "tool.approved", name, Json::object(), true);
      return {};
    case Outcome::rejected:
      audit::record(ctx, "user", "tool.rejected", name, Json{{"reason", reason}}, false);
      break;
    case Outcome::cancelled:
      audit::record(ctx, "user", "tool.approval_cancelled", name, Json{{"reason", reason}}, false);
      break;
  }
  return fail(std::move(reason));
}

}  // namespace agent
