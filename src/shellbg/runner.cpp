#include "shellbg/runner.hpp"

#include <nlohmann/json.hpp>

#include "proc/supervise.hpp"
#include "proc/marked.hpp"
#include "toolenv/toolenv.hpp"
#include "util/utf8.hpp"

namespace shellbg {

namespace {

// Bytes kept per stream: a little over the cap, so that the decoded text is right up to the cut
// even where a character straddles it.
constexpr size_t kKeepBytes = kOutputCap + 16;

constexpr std::string_view kPsWarning =
    "PowerShell 语义警告：命令含裸 `&`（后台 Job 操作符），前序命令的输出会丢失且退出码恒为 0。"
    "多条命令请用 `;` 串联；需要 cmd 的 `&` 语义请用 cmd /c \"...\" 包裹。";

bool is_ps(std::string_view program) {
  auto base = toolenv::base_name(program);
  return base == "powershell" || base == "pwsh";
}

toolenv::ShellChoice choose_shell(std::string_view configured) {
  if (auto c = toolenv::resolve_shell(configured)) return std::move(*c);
  if (auto c = toolenv::resolve_shell("")) return std::move(*c);
  return {"powershell", {"-Command"}};
}

Json code_of(const std::optional<proc::ExitStatus>& st) {
  if (st) {
    if (auto c = st->code()) return *c;
  }
  return nullptr;
}

Json completion(const proc::Outcome& o) {
  return Json{{"code", code_of(o.status)},
              {"stdout", output_text(o.out.bytes, o.out.cut())},
              {"stderr", output_text(o.err.bytes, o.err.cut())}};
}

proc::Supervision supervision(const Timings& t, std::stop_token stop) {
  proc::Supervision s;
  s.keep_bytes = kKeepBytes;
  s.drain_grace = t.drain_grace;
  s.kill_grace = t.kill_grace;
  s.reap_wait = t.reap_wait;
  s.stop = std::move(stop);
  return s;
}

Result<Json> wait_mode(proc::Child& child, const Timings& t, std::stop_token stop) {
  proc::Supervision s = supervision(t, std::move(stop));
  s.deadline = util::Deadline(t.wait_limit);
  proc::Outcome o = proc::supervise(child, s);
  if (o.end == proc::End::Stopped) return fail(std::string(kRunCancelled));
  if (o.end == proc::End::Exited && !o.status && o.wait_error) return fail("Failed to wait command: {}", *o.wait_error);
  Json r = completion(o);
  if (o.end == proc::End::TimedOut) {
    r["status"] = "wait_killed";
    r["note"] = fmt::format(
        "wait=true but command exceeded {}s and was killed. If this is a long-running task (dev server, watch "
        "loop, data pipeline), run again with `background: true` instead.",
        std::chrono::duration_cast<std::chrono::seconds>(t.wait_limit).count());
  }
  return r;
}

Json handed_over(JobSink& jobs, proc::Child child, const RunRequest& req, bool at_once, const Timings& t,
                 proc::Outcome read = {}) {
  std::string id = jobs.adopt(std::move(child),
                              JobStart{req.command, req.cwd, req.session_id, std::move(read.out), std::move(read.err)});
  std::string note =
      at_once ? fmt::format("Started in background as job {}. The chat continues; the result will be delivered to "
                            "this session when the command finishes — do not run this command again.",
                            id)
              : fmt::format("Command was still running after {}ms; it has been moved to background job {}. The "
                            "result will be delivered to the session when it finishes — do not run this command "
                            "again.",
                            t.short_wait.count(), id);
  return Json{{"job_id", id}, {"note", std::move(note)}, {"status", "background"}};
}

// The short wait reads both pipes, so a command whose output is more than a pipe holds still
// finishes within it instead of blocking on a full pipe.
Result<Json> default_mode(proc::Child& child, JobSink& jobs, const RunRequest& req, const Timings& t,
                          std::stop_token stop) {
  proc::Supervision s = supervision(t, stop);
  s.deadline = util::Deadline(t.short_wait);
  s.keep_running_at_deadline = true;
  proc::Outcome o = proc::supervise(child, s);
  if (o.end == proc::End::Stopped) return fail(std::string(kRunCancelled));
  if (o.end == proc::End::Running) return handed_over(jobs, std::move(child), req, false, t, std::move(o));
  if (!o.status && o.wait_error) return fail("Failed to wait for command: {}", *o.wait_error);
  for (const auto* st : {&o.out, &o.err}) {
    if (st->error) return fail("Failed to collect command output: {}", *st->error);
  }
  return completion(o);
}

}  // namespace

proc::Command shell_command(std::string_view configured_shell, std::string_view command,
                            const std::optional<std::string>& cwd) {
  toolenv::ShellChoice shell = choose_shell(configured_shell);
  proc::Command c;
  c.args = std::move(shell.args);
  c.args.push_back(is_ps(shell.program) ? "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; " + std::string(command)
                                        : std::string(command));
  c.program = std::move(shell.program);
  if (cwd) c.cwd = *cwd;
  c.in = proc::Stdio::Null;
  c.out = proc::Stdio::Pipe;
  c.err = proc::Stdio::Pipe;
  return c;
}

bool shell_is_ps(std::string_view configured_shell) { return is_ps(choose_shell(configured_shell).program); }

bool ps_bare_ampersand(std::string_view command) {
  std::vector<char32_t> cs;
  for (size_t i = 0; i < command.size();) cs.push_back(util::next_char(command, i));
  std::optional<char32_t> quote;
  bool word = false;
  for (size_t i = 0; i < cs.size(); ++i) {
    const char32_t c = cs[i];
    if (quote) {
      if (c == *quote) quote.reset();
      continue;
    }
    if (c == U'"' || c == U'\'') {
      quote = c;
    } else if (c == U'\n' || c == U'(' || c == U';' || c == U'{' || c == U'|') {
      word = false;
    } else if (util::is_white_space(c)) {
      continue;
    } else if (c == U'&') {
      const char32_t prev = i > 0 ? cs[i - 1] : 0;
      const char32_t next = i + 1 < cs.size() ? cs[i + 1] : 0;
      if (prev == U'>' || prev == U'&' || !word || next == U'&' || next == U'>') {
        if (next == U'&') ++i;
        continue;
      }
      return true;
    } else {
      word = true;
    }
  }
  return false;
}

std::string output_text(std::string_view bytes, bool more) {
  std::string text = util::lossy_utf8(bytes);
  if (!more && text.size() <= kOutputCap) return text;
  return std::string(util::cut_bytes(text, kOutputCap)) + "…";
}

Result<Json> run(const RunRequest& req, std::string_view default_shell, JobSink& jobs, std::stop_token stop,
                 const Timings& timings) {
  if (auto id = jobs.find_running(req.session_id, req.command)) {
    return fail("命令已在后台运行（job {0}）：`{1}`。请等它结束，或发送「停止 {0}」取消它，不要重复执行同一命令。", *id,
                util::cut_bytes_ellipsis(req.command, kQuotedCommandCap));
  }
  const bool warn = shell_is_ps(default_shell) && ps_bare_ampersand(req.command);
  proc::Command cmd = shell_command(default_shell, req.command, req.cwd);
  if (!req.mark.empty()) cmd.env.push_back(proc::run_mark_env(req.mark));
  auto child = proc::spawn(cmd);
  if (!child) return fail("Failed to spawn command: {}", child.error());

  Result<Json> r = req.wait         ? wait_mode(*child, timings, stop)
                   : req.background ? Result<Json>(handed_over(jobs, std::move(*child), req, true, timings))
                                    : default_mode(*child, jobs, req, timings, stop);
  if (r && warn) (*r)["warning"] = std::string(kPsWarning);
  return r;
}

}  // namespace shellbg
