#pragma once
// The per-process tables that keep chat turns in order: the busy sessions (at most one running
// turn per session, so that two turns never append to one history at once) and the stop flags
// (any thread may ask the running turn of a session to stop; the turn looks at its flag at its
// checkpoints). Nothing here is saved; each process has its own table.
//
// A table made for a data directory also keeps the one-turn rule across every process of it (the
// desktop, its worker, the terminal interface): a turn holds, besides its place in the table, an
// exclusive lock (flock) on a lock file of its session in that directory's "toolhomes/turns",
// taken without waiting. A process that ends, however it ends, lets go of its locks at once, so a
// killed worker leaves no session busy.
//
// A stop flag belongs to the work that registered it (a turn, or an auto-drive loop that runs
// several turns): another registration for the same session never replaces it. A stop request
// for a session sets every flag registered for it, and a flag's token reaches whatever its owner
// started with it (the provider stream, tool calls, scripts, sub-agents).
//
// Every function may be called from any thread. Each table has its own mutex, held for one
// lookup, insertion or removal only and never while another lock is taken.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace agent {

// The refusal of a second turn for a session that already runs one.
inline constexpr std::string_view kSessionBusy = "该会话已有正在执行的回合，请等待完成后再发送新消息";

// Set by a stop request and never cleared. Its token is stopped at the same moment, so that work
// holding the token (a stream, a tool call, a script) ends at once instead of at its next check.
// Any thread.
class StopSignal {
 public:
  bool load() const noexcept { return source_.stop_requested(); }
  // Only setting has an effect: a flag is never cleared.
  void store(bool set) noexcept {
    if (set) source_.request_stop();
  }
  std::stop_token token() const noexcept { return source_.get_token(); }

 private:
  std::stop_source source_;
};

// Shared between the table and the work that registered it.
using StopFlag = std::shared_ptr<StopSignal>;

class TurnGuard;

// The lock file of one session, held (flock) for the life of the object; its holder removes it
// as it lets go. An empty one (no folder, no lock to be had) holds nothing.
class SessionFileLock {
 public:
  SessionFileLock() = default;
  SessionFileLock(SessionFileLock&& other) noexcept;
  SessionFileLock& operator=(SessionFileLock&& other) noexcept;
  SessionFileLock(const SessionFileLock&) = delete;
  SessionFileLock& operator=(const SessionFileLock&) = delete;
  ~SessionFileLock();

  // The lock of `session_id` in `dir`, taken without waiting; none while another holder (any
  // process, or another turn of this one) has it. When the lock cannot be had for another reason
  // (no folder, no permission), an empty lock: the turn then goes on as a single process would.
  static std::optional<SessionFileLock> take(const std::filesystem::path& dir, std::string_view session_id);
  // The lock file's path for a session in `dir`.
  static std::filesystem::path path_for(const std::filesystem::path& dir, std::string_view session_id);

  bool held() const { return fd_ >= 0; }

 private:
  SessionFileLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  void release() noexcept;

  int fd_ = -1;
  std::filesystem::path path_;
};

class TurnTable {
 public:
  TurnTable() = default;
  // A table whose turns also lock their sessions for every process of a data directory, with
  // lock files in `lock_dir` (see SessionFileLock).
  explicit TurnTable(std::filesystem::path lock_dir) : lock_dir_(std::move(lock_dir)) {}
  TurnTable(const TurnTable&) = delete;
  TurnTable& operator=(const TurnTable&) = delete;

  // Whether a turn of the session holds its guard now.
  bool busy(std::string_view session_id) const;
  // How many sessions have a running turn now.
  size_t running_count() const;
  // Whether any turn holds its guard now.
  bool any_busy() const;

 private:
  friend class TurnGuard;
  friend Result<TurnGuard> acquire_turn(std::shared_ptr<TurnTable> table, std::string_view session_id);
  friend StopFlag register_interrupt(TurnTable& table, std::string_view session_id);
  friend void clear_interrupt(TurnTable& table, std::string_view session_id, const StopFlag& flag);
  friend bool interrupted(TurnTable& table, std::string_view session_id);
  friend bool request_stop(TurnTable& table, std::string_view session_id);

  const std::filesystem::path lock_dir_;  // empty: this process only
  mutable std::mutex busy_mu_;
  std::set<std::string, std::less<>> busy_;
  std::mutex flags_mu_;
  std::map<std::string, std::vector<StopFlag>, std::less<>> flags_;
};

// The proof that a turn holds its session. Releasing it (end of scope, an exception, a dropped
// task) frees the session. It keeps the table alive; give acquire_turn an aliasing pointer into
// the owner (std::shared_ptr<TurnTable>(ctx, &ctx->turns)) to keep the owner alive as well.
class TurnGuard {
 public:
  TurnGuard(TurnGuard&& other) noexcept = default;
  TurnGuard& operator=(TurnGuard&& other) noexcept;
  TurnGuard(const TurnGuard&) = delete;
  TurnGuard& operator=(const TurnGuard&) = delete;
  ~TurnGuard();

  const std::string& session_id() const { return id_; }

 private:
  friend Result<TurnGuard> acquire_turn(std::shared_ptr<TurnTable> table, std::string_view session_id);
  TurnGuard(std::shared_ptr<TurnTable> table, std::string id) : table_(std::move(table)), id_(std::move(id)) {}
  void release() noexcept;

  std::shared_ptr<TurnTable> table_;
  std::string id_;
  SessionFileLock file_;
};

// Claims the session for one turn, or fails with kSessionBusy and changes nothing. The test and
// the claim are one step, so of two turns started together exactly one proceeds. With a table of
// a data directory the claim holds for every process of it: a turn of the session that runs in
// another process refuses this one too.
Result<TurnGuard> acquire_turn(std::shared_ptr<TurnTable> table, std::string_view session_id);

// Enters a fresh, clear flag for the session beside any other registered for it, and returns it.
// A stop requested before this does not reach it.
StopFlag register_interrupt(TurnTable& table, std::string_view session_id);

// Removes `flag` (identity) from the session's entries; the flags of other work stay.
void clear_interrupt(TurnTable& table, std::string_view session_id, const StopFlag& flag);

// Whether any flag registered for the session is set; false without one.
bool interrupted(TurnTable& table, std::string_view session_id);

// Sets every flag registered for the session; false (and no effect on later work) when none is.
bool request_stop(TurnTable& table, std::string_view session_id);

// A turn's stop-flag registration for its whole life: registers on construction and clears its
// own flag on every exit, early returns and exceptions included.
class InterruptGuard {
 public:
  InterruptGuard(std::shared_ptr<TurnTable> table, std::string session_id);
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;
  ~InterruptGuard();

  const StopFlag& flag() const { return flag_; }

 private:
  std::shared_ptr<TurnTable> table_;
  std::string id_;
  StopFlag flag_;
};

}  // namespace agent
