#include "toolenv/toolenv.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "proc/shadow_home.hpp"
#include "proc/supervise.hpp"
#include "trace/trace.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"

namespace toolenv {

namespace {

using namespace std::chrono_literals;

// Making a virtual environment installs pip, which takes a while on a slow disk; a Python that
// hangs must still not hold the start-up thread for good.
constexpr auto kVenvLimit = 300s;

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || !util::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::vector<std::string>> leading_args(std::string_view base) {
  if (base == "sh" || base == "bash" || base == "zsh" || base == "ksh" || base == "dash" || base == "fish")
    return std::vector<std::string>{"-c"};
  if (base == "cmd") return std::vector<std::string>{"/C"};
  if (base == "pwsh" || base == "powershell") return std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command"};
  return std::nullopt;
}

bool make_venv(const std::string& python, const fs::path& data_dir, std::stop_token stop) {
  proc::Command cmd{.program = python, .args = {"-m", "venv", pyvenv_dir(data_dir).string()}};
  // pip, which the venv installs, asks rustc for its version: with rustup and no toolchain that
  // alone would leave rustup's settings in the user's home.
  const proc::ShadowHome home;
  cmd.env = home.env();
  proc::Supervision s;
  s.keep_bytes = 0;
  s.deadline = util::Deadline(kVenvLimit);
  s.stop = std::move(stop);
  auto out = proc::run(cmd, s);
  return out && out->end == proc::End::Exited && out->status && out->status->success() &&
         venv_python(data_dir).has_value();
}

}  // namespace

std::string_view base_name(std::string_view program) {
  auto cut = program.find_last_of("/\\");
  return cut == std::string_view::npos ? program : program.substr(cut + 1);
}

fs::path toolhomes_dir(const fs::path& data_dir) { return data_dir / "toolhomes"; }
fs::path node_modules_dir(const fs::path& data_dir) { return toolhomes_dir(data_dir) / "node_modules"; }
fs::path pyvenv_dir(const fs::path& data_dir) { return toolhomes_dir(data_dir) / "pyvenv"; }

std::optional<fs::path> venv_python(const fs::path& data_dir) {
  fs::path p = pyvenv_dir(data_dir) / "bin" / "python";
  std::error_code ec;
  if (fs::exists(p, ec)) return p;
  return std::nullopt;
}

void ensure_init(const fs::path& data_dir, std::stop_token stop) {
  (void)util::ensure_dir(node_modules_dir(data_dir), 0700);
  (void)util::ensure_dir(toolhomes_dir(data_dir) / "jobs", 0700);
  // The mark of an environment being made: a start that ended midway (stopped or killed) left
  // it, and its interpreter link may be there already, so the half-made folder goes first.
  const fs::path making = toolhomes_dir(data_dir) / "pyvenv.making";
  std::error_code ec;
  if (fs::exists(making, ec)) {
    fs::remove_all(pyvenv_dir(data_dir), ec);
    fs::remove(making, ec);
  }
  if (venv_python(data_dir)) return;
  (void)util::write_file(making, "");
  if (make_venv("python3", data_dir, stop) || (!stop.stop_requested() && make_venv("python", data_dir, stop)))
    trace::event("toolenv", "pyvenv created");
  // A stopped making keeps its mark; a finished or failed one is taken as it is, as always.
  if (!stop.stop_requested()) fs::remove(making, ec);
}

bool find_in_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  for (;;) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = dir.empty() ? std::string(name) : std::string(dir) + "/" + std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

Result<ShellChoice> resolve_shell(std::string_view configured) {
  std::string_view trimmed = util::trim(configured);
  if (!trimmed.empty()) {
    if (auto args = leading_args(base_name(trimmed))) return ShellChoice{std::string(trimmed), std::move(*args)};
    return fail("shell `{}` not found", configured);
  }
  if (auto shell = env_text("SHELL")) {
    if (auto args = leading_args(base_name(*shell))) return ShellChoice{*shell, std::move(*args)};
  }
  for (const char* name : {"bash", "zsh", "sh"}) {
    if (find_in_path(name)) return ShellChoice{name, {"-c"}};
  }
  return fail("no shell found");
}

std::vector<std::string> available_shells() {
  std::vector<std::string> out;
  if (auto shell = env_text("SHELL")) out.push_back(*shell);
  for (const char* name : {"bash", "zsh", "fish", "sh"}) {
    bool covered = std::ranges::any_of(out, [&](const std::string& e) { return e.ends_with(name); });
    if (!covered && find_in_path(name)) out.emplace_back(name);
  }
  return out;
}

}  // namespace toolenv
