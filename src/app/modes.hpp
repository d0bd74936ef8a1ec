#pragma once
// The run-mode decision of the entry point, made from the arguments and the environment before
// anything else runs. Pure: the caller reads the environment and standard input's terminal
// state and applies what the decision says.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

enum class Mode { Guardian, Worker, Terminal, Desktop };

struct Decision {
  Mode mode = Mode::Desktop;
  bool worker = false;      // the setup hook's worker flag
  bool windowless = false;  // worker or terminal
  // The value for QAV_DATA_DIR: the entry after the first "--data-dir"; none leaves it alone.
  std::optional<std::string> data_dir;
  // Guardian mode: the paths of the state file and of the event log.
  std::string guardian_state, guardian_log;
};

// An environment variable's value as bytes; none when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// In order: "--qav-guardian" as the second of at least four arguments (the state file and the
// event log follow); the data directory;
// "tui" anywhere; the automatic terminal (only the program path, QAV_HEADLESS unset, standard
// input a terminal); a QAV_WORKER_TOKEN that is valid UTF-8 and not blank, which wins over the
// terminal. Arguments are compared whole, byte for byte.
Decision decide(const std::vector<std::string>& args, const EnvLookup& env, bool stdin_tty);

// The desktop's WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS: unchanged when it mentions
// "no-proxy-server", else with "--no-proxy-server" appended (after one blank when not empty).
// A value that is not valid UTF-8 counts as empty.
std::string webview_args(const std::optional<std::string>& current);

// What the command line asks for before any mode starts. Every argument that some mode reads is
// known (the internal ones of the worker, the guardian, script runs and the UI test mode too);
// the first one that none reads is refused. "--data-dir" takes the entry after it, whatever it is.
enum class Asked { Start, Help, Version, Unknown };
struct ArgCheck {
  Asked asked = Asked::Start;
  std::string arg;  // the refused argument
};
ArgCheck check_args(const std::vector<std::string>& args);

// The text of --help.
std::string usage_text();

// The process environment as an EnvLookup.
EnvLookup process_env();

}  // namespace app
