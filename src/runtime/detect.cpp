#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "proc/shadow_home.hpp"
#include "proc/supervise.hpp"
#include "runtime/runtime.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"

namespace runtime {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A version line is short; this much output per stream is plenty to find it.
constexpr size_t kProbeOutputKeep = 64 * 1024;

// Removes the probe's private folder with its script.
struct RemoveAll {
  fs::path dir;
  ~RemoveAll() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Runs `cmd` with empty standard input and both outputs captured, ended at `limit`.
Result<proc::Outcome> run_probe(proc::Command cmd, std::chrono::milliseconds limit, std::stop_token stop) {
  cmd.in = proc::Stdio::Null;
  cmd.out = proc::Stdio::Pipe;
  cmd.err = proc::Stdio::Pipe;
  proc::Supervision s;
  s.keep_bytes = kProbeOutputKeep;
  s.deadline = util::Deadline(limit);
  s.kill_grace = 500ms;
  s.drain_grace = 1s;
  s.stop = std::move(stop);
  return proc::run(cmd, s);
}

// The text as UTF-8 (bad bytes replaced), trimmed at both ends.
std::string trimmed_text(std::string_view bytes) { return std::string(util::trim(util::lossy_utf8(bytes))); }

// The first line of `text` (up to a line feed, a carriage return before it dropped), trimmed.
std::string first_line(std::string_view text) {
  return std::string(util::trim(text.substr(0, text.find('\n'))));
}

// The first executable regular file named `command` in the folders of PATH (an empty entry is the
// current folder), or `command` itself when it holds a slash, as `which` finds it, but without
// starting a process for it.
std::optional<std::string> on_path(std::string_view command) {
  auto executable_file = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (command.empty()) return std::nullopt;
  if (command.find('/') != std::string_view::npos) {
    std::string p(command);
    if (executable_file(p)) return p;
    return std::nullopt;
  }
  const char* env = std::getenv("PATH");
  std::string_view dirs = env ? env : "";
  while (true) {
    const size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (dir.empty()) dir = ".";
    std::string p = fmt::format("{}/{}", dir, command);
    if (executable_file(p)) return p;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// The user's home folder, as HOME names it; empty when unset or not valid text.
std::string user_home() {
  const char* h = std::getenv("HOME");
  return h && util::is_valid_utf8(h) ? h : "";
}

// Where installers put programs that a desktop application's PATH often lacks.
std::optional<std::string> usual_folders(std::string_view command) {
  const std::string home = user_home();
  const std::string places[] = {
      fmt::format("/usr/local/bin/{}", command),        fmt::format("/opt/homebrew/bin/{}", command),
      fmt::format("{}/.cargo/bin/{}", home, command),   fmt::format("{}/.bun/bin/{}", home, command),
      fmt::format("{}/.npm-global/bin/{}", home, command), fmt::format("{}/.local/bin/{}", home, command),
      fmt::format("/usr/local/go/bin/{}", command),     fmt::format("/snap/bin/{}", command),
  };
  for (const auto& p : places) {
    std::error_code ec;
    if (fs::exists(p, ec)) return p;
  }
  return std::nullopt;
}

// Whether a line of a version command's output reports an error rather than a version.
bool error_line(std::string_view line) {
  const std::string lower = util::ascii_lower(line.substr(0, 8));
  for (std::string_view mark : {"error", "fatal"}) {
    if (!lower.starts_with(mark)) continue;
    std::string_view rest = util::trim_start(line.substr(mark.size()));
    if (rest.starts_with(':')) return true;
  }
  return false;
}

// How much of an error line the runtime list keeps.
constexpr size_t kUnusableKeep = 300;

std::optional<Found> probe_in(const proc::ShadowHome& home, std::string_view command, std::string_view version_args,
                              std::chrono::milliseconds limit, std::stop_token stop) {
  std::optional<std::string> path = on_path(command);
  if (!path) path = usual_folders(command);
  if (!path) return std::nullopt;

  proc::Command cmd{.program = *path};
  cmd.env = home.env();  // none when no folder could be made: the probe still runs
  std::optional<RemoveAll> cleanup;
  constexpr std::string_view kScript = "script:";
  if (version_args.starts_with(kScript)) {
    // A folder of our own, so that nobody can prepare or swap the script that is run.
    auto dir = util::make_private_dir("qav-probe-");
    if (!dir) return std::nullopt;
    cleanup.emplace(*dir);  // built in place: a temporary would remove the folder at once
    const fs::path script = *dir / fmt::format("qav-probe-{}.tcl", ::getpid());
    if (!util::write_private(script, version_args.substr(kScript.size()))) return std::nullopt;
    cmd.args = {script.string()};
  } else {
    size_t i = 0;
    while (i < version_args.size()) {
      size_t end = version_args.find(' ', i);
      if (end == std::string_view::npos) end = version_args.size();
      if (end > i) cmd.args.emplace_back(version_args.substr(i, end - i));
      i = end + 1;
    }
  }
  auto o = run_probe(std::move(cmd), limit, std::move(stop));
  // Not startable, or hanging: not a runtime that a run could use.
  if (!o || o->end != proc::End::Exited) return std::nullopt;
  const bool success = o->status && o->status->success();
  if (!success && o->out.bytes.empty() && o->err.bytes.empty()) return std::nullopt;
  const std::string out = trimmed_text(o->out.bytes);
  const std::string err = trimmed_text(o->err.bytes);
  Found found{.path = std::move(*path)};
  std::string line = first_line(out.empty() ? err : out);
  if (!success) {
    // What went wrong is on standard error, when anything is.
    std::string why = first_line(err.empty() ? out : err);
    found.unusable = util::cut_bytes_ellipsis(why.empty() ? std::string_view("exited with an error") : why, kUnusableKeep);
  } else if (error_line(line)) {
    found.unusable = util::cut_bytes_ellipsis(line, kUnusableKeep);
  } else {
    found.version = line.empty() ? "unknown" : std::move(line);
  }
  return found;
}

}  // namespace

std::string default_mode() { return "interpret"; }

const std::vector<Candidate>& candidates() {
  static const std::vector<Candidate> table = {
      {"node", "Node.js", "js", "interpret", "--version"},
      {"python", "Python", "py", "interpret", "--version"},
      {"python3", "Python 3", "py", "interpret", "--version"},
      {"deno", "Deno", "ts", "interpret", "--version"},
      {"bun", "Bun", "js", "interpret", "--version"},
      {"php", "PHP", "php", "interpret", "--version"},
      {"ruby", "Ruby", "rb", "interpret", "--version"},
      {"perl", "Perl", "pl", "interpret", "--version"},
      {"lua", "Lua", "lua", "interpret", "-v"},
      {"luajit", "LuaJIT", "lua", "interpret", "-v"},
      {"Rscript", "R", "r", "interpret", "--version"},
      {"julia", "Julia", "jl", "interpret", "--version"},
      {"groovy", "Groovy", "groovy", "interpret", "--version"},
      {"tclsh", "Tcl", "tcl", "interpret", "script:puts [info patchlevel]; exit"},
      {"elixir", "Elixir", "exs", "interpret", "--version"},
      {"pwsh", "PowerShell 7+", "ps1", "interpret", "-Command $PSVersionTable.PSVersion.ToString()"},
      {"powershell", "PowerShell", "ps1", "interpret", "-Command $PSVersionTable.PSVersion.ToString()"},
      {"java", "Java", "java", "compile", "-version"},
      {"rustc", "Rust", "rs", "compile", "--version"},
      {"go", "Go", "go", "compile", "version"},
      {"gcc", "C (gcc)", "c", "compile", "--version"},
      {"g++", "C++ (g++)", "cpp", "compile", "--version"},
      {"dotnet", "C# (.NET)", "cs", "compile", "--version"},
      {"kotlinc", "Kotlin", "kt", "compile", "-version"},
      {"swiftc", "Swift", "swift", "compile", "--version"},
  };
  return table;
}

std::optional<Found> probe(std::string_view command, std::string_view version_args, std::chrono::milliseconds limit,
                           std::stop_token stop) {
  const proc::ShadowHome home;
  return probe_in(home, command, version_args, limit, std::move(stop));
}

std::vector<Runtime> detect(std::chrono::milliseconds limit, std::stop_token stop) {
  using Hit = std::optional<Found>;
  const auto& table = candidates();
  const proc::ShadowHome home;
  // Every row is probed at once, each on its own thread with its own limits: a detection takes
  // as long as its slowest probe. "python3" is probed after "python" on the same thread, and
  // only when "python" was not found or cannot be used.
  std::vector<Hit> hits(table.size());
  {
    auto row = [&](size_t i) {
      hits[i] = probe_in(home, table[i].command, table[i].version_args, limit, stop);
      if (table[i].command != "python" || (hits[i] && hits[i]->unusable.empty())) return;
      for (size_t j = 0; j < table.size(); ++j)
        if (table[j].command == "python3") hits[j] = probe_in(home, table[j].command, table[j].version_args, limit, stop);
    };
    std::vector<std::jthread> probes;
    probes.reserve(table.size());
    for (size_t i = 0; i < table.size(); ++i) {
      if (table[i].command == "python3") continue;
      try {
        probes.emplace_back(row, i);
      } catch (const std::system_error&) {
        row(i);  // no thread to spare: probed here
      }
    }
  }
  std::vector<Runtime> found;
  for (size_t i = 0; i < table.size(); ++i) {
    const auto& c = table[i];
    auto& hit = hits[i];
    if (!hit) continue;
    const bool python3 = c.command == "python3";
    std::string id = python3 ? "python" : std::string(c.command);
    auto same = std::ranges::find_if(found, [&](const Runtime& r) { return r.id == id; });
    // A "python" that cannot be used gives way to a "python3" that can.
    if (same != found.end() && !(python3 && !same->unusable.empty() && hit->unusable.empty())) continue;
    Runtime r;
    r.id = std::move(id);
    r.name = c.name;
    r.path = std::move(hit->path);
    r.version = std::move(hit->version);
    r.unusable = std::move(hit->unusable);
    r.lang = c.lang;
    r.mode = c.mode;
    if (same != found.end())
      *same = std::move(r);
    else
      found.push_back(std::move(r));
  }
  return found;
}

}  // namespace runtime
