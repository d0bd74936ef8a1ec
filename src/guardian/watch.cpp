#include "guardian/watch.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "audit/audit.hpp"
#include "config/config.hpp"
#include "guardian/event_log.hpp"
#include "guardian/process.hpp"
#include "guardian/state.hpp"
#include "state/ctx.hpp"
#include "util/file_lock.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"

namespace guardian {

namespace {

constexpr auto kWatchdogPeriod = std::chrono::seconds(5);
constexpr auto kRearmAfterTamper = std::chrono::minutes(1);

std::string client_key(state::Ctx& ctx) { return ctx.config.lock()->client_key; }

// The guardian is our child until we end: collect it when it ends first.
void reap_later(pid_t pid) {
  try {
    (void)util::spawn("guardian-reaper", [pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    });
  } catch (const std::system_error&) {
    // no thread to spare: it stays a zombie until we end
  }
}

// Makes "config.json" carry the key that signs the state file.
void repair_key(state::Ctx& ctx, const std::string& key) {
  auto on_disk = load_client_key(ctx.data_dir);
  if (on_disk && *on_disk == key) return;
  ctx.config.write_unchecked();  // the record as it stands: nothing in it changes here
  audit::record(ctx, "local-app", "guardian.key_drift", "QAV", util::json::Json{{"resynced", true}}, true);
}

}  // namespace

bool enabled() {
  const char* v = std::getenv("QAV_GUARDIAN");
  return v && util::is_valid_utf8(v);
}

void arm(state::Ctx& ctx) {
  if (!enabled()) {
    expect_exit(ctx.data_dir, client_key(ctx));
    return;
  }
  if (auto exe = own_executable()) arm(ctx, *exe);
}

void arm(state::Ctx& ctx, const std::filesystem::path& program) {
  if (!enabled()) {
    expect_exit(ctx.data_dir, client_key(ctx));
    return;
  }
  if (ctx.exit_announced) return;
  const auto state_file = ctx.data_dir / kStateFile;
  const auto log_file = ctx.data_dir / kLogFile;
  const auto self = static_cast<uint32_t>(::getpid());
  const uint64_t self_start = process_start_time(self).value_or(0);
  const std::string key = client_key(ctx);
  const auto program_id = file_id(program);

  bool handed_over = false;
  bool announced = false;
  update_state(state_file, key, [&](const StateRead& cur) -> std::optional<GuardianState> {
    // Decided under the file's lock: an exit announced meanwhile keeps its mark.
    if (ctx.exit_announced) {
      announced = true;
      return std::nullopt;
    }
    // A live guardian of this very executable keeps the watch and follows this process; one of
    // another executable (an older version) is left to end at its next pass.
    if (cur && cur->guardian_pid != 0 && cur->guardian_pid != self &&
        pid_alive(cur->guardian_pid, cur->guardian_start) && program_id &&
        process_exe_id(cur->guardian_pid) == program_id) {
      GuardianState next = *cur;
      next.pid = self;
      next.pid_start = self_start;
      next.expect_exit = false;
      handed_over = true;
      return next;
    }
    GuardianState fresh;
    fresh.pid = self;
    fresh.pid_start = self_start;
    return fresh;
  });
  if (handed_over || announced) return;

  // The guardian reads its key from "config.json": it must be the one that signed the state.
  repair_key(ctx, key);
  auto started = spawn_detached(program, {"--qav-guardian", state_file.string(), log_file.string()});
  if (started) reap_later(*started);
}

void expect_exit(state::Ctx& ctx) {
  // Before the mark is written: an arm that reads the file after it must not undo it.
  ctx.exit_announced = true;
  expect_exit(ctx.data_dir, client_key(ctx));
}

void watchdog_check(state::Ctx& ctx, Watchdog& w, const std::filesystem::path& program) {
  // A quit that takes longer than the guardian's pass (an update being installed) finds the
  // guardian gone for good: it ended because of the quit.
  if (!enabled() || ctx.exit_announced) return;
  const auto state_file = ctx.data_dir / kStateFile;
  auto s = load_state_verified(state_file, client_key(ctx));
  const auto self = static_cast<uint32_t>(::getpid());
  if (s && s->guardian_pid == self) return;
  const bool gone = !s || s->guardian_pid == 0 || !pid_alive(s->guardian_pid, s->guardian_start);
  if (!gone) return;
  // A guardian that could not verify what we wrote would fail the same way again at once.
  const auto now = std::chrono::steady_clock::now();
  if (now - w.last_arm < kRearmAfterTamper && last_event(ctx.data_dir / kLogFile) == "tamper") return;
  w.last_arm = now;
  arm(ctx, program);
}

util::Task start_watchdog(const std::shared_ptr<state::Ctx>& ctx) {
  return util::spawn("guardian-watchdog", [ctx](std::stop_token) {
    auto program = own_executable();
    if (!program) return;
    Watchdog w;
    auto stop = ctx->stopping();
    while (util::sleep_for(stop, kWatchdogPeriod)) watchdog_check(*ctx, w, *program);
  });
}

void drain_log(state::Ctx& ctx) {
  const auto log_file = ctx.data_dir / kLogFile;
  // Taken aside first, so that an event the guardian appends meanwhile starts a new log. Under
  // the state file's lock: a guardian relaunching this process logs that under it.
  auto taken = log_file;
  taken += ".drain-" + std::to_string(::getpid());
  std::error_code ec;
  {
    util::FileLock lock(ctx.data_dir / kStateFile);
    std::filesystem::rename(log_file, taken, ec);
  }
  if (ec) return;
  auto text = util::read_file(taken);
  if (!text) text.emplace();
  size_t count = 0;
  size_t at = 0;
  while (at < text->size()) {
    size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    std::string_view line = std::string_view(*text).substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = end + 1;
    auto e = parse_event(line);
    if (!e) continue;
    audit::record(ctx, "guardian", "guardian." + e->event, "QAV",
                  util::json::Json{{"at", e->time}, {"detail", e->detail}}, true);
    ++count;
  }
  if (count == 0) {
    // Nothing valid: the log goes back in place unless a new one has begun.
    if (::link(taken.c_str(), log_file.c_str()) != 0 && errno != EEXIST) std::filesystem::rename(taken, log_file, ec);
    std::filesystem::remove(taken, ec);
    return;
  }
  std::filesystem::remove(taken, ec);
  audit::record(ctx, "guardian", "guardian.summary", "QAV", util::json::Json{{"events", count}}, true);
}

util::json::Json diagnose(const std::filesystem::path& data_dir, const std::string& key) {
  auto s = load_state_verified(data_dir / kStateFile, key);
  if (!s) return util::json::Json{{"error", to_text(s.error())}};
  const bool armed = s->guardian_pid != 0 && !s->expect_exit && pid_alive(s->guardian_pid, s->guardian_start);
  return util::json::Json{{"pid", s->pid},
                          {"guardian_pid", s->guardian_pid},
                          {"expect_exit", s->expect_exit},
                          {"pid_start", s->pid_start},
                          {"guardian_start", s->guardian_start},
                          {"armed", armed}};
}

}  // namespace guardian
