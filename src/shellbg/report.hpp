#pragma once
// Job completion reports: when a background job of a chat session ends, the model that started
// it learns the result. The job reporter of a process takes the completion messages one after
// another, in the order they were sent, and for each writes a report (how the job ended, the
// command, the exit code, an instruction to the model, the head and tail of each output stream):
// a session that has a turn running in this process gets the report appended as a user message;
// an idle session gets a follow-up turn with the report as the user's message, through the
// context's follow-up hook (JobTable::follow_up, installed by the turn loop). A session that is
// stopped or gone gets nothing. A report that cannot start a turn (the session turned busy, or
// no hook is installed) is appended, never lost.
//
// One reporter runs per context, from start_notifier() until its handle is stopped or dropped;
// while none runs, completions are dropped. The plug-in scheduler reports its jobs through
// notify_session_result().
#include <memory>
#include <stop_token>
#include <string>

#include "shellbg/job_table.hpp"
#include "util/task.hpp"

namespace state {
class Ctx;
}

namespace shellbg {

// A session keeps at most this many messages; the oldest go first.
inline constexpr size_t kSessionMessages = 200;

// The handle of a running reporter. Stopping it (or dropping it) ends the reporter: the report
// in hand is abandoned (its follow-up turn's wait is stopped), later ones are dropped.
class Notifier {
 public:
  Notifier() = default;
  ~Notifier() { stop(); }
  Notifier(Notifier&&) noexcept = default;
  Notifier& operator=(Notifier&& other) noexcept;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // False for the handle of a start that found a reporter running already.
  bool active() const { return channel_ != nullptr; }
  void stop();

 private:
  friend Notifier start_notifier(const std::shared_ptr<state::Ctx>& ctx);
  std::weak_ptr<state::Ctx> ctx_;
  std::shared_ptr<util::Channel<JobDone>> channel_;
  util::Task task_;
};

// Starts the context's job reporter on a thread of its own; it holds the context only while it
// handles a report. When one runs already, the handle returned is inactive.
Notifier start_notifier(const std::shared_ptr<state::Ctx>& ctx);

// Installs (or with an empty function removes) the follow-up hook.
void set_follow_up(state::Ctx& ctx, FollowUp fn);

// Hands a completion to the running reporter; without one it is dropped. Never waits.
void notify_session_result(state::Ctx& ctx, JobDone done);

// Handles one completion as the reporter does (blocking: the 500 ms look again at a busy session
// and the follow-up turn); `stop` abandons it.
void resume(state::Ctx& ctx, const JobDone& done, std::stop_token stop = {});

// Appends a user message to the session (when it exists), keeps its newest 200 messages,
// persists the sessions and sends "sessions-updated".
void push_system_user(state::Ctx& ctx, const std::string& session_id, const std::string& text);

// The report of a completion.
std::string report_text(const JobDone& done);

}  // namespace shellbg
