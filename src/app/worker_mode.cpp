#include "app/worker_mode.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/turn_driver.hpp"
#include "audit/audit.hpp"
#include "crash/crash.hpp"
#include "proc/marked.hpp"
#include "proc/process.hpp"
#include "script_runtime/script_runtime.hpp"
#include "state/ctx.hpp"
#include "tools/builtins.hpp"
#include "trace/trace.hpp"
#include "util/task.hpp"
#include "util/utf8.hpp"
#include "worker/serve.hpp"
#include "worker/state.hpp"

namespace app {

namespace worker_mode_parts {

// The value the host handed on (on the credentials pipe), so that no child ever sees it.
std::optional<std::string> take_env(const char* name) { return proc::take_credential(name); }

std::chrono::milliseconds watchdog_interval() {
  const char* v = std::getenv("QAV_WORKER_WATCHDOG_MS");
  std::string_view s = v ? v : "";
  uint32_t ms = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), ms);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || ms == 0) return std::chrono::seconds(30);
  return std::chrono::milliseconds(ms);
}

// The host keeps the write end of our standard input for as long as it lives, so the pipe ends
// the moment the host does, however it ends. Moved off descriptor 0 (which gets the null device)
// so that nothing of ours reads the host's pipe, and kept from our children. -1: no such pipe.
int take_host_pipe() {
  auto named = take_env("QAV_HOST_PIPE");
  if (!named || *named != "0") return -1;
  const int fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return -1;
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    ::dup2(null_fd, STDIN_FILENO);
    ::close(null_fd);
  }
  return fd;
}

// Once the host has read the ready line it closes its end of the pipe: later writes to
// standard output (ours or a tool's) must neither kill the process nor fail.
void announce(uint16_t port) {
  const std::string line = worker::ready_line(port);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  ::signal(SIGPIPE, SIG_IGN);
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    ::dup2(null_fd, STDOUT_FILENO);
    ::close(null_fd);
  }
}

// The host starts its own image as /proc/self/exe, so the process would be listed as "exe";
// it takes the name of the program file it is. (/proc/self/comm names the main thread.)
void take_program_name() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.filename().empty()) return;
  std::ofstream("/proc/self/comm") << exe.filename().string().substr(0, 15);
}

}  // namespace worker_mode_parts

Result<void> setup_worker(Shell& shell, const Branches& branches) {
  using namespace worker_mode_parts;
  take_program_name();
  worker::ServeConfig config;
  auto token = take_env("QAV_WORKER_TOKEN");
  config.token = token && util::is_valid_utf8(*token) ? *token : std::string();
  config.event_url = take_env("QAV_HOST_EVENT_URL").value_or("");
  config.host_pid = take_env("QAV_HOST_PID");
  config.host_pipe = take_host_pipe();
  config.watchdog_interval = watchdog_interval();

  auto loaded = state::Ctx::load_for_worker();
  if (!loaded) {
    const state::LoadRefusal& why = loaded.error();
    if (!why.file.empty()) {
      // Our standard error goes nowhere: the host reads this line in place of the ready line,
      // reports it and runs the turns itself on the settings it holds.
      const std::string line = worker::refusal_line(why.file, why.reason);
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      return fail("{}: {}", why.file, why.reason);
    }
    return fail(why.reason);
  }
  std::shared_ptr<state::Ctx> ctx = *loaded;
  crash::install(ctx->data_dir);
  trace::init(ctx->data_dir);
  script_runtime::install_interpreter_runner(*ctx);
  tools::install_builtin_handlers(*ctx);
  install_turn_seams(*ctx);
  worker::load_plugin_list(*ctx);
  if (branches.job_notifier) branches.job_notifier(ctx);
  audit::record(*ctx, "host", "worker.start", "agent-worker", nlohmann::json::object(), true);

  config.ready = announce;
  const std::string mark_env(worker::kJobMarkEnv);
  if (const char* mark = std::getenv(mark_env.c_str()); mark && *mark) ctx->worker.job_mark.set(mark);
  ::unsetenv(mark_env.c_str());
  config.host_gone = [ctx] {
    // No host is left to end what this worker's commands started.
    if (const std::string* mark = ctx->worker.job_mark.get()) proc::end_marked(*mark);
    std::fflush(stderr);
    std::_Exit(0);
  };
  Shell* sh = &shell;
  try {
    util::spawn("worker-serve", [ctx, config = std::move(config), sh]() mutable {
      const std::string error = worker::serve(ctx, std::move(config));
      audit::record(*ctx, "host", "worker.serve_error", "agent-worker", nlohmann::json{{"error", error}}, false);
      sh->request_exit(3);
    });
  } catch (const std::system_error&) {
    return fail("failed to spawn thread");
  }
  return {};
}

}  // namespace app
