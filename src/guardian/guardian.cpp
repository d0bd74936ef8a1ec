#include "guardian/guardian.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "guardian/event_log.hpp"
#include "guardian/process.hpp"
#include "guardian/state.hpp"

namespace guardian {

namespace {

// Relaunched applications are our children: collect the ones that ended.
void reap_children() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace

void run_guardian(const std::filesystem::path& state_file, const std::filesystem::path& log_file,
                  const LoopOptions& options) {
  const auto exe = own_executable();
  if (!exe) return;
  const auto exe_id = file_id(*exe);
  if (!exe_id) return;
  const auto self = static_cast<uint32_t>(::getpid());
  const uint64_t self_start = process_start_time(self).value_or(0);
  auto dir = state_file.parent_path();
  if (dir.empty()) dir = ".";

  auto loaded_key = load_client_key(dir);
  if (!loaded_key) {
    append_event(log_file, "tamper", "config unreadable; cannot verify handshake; exiting");
    return;
  }
  std::string key = *loaded_key;
  auto first = load_state_verified(state_file, key);
  if (!first) {
    append_event(log_file, "tamper", "handshake invalid at startup; exiting for re-arm");
    return;
  }

  // Take the watch; an expected exit written meanwhile stays.
  GuardianState last = *first;
  last.guardian_pid = self;
  last.guardian_start = self_start;
  if (auto taken = take_watch(state_file, key, *first, self, self_start)) last = *taken;

  bool previous_good = true;
  int relaunches = 0;
  auto last_relaunch = std::chrono::steady_clock::now();
  for (;;) {
    reap_children();
    std::this_thread::sleep_for(options.period);
    reap_children();

    bool good = true;
    auto read = load_state_verified(state_file, key);
    if (read) {
      last = *read;
    } else if (read.error() == StateError::Tampered) {
      // The client key may have been changed: adopt the one in "config.json" when the file
      // verifies under it.
      auto fresh = load_client_key(dir);
      std::optional<GuardianState> under_fresh;
      if (fresh && *fresh != key)
        if (auto again = load_state_verified(state_file, *fresh)) under_fresh = *again;
      if (under_fresh) {
        key = *fresh;
        last = *under_fresh;
      } else {
        good = false;
        if (previous_good) append_event(log_file, "tamper", "handshake hmac invalid; keep last known state");
      }
    } else {
      good = false;
      if (previous_good)
        append_event(log_file, "state_invalid",
                     fmt::format("handshake unreadable ({}); keep last known state", to_text(read.error())));
    }
    if (last.guardian_pid != self || last.expect_exit) return;
    previous_good = good;

    if (pid_alive(last.pid, last.pid_start)) {
      if (relaunches > 0 && std::chrono::steady_clock::now() - last_relaunch >= options.recovered_after)
        relaunches = 0;
      continue;
    }
    if (++relaunches > options.restart_limit) {
      append_event(log_file, "giveup", fmt::format("consecutive restarts exceeded {}", options.restart_limit));
      return;
    }
    // Only the executable this guardian was started from is relaunched.
    if (file_id(*exe) != exe_id) return;

    // Decide again under the file lock, so that an expected exit or a new start announced since
    // the read is not answered with a relaunch.
    enum class Outcome { End, Watch, Relaunched, SpawnFailed } outcome = Outcome::End;
    std::string spawn_error;
    const uint32_t dead = last.pid;
    pid_t child = -1;
    GuardianState written = last;
    auto after = update_state(state_file, key, [&](const StateRead& cur) -> std::optional<GuardianState> {
      GuardianState base = cur ? *cur : last;
      if (cur) {
        if (cur->guardian_pid != self || cur->expect_exit) return std::nullopt;
        if (cur->pid != dead && pid_alive(cur->pid, cur->pid_start)) {
          outcome = Outcome::Watch;
          written = *cur;
          return std::nullopt;
        }
      }
      auto started = spawn_detached(*exe, {});
      if (!started) {
        outcome = Outcome::SpawnFailed;
        spawn_error = started.error();
        return std::nullopt;
      }
      outcome = Outcome::Relaunched;
      child = *started;
      // Logged while the state file is locked: the new process drains the log under the same
      // lock, so it finds this event however soon it gets there.
      append_event(log_file, "restart", fmt::format("main pid {} died; relaunched as {}", dead, child));
      base.pid = static_cast<uint32_t>(child);
      base.pid_start = process_start_time(base.pid).value_or(0);
      base.guardian_pid = self;
      base.guardian_start = self_start;
      written = base;
      return base;
    });
    switch (outcome) {
      case Outcome::End: return;
      case Outcome::Watch: last = written; --relaunches; continue;
      case Outcome::SpawnFailed: append_event(log_file, "spawn_err", spawn_error); return;
      case Outcome::Relaunched: break;
    }
    last = after ? *after : written;
    last_relaunch = std::chrono::steady_clock::now();
  }
}

}  // namespace guardian
