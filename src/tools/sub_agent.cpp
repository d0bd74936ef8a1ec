#include "tools/sub_agent.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "config/config.hpp"
#include "registry/dispatch.hpp"
#include "registry/params.hpp"
#include "registry/subagent.hpp"
#include "registry/subagent_table.hpp"
#include "registry/text.hpp"
#include "session/session.hpp"
#include "session/sync.hpp"
#include "agent/turn_table.hpp"
#include "state/ctx.hpp"
#include "util/channel.hpp"
#include "util/task.hpp"
#include "util/utf8.hpp"
#include "worker/bridge.hpp"

namespace tools {

namespace {

using util::json::Json;
using Clock = std::chrono::steady_clock;
using Messages = std::vector<ai::ChatMessage>;

bool stop_flag_set(state::Ctx& ctx, const std::string& session_id) { return agent::interrupted(ctx.turns, session_id); }

// The lock files by which every process of the data directory counts its sub-agents.
constexpr uint64_t kSharedSlots = 8;

std::filesystem::path slot_path(const std::filesystem::path& data_dir, uint64_t i) {
  return data_dir / "toolhomes" / "subagents" / fmt::format("slot-{}.lock", i);
}

// One of the shared slots, held (flock) for the life of the object.
class SharedSlot {
 public:
  // The first free slot below `limit`; none when every one is held. Without the folder (not
  // writable) the run goes on unshared, as a single process would.
  static std::optional<SharedSlot> take(const std::filesystem::path& data_dir, uint64_t limit) {
    std::error_code ec;
    std::filesystem::create_directories(slot_path(data_dir, 0).parent_path(), ec);
    bool any_opened = false;
    for (uint64_t i = 0; i < limit && i < kSharedSlots; ++i) {
      const int fd = ::open(slot_path(data_dir, i).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) continue;
      any_opened = true;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return SharedSlot(fd);
      ::close(fd);
    }
    if (!any_opened) return SharedSlot(-1);
    return std::nullopt;
  }
  SharedSlot(SharedSlot&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  SharedSlot& operator=(SharedSlot&&) = delete;
  ~SharedSlot() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit SharedSlot(int fd) : fd_(fd) {}
  int fd_;
};

uint64_t shared_slots_held(const std::filesystem::path& data_dir) {
  uint64_t held = 0;
  for (uint64_t i = 0; i < kSharedSlots; ++i) {
    const int fd = ::open(slot_path(data_dir, i).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ++held;
    } else {
      ::flock(fd, LOCK_UN);
    }
    ::close(fd);
  }
  return held;
}

// A session's place in the set of sub-sessions, given back when the last holder lets go: the
// run holds it, and so does its turn's thread, which may outlive a run that gave it up. So a
// turn still running can never start sub-agents of its own.
class SubSessionMark {
 public:
  SubSessionMark(state::Ctx& ctx, std::string session_id) : ctx_(ctx.shared_from_this()), id_(std::move(session_id)) {
    registry::register_sub_session(*ctx_, id_);
  }
  SubSessionMark(const SubSessionMark&) = delete;
  SubSessionMark& operator=(const SubSessionMark&) = delete;
  ~SubSessionMark() { registry::unregister_sub_session(*ctx_, id_); }

 private:
  std::shared_ptr<state::Ctx> ctx_;
  std::string id_;
};

// The end of a run that has its sub-session: on every way out (an exception and a dropped call
// included) it sends the end phase and "sessions-updated", lets go of its sub-session mark and
// gives the slot back, in that order.
class RunEnd {
 public:
  RunEnd(state::Ctx& ctx, registry::SubagentSlot slot, std::string session_id, std::optional<std::string> parent,
         std::string title, const SubAgentTiming& timing, Clock::time_point start)
      : ctx_(ctx),
        slot_(std::move(slot)),
        id_(std::move(session_id)),
        parent_(std::move(parent)),
        title_(std::move(title)),
        timing_(timing),
        start_(start),
        mark_(std::make_shared<SubSessionMark>(ctx, id_)) {}
  RunEnd(const RunEnd&) = delete;
  RunEnd& operator=(const RunEnd&) = delete;

  ~RunEnd() {
    try {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timing_.now() - start_).count();
      Json extra = {{"ms", std::max<int64_t>(ms, 0)}};
      if (outcome_ && *outcome_) {
        extra["answer_chars"] = util::char_count((**outcome_)["final_answer"].get_ref<const std::string&>());
        extra["truncated"] = (**outcome_)["truncated"];
        emit("done", std::move(extra));
      } else {
        extra["error"] = outcome_ ? outcome_->error() : std::string(registry::kCallCancelled);
        emit("error", std::move(extra));
      }
      worker::emit_ui(ctx_, "sessions-updated", Json(id_));
    } catch (...) {
      // The registration and the slot are given back below whatever the events did.
    }
    mark_.reset();
  }

  // For the turn's thread, which keeps the session marked for as long as it runs.
  std::shared_ptr<SubSessionMark> mark() const { return mark_; }

  void emit(std::string_view phase, Json extra) {
    registry::emit_subagent(ctx_, phase, id_, parent_ ? std::optional<std::string_view>(*parent_) : std::nullopt,
                            title_, slot_.depth(), std::move(extra));
  }

  // What the tool returns; kept for the end phase.
  const Result<Json>& finish(Result<Json> outcome) {
    outcome_ = std::move(outcome);
    return *outcome_;
  }

 private:
  state::Ctx& ctx_;
  registry::SubagentSlot slot_;
  std::string id_;
  std::optional<std::string> parent_;
  std::string title_;
  const SubAgentTiming& timing_;
  Clock::time_point start_;
  std::optional<Result<Json>> outcome_;
  std::shared_ptr<SubSessionMark> mark_;
};

Result<Json> answer_object(const std::string& session_id, const Messages& messages) {
  std::string answer = sub_agent_answer(messages);
  // Counted and cut in characters, so that a long answer in a multi-byte script keeps its length.
  const bool cut = util::char_count(answer) > kSubAgentAnswerChars;
  if (cut) answer = util::cut_chars_ellipsis(answer, kSubAgentAnswerChars);
  return Json{{"session_id", session_id},
              {"final_answer", std::move(answer)},
              {"truncated", cut},
              {"note", cut ? "Answer truncated for length; see the sub-session for the full process and answer (you "
                             "may send follow-up questions to it)"
                           : "The sub-session keeps the full execution log; you may send follow-up questions to it"}};
}

Result<Json> run(const SubAgentTiming& timing, state::Ctx& ctx, const Json& params,
                 const std::optional<std::string>& session_id, std::stop_token stop) {
  if (session_id && registry::is_sub_session(ctx, *session_id)) return fail(std::string(kSubAgentNoNesting));

  const uint64_t limit = sub_agent_limit(ctx.config.lock()->subagent_max);
  uint64_t running = 0;
  auto slot = registry::SubagentSlot::take(ctx.subagents, limit, running);
  if (!slot) return fail("已有 {} 个子代理在跑（并行上限 {}，可在设置里调整），等有位置再派生", running, limit);
  // The limit holds for the window and the worker together.
  auto shared = SharedSlot::take(ctx.data_dir, limit);
  if (!shared)
    return fail("已有 {} 个子代理在跑（并行上限 {}，可在设置里调整），等有位置再派生",
                std::max(shared_slots_held(ctx.data_dir), running), limit);
  // Unreachable through this tool alone; other code may count runs in the same table.
  if (slot->depth() >= kSubAgentSafetyLimit) return fail(std::string(kSubAgentSafetyCap));

  const std::string* task = registry::params::text(params, "task");
  if (!task) return fail("Missing parameter: task");
  if (util::trim(*task).empty()) return fail("task cannot be empty");
  const std::string* title_param = registry::params::text(params, "title");
  const std::string title = title_param ? *title_param : std::string(kSubAgentDefaultTitle);

  const auto start = timing.now();
  session::Session sub = session::Session::make(title);
  const std::string sid = sub.id;
  ctx.sessions.lock()->sessions.push_back(std::move(sub));
  session::persist(ctx);

  // Registered before the run is announced: a stop asked as soon as its events are seen finds
  // this flag, whether or not the turn has registered its own yet, and reaches the turn through
  // its token below (and through the flag itself, which the engine's turn watches too).
  struct EarlyStop {
    agent::TurnTable& table;
    std::string sid;
    agent::StopFlag flag;
    ~EarlyStop() { agent::clear_interrupt(table, sid, flag); }
  } early{ctx.turns, sid, agent::register_interrupt(ctx.turns, sid)};

  RunEnd end(ctx, std::move(*slot), sid, session_id, title, timing, start);
  const Json preview = {{"task", registry::safe_trunc(*task, kSubAgentPreviewBytes)}};
  end.emit("spawn", preview);
  worker::emit_ui(ctx, "sessions-updated", Json(sid));
  end.emit("start", preview);

  // The turn runs on a thread of its own; its outcome arrives on the channel.
  auto done = std::make_shared<util::Channel<Result<Messages>>>();
  util::Task turn;
  try {
    turn = util::spawn("sub-agent", [&ctx, done, sid, message = *task, runner = ctx.backends.sub_turn(),
                                     mark = end.mark()](std::stop_token st) mutable {
      Result<Messages> r = fail("sub-agent turns are not available in this process");
      try {
        if (runner) r = runner(ctx, sid, message, st);
      } catch (const std::exception& e) {
        r = fail(e.what());
      } catch (...) {
        r = fail("the turn failed");
      }
      // The turn is over: its session leaves the set before the run hears of it.
      mark.reset();
      done->send(std::move(r));
      done->close();
    });
  } catch (const std::exception& e) {
    return end.finish(fail("Subtask failed: {} (sub-session {} keeps the process log)", e.what(), sid));
  }
  std::stop_callback stop_early(early.flag->token(), [&turn] { turn.request_stop(); });
  // A turn nobody waits for any more is asked to stop acting, through its token and through
  // the session's stop flag (which a turn run by the engine watches).
  auto drop_turn = [&] {
    turn.request_stop();
    registry::stop_subagent(ctx, sid);
  };

  const auto deadline = start + timing.wait_limit;
  std::optional<Result<Messages>> got;
  for (;;) {
    // Closed is read before the look for a result: the turn sends, then closes.
    const bool closed = done->closed();
    if (!got) got = done->try_recv();
    if (got) {
      if (!*got) return end.finish(fail("Subtask failed: {} (sub-session {} keeps the process log)", got->error(), sid));
      return end.finish(answer_object(sid, **got));
    }
    if (closed)
      return end.finish(fail("Subtask failed: {} (sub-session {} keeps the process log)",
                             "the turn ended without a result", sid));
    if (stop.stop_requested()) {
      drop_turn();
      return end.finish(fail(std::string(registry::kCallCancelled)));
    }
    if (session_id && stop_flag_set(ctx, *session_id)) {
      drop_turn();
      return end.finish(fail("Parent session interrupted; subtask stopped (sub-session {} keeps the progress)", sid));
    }
    const auto now = timing.now();
    if (now >= deadline) {
      drop_turn();
      return end.finish(fail(
          "Subtask timed out (15 min). Sub-session {} keeps the intermediate progress; you may keep waiting or inspect "
          "that session",
          sid));
    }
    got = done->recv_for(std::min<Clock::duration>(timing.poll, deadline - now), stop);
  }
}

}  // namespace

uint64_t sub_agents_running(state::Ctx& ctx) {
  return std::max(shared_slots_held(ctx.data_dir), ctx.subagents.depth.load());
}

uint64_t sub_agent_limit(uint32_t subagent_max) {
  return subagent_max == 0 ? 1 : std::min<uint64_t>(subagent_max, kSubAgentCeiling);
}

std::string sub_agent_answer(const std::vector<ai::ChatMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == "assistant" && !util::trim(it->content).empty()) return it->content;
  }
  return {};
}

registry::BuiltinHandler sub_agent_handler(SubAgentTiming timing) {
  auto t = std::make_shared<const SubAgentTiming>(std::move(timing));
  return [t](state::Ctx& ctx, const Json& params, const std::string&, const std::optional<std::string>& session_id,
             std::stop_token stop) { return run(*t, ctx, params, session_id, std::move(stop)); };
}

void install_sub_agent_tool(state::Ctx& ctx) { ctx.backends.set_builtin("sub_agent", sub_agent_handler()); }

}  // namespace tools
