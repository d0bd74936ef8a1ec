// Script runs in a child process of this program: the parent sends {"code", "params", limits}
// on the child's standard input and reads {"ok": value} or {"error": text} from its standard
// output. The child is an ordinary process of ours, so killing it at the deadline ends any run.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

#include "proc/supervise.hpp"
#include "script/script.hpp"

namespace script {

namespace {

using namespace std::chrono_literals;

std::mutex g_program_mu;

std::filesystem::path& program_slot() {
  // This very executable, even after an update has replaced the file on disk.
  static std::filesystem::path program = "/proc/self/exe";
  return program;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

template <class T>
T number_or(const Json& req, const char* key, T fallback) {
  auto it = req.find(key);
  if (it == req.end() || !it->is_number_integer()) return fallback;
  return it->get<T>();
}

std::string describe(const std::optional<proc::ExitStatus>& status) {
  if (!status) return "no exit status";
  if (auto code = status->code()) return fmt::format("exit code {}", *code);
  return fmt::format("signal {}", status->signal().value_or(0));
}

}  // namespace

void set_child_program(std::filesystem::path program) {
  std::lock_guard lock(g_program_mu);
  program_slot() = std::move(program);
}

std::filesystem::path child_program() {
  std::lock_guard lock(g_program_mu);
  return program_slot();
}

Result<Json> run_isolated(std::string_view code, const Json& params, const Limits& limits, std::stop_token stop) {
  if (code.size() > limits.max_code) return fail(code_too_long(limits.max_code));
  const Json request = {{"code", std::string(code)},
                        {"params", params},
                        {"max_operations", limits.max_operations},
                        {"budget_ms", limits.budget.count()},
                        {"max_nesting", limits.max_nesting},
                        {"max_memory", limits.max_memory},
                        {"max_code", limits.max_code}};
  proc::Command cmd{.program = child_program().string(),
                    .args = {std::string(kChildArg)},
                    .in = proc::Stdio::Pipe,
                    .out = proc::Stdio::Pipe,
                    .err = proc::Stdio::Inherit};
  proc::Supervision s;
  s.input = util::json::dump(request);
  // An answer is at most what the engine may hold, written as JSON.
  s.keep_bytes = 2 * limits.max_memory + (size_t{1} << 20);
  s.abort_over_cap = true;
  s.deadline = util::Deadline(limits.budget + limits.kill_grace);
  s.stop = stop;
  s.kill_grace = 200ms;
  s.drain_grace = 1s;
  auto o = proc::run(cmd, s);
  if (!o) return fail("脚本执行失败: cannot start the script process: {}", o.error());
  if (o->over_cap) return fail("脚本执行失败: result too large");
  // A whole answer counts even when the deadline came just after it was written.
  if (auto answer = util::json::parse(o->out.bytes); answer && answer->is_object()) {
    if (auto ok = answer->find("ok"); ok != answer->end()) return std::move(*ok);
    if (auto err = answer->find("error"); err != answer->end() && err->is_string()) return fail(err->get<std::string>());
  }
  if (o->end == proc::End::TimedOut) return fail("脚本执行失败: script time budget exhausted");
  if (o->end == proc::End::Stopped) return fail("脚本执行失败: script run cancelled");
  return fail("脚本执行失败: the script process ended without a result ({})", describe(o->status));
}

int child_main() {
  // The answer goes where standard output went; what the script prints goes to standard error,
  // so that it can never be taken for the answer.
  const int answer_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (answer_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 2;
  const std::string text = read_all(STDIN_FILENO);
  Json answer;
  auto req = util::json::parse(text);
  if (!req || !req->is_object() || !req->contains("code") || !(*req)["code"].is_string()) {
    answer = {{"error", "脚本执行失败: malformed script request"}};
  } else {
    Limits limits;
    limits.max_operations = number_or<uint64_t>(*req, "max_operations", limits.max_operations);
    limits.budget = std::chrono::milliseconds(number_or<int64_t>(*req, "budget_ms", limits.budget.count()));
    limits.max_nesting = number_or<int>(*req, "max_nesting", limits.max_nesting);
    limits.max_memory = number_or<size_t>(*req, "max_memory", limits.max_memory);
    limits.max_code = number_or<size_t>(*req, "max_code", limits.max_code);
    const Json params = req->value("params", Json(nullptr));
    auto r = run((*req)["code"].get_ref<const std::string&>(), params, limits);
    answer = r ? Json{{"ok", std::move(*r)}} : Json{{"error", r.error()}};
  }
  const bool written = write_all(answer_fd, util::json::dump(answer));
  std::fflush(nullptr);
  // No static destructors: an http_get thread may still be running.
  ::_exit(written ? 0 : 3);
}

}  // namespace script
