#include "platform/open.hpp"

#include "net/url.hpp"
#include "proc/supervise.hpp"
#include "util/task.hpp"
#include "util/utf8.hpp"

namespace platform {

namespace {

// Takes over a child that is still running and reaps it when it ends, so that it is neither
// killed by being dropped nor left a zombie.
void reap_later(proc::Child child) {
  try {
    util::spawn("opener-reap", [c = std::move(child)]() mutable { (void)c.wait_until(util::Deadline::never()); });
  } catch (...) {
    // No thread could be started: the child went with the task and was ended.
  }
}

}  // namespace

Result<OpenerRun> xdg_open(const std::string& target, std::chrono::milliseconds wait) {
  proc::Command cmd;
  cmd.program = "xdg-open";
  cmd.args = {target};
  cmd.out = proc::Stdio::Null;
  cmd.err = proc::Stdio::Pipe;
  auto child = proc::spawn(cmd);
  if (!child) return fail(child.error());
  proc::Supervision s;
  s.deadline = util::Deadline(wait);
  s.keep_running_at_deadline = true;
  s.keep_bytes = 64 * 1024;
  // The opened application may inherit the pipe and keep it open long after the opener left.
  s.drain_grace = std::chrono::milliseconds(200);
  proc::Outcome out = proc::supervise(*child, s);
  OpenerRun run;
  run.err = std::move(out.err.bytes);
  if (out.end == proc::End::Running) {
    reap_later(std::move(*child));
    return run;
  }
  run.finished = out.status.has_value();
  run.success = out.status && out.status->success();
  return run;
}

std::string file_uri(const std::filesystem::path& path) { return "file://" + net::percent_encode(path.native(), "/"); }

bool show_in_file_manager(const std::filesystem::path& path) {
  // The URI holds no quote or comma once encoded, so it is safe inside the variant text.
  proc::Command cmd;
  cmd.program = "gdbus";
  cmd.args = {"call",          "--session",
              "--timeout",     "5",
              "--dest",        "org.freedesktop.FileManager1",
              "--object-path", "/org/freedesktop/FileManager1",
              "--method",      "org.freedesktop.FileManager1.ShowItems",
              "['" + file_uri(path) + "']", "''"};
  cmd.out = proc::Stdio::Null;
  cmd.err = proc::Stdio::Null;
  proc::Supervision s;
  s.deadline = util::Deadline(std::chrono::seconds(6));
  auto out = proc::run(cmd, s);
  return out && out->end == proc::End::Exited && out->status && out->status->success();
}

}  // namespace platform
