#pragma once
// The main process's side of the worker: the calls into it (post_worker, ping, notify_reload),
// its start (ensure_spawned) and its supervision (boot_host, start_supervision).
//
// The supervisor is the only writer of the worker's flags (Ctx::worker_active, worker_port and
// worker::State's fails, busy and child); every other thread reads them through active() and
// busy(). A worker that is started but never recorded (no ready line, a bad one, no first ping)
// is killed and reaped before the start reports its failure, so no worker is left behind.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"
#include "util/task.hpp"

namespace state {
class Ctx;
}

namespace worker {

struct Refusal;

inline constexpr std::string_view kNotActive = "worker not active";
inline constexpr std::string_view kWorkerError = "worker error";
inline constexpr std::string_view kStateEvent = "agent-worker";
// The program a worker runs unless HostOptions::executable names another: this process's own
// image, whatever its path names after an update has been installed there.
inline constexpr std::string_view kOwnImage = "/proc/self/exe";
// The failure of a start that supervision's end abandoned.
inline constexpr std::string_view kStartAbandoned = "worker start abandoned";

// True when a worker is active with a known port and this process is not itself a worker.
bool active(const state::Ctx& ctx);
// Whether a chat turn runs: in a worker, one of its chat routes; in the host, the worker's last
// report or a turn of the host itself.
bool busy(state::Ctx& ctx);
// The turns running in the worker at its last good ping (0 while it is not up).
uint32_t worker_turns(state::Ctx& ctx);
// The configuration's "agent_worker_enabled".
bool enabled(state::Ctx& ctx);

// The timings of the calls and the supervisor; tests shorten them.
struct HostOptions {
  std::filesystem::path executable;  // empty: this program's own image (kOwnImage)
  std::chrono::milliseconds ping_interval{5'000};
  std::chrono::milliseconds ping_timeout{5'000};
  std::chrono::milliseconds call_timeout{6 * 3600 * 1000};
  std::chrono::milliseconds ready_timeout{30'000};
  std::chrono::milliseconds delay_unit{1'000};  // the retry delay: 1, 2, 4 ... 60 units
  // How the supervisor sleeps; empty: util::sleep_for. False ends the loop (stop requested).
  std::function<bool(std::stop_token, std::chrono::milliseconds)> sleep;
  // Runs on the supervisor's thread just before each worker process is started (the UI test
  // mode holds starts there); it returns early once `stop` is requested.
  std::function<void(std::stop_token stop)> before_start;
};

// Posts `body` to the worker's route `path` ("/w/chat" and "w/chat" alike) and returns its JSON
// reply. Errors: kNotActive (nothing sent), "worker unreachable: {}" when the request did not
// complete, the client's decoding error when the reply is not JSON (any status), the reply's
// "error" text for another status, else kWorkerError. A stopped `stop` ends the request at once
// ("worker unreachable: request cancelled").
Result<nlohmann::json> post_worker(state::Ctx& ctx, std::string_view path, const nlohmann::json& body,
                                   const HostOptions& options = {}, std::stop_token stop = {});

// A failed post_turn: the error text (as post_worker words it) and whether the worker certainly
// never received the request, so that the caller may do the work itself.
struct PostError {
  std::string text;
  bool never_reached = false;
};

// post_worker, of the JSON text `body`, for a request that the worker must get at most once and
// whose failure must tell whether the worker can have it (a chat turn, which its caller writes
// as text so that its pictures are not held in a tree as well): it goes out once, on a
// connection of its own, its body only after the worker's "100 Continue"
// (net::LoopbackClient::send_once). never_reached is set for kNotActive, for a URL that cannot
// be sent to, and for a transport failure before any byte of the body left this process (a
// refused or failed connect, a connection that ended before the worker read the head, as when
// the worker is killed), whatever the words of the client's error; never for an answer of the
// worker, nor once the body went out.
std::expected<nlohmann::json, PostError> post_turn(state::Ctx& ctx, std::string_view path, std::string body,
                                                   const HostOptions& options = {}, std::stop_token stop = {});

// post_worker with an empty body, for a route whose answer depends on nothing but the worker's
// state ("/w/approvals"), without waiting: `done` gets the answer on a thread of the pool. The
// callers that come while such a post is on its way share the next one, which starts after each
// of them came: every answer is still one the worker gave after it was asked, and many callers
// at once cost the worker one request.
void post_shared(const std::shared_ptr<state::Ctx>& ctx, std::string_view path,
                 std::function<void(const Result<nlohmann::json>&)> done, const HostOptions& options = {});

struct PingResult {
  bool turn_in_flight = false;
  uint32_t turns_running = 0;  // when the worker says (0: it does not)
  uint64_t idle_ms = UINT64_MAX;
};
// Pings the stored port whatever the flags say. A stopped `stop` ends the wait at once.
Result<PingResult> ping(state::Ctx& ctx, const HostOptions& options = {}, std::stop_token stop = {});

// After a save of the configuration, provider settings or tools: when a worker is active, asks
// it (on a thread of its own, result dropped) to reload them. Never waits.
void notify_reload(const std::shared_ptr<state::Ctx>& ctx, const HostOptions& options = {});

// The port of a ready line ("QAV_WORKER_READY 51234"), or the failure text of the start.
Result<uint16_t> parse_ready_line(std::string_view line);
// The refusal of a worker's first line (kRefusalPrefix and its JSON); none for any other line.
std::optional<Refusal> parse_refusal_line(std::string_view line);

// Stops the recorded worker (SIGKILL, then reaped); nothing without one.
void kill_child(state::Ctx& ctx);
// Ends every process the ended worker's commands started and reports the shell jobs it still
// ran as ended (event "shell-job" phase "killed", their sessions told). kill_child does this.
void end_child_jobs(state::Ctx& ctx);

// Starts a worker (this program's own image unless options.executable says otherwise) and
// waits for its ready line and first ping; records its port and process. The failure texts:
// "event sink not ready", "spawn: {}", "no stdout", a read error, "worker exited before ready",
// the port's parse error, "unexpected first line: {}", "timed out waiting on channel",
// "first ping: {}"; for a worker that could not read a settings file "worker cannot read
// {file}: {reason}", which also leaves its refusal in State::refusal (cleared by every other
// outcome); kStartAbandoned once `stop` is requested (a process already started is killed first).
Result<void> ensure_spawned(const std::shared_ptr<state::Ctx>& ctx, const HostOptions& options = {},
                            std::stop_token stop = {});

// One pass of the supervision loop after its sleep, on `delay` (the retry delay in units). Once
// `stop` is requested it changes no flag and counts no failure: the pass is over.
void supervise_pass(const std::shared_ptr<state::Ctx>& ctx, const HostOptions& options, uint32_t& delay,
                    std::stop_token stop = {});

// Opens the event sink ("worker.boot" audited when it cannot) and supervises workers until
// `stop`. Installs the context's reload hook, and asks a worker that is already active (one an
// earlier supervision left running) to reload.
void boot_host(const std::shared_ptr<state::Ctx>& ctx, const HostOptions& options = {}, std::stop_token stop = {});

// Starts boot_host on a thread of its own: the desktop start-up calls this once.
util::Task start_supervision(const std::shared_ptr<state::Ctx>& ctx, HostOptions options = {});

// Ends the supervision that start_supervision started and waits until it has ended: a start
// under way is abandoned and its process killed, so no worker process starts after the return.
// Unless `keep_worker`, the worker that runs is stopped as well (kill_child).
void end_supervision(state::Ctx& ctx, const util::Task& supervision, bool keep_worker = false);

}  // namespace worker
