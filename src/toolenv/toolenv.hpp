#pragma once
// The tool environment: the "toolhomes" folder of the data directory with the tools' own Python
// virtual environment ("pyvenv") and Node module folder ("node_modules"), and the shell that
// runs shell commands. Stateless apart from those folders; every function is safe from any
// thread. ensure_init is slow (it may create the virtual environment): call it on a blocking
// thread at start-up.
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace toolenv {

namespace fs = std::filesystem;

// The program that runs a command line and the arguments that come before the command text.
struct ShellChoice {
  std::string program;  // a bare name (looked up on PATH at the start) or a path
  std::vector<std::string> args;
};

fs::path toolhomes_dir(const fs::path& data_dir);
fs::path node_modules_dir(const fs::path& data_dir);
// toolhomes/pyvenv, whether it exists or not.
fs::path pyvenv_dir(const fs::path& data_dir);
// toolhomes/pyvenv/bin/python when something exists there (a link counts when its target does).
std::optional<fs::path> venv_python(const fs::path& data_dir);

// Creates toolhomes/node_modules and toolhomes/jobs, and the virtual environment (with
// "python3 -m venv", else "python -m venv") unless its interpreter is already there. Failures
// are silent: callers then find no tool Python. A stop ends the environment's command and removes
// what it made, so that the next start makes it again.
void ensure_init(const fs::path& data_dir, std::stop_token stop = {});

// True when a regular file named `name` lies in one of the PATH directories (an empty entry
// means the current directory). Execute permission is not looked at.
bool find_in_path(std::string_view name);

// The shell for a configured `default_shell` text. A non-blank text names the shell (only the
// base names sh, bash, zsh, ksh, dash, fish, cmd, pwsh and powershell are known: otherwise
// "shell `{}` not found"); a blank one picks $SHELL when it is a known shell, else the first of
// bash, zsh and sh on PATH, else "no shell found".
Result<ShellChoice> resolve_shell(std::string_view configured);

// The shells the settings offer: $SHELL first, then bash, zsh, fish and sh where found on PATH
// and not already covered by an entry ending in that name.
std::vector<std::string> available_shells();

// The text after the last "/" or "\" (the whole text when it has neither).
std::string_view base_name(std::string_view program);

}  // namespace toolenv
