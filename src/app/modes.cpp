#include "app/modes.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "app/version.hpp"
#include "util/utf8.hpp"

namespace app {

Decision decide(const std::vector<std::string>& args, const EnvLookup& env, bool stdin_tty) {
  Decision d;
  if (args.size() >= 4 && args[1] == "--qav-guardian") {
    d.mode = Mode::Guardian;
    d.guardian_state = args[2];
    d.guardian_log = args[3];
    return d;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--data-dir") continue;
    if (i + 1 < args.size()) d.data_dir = args[i + 1];
    break;
  }
  bool terminal = false;
  for (const auto& a : args) terminal = terminal || a == "tui";
  if (!terminal) terminal = args.size() == 1 && !env("QAV_HEADLESS") && stdin_tty;
  auto token = env("QAV_WORKER_TOKEN");
  // The host hands the token on a pipe (named by QAV_CREDENTIALS_FD), older callers in the
  // environment.
  d.worker = (token && util::is_valid_utf8(*token) && !util::trim(*token).empty()) || env("QAV_CREDENTIALS_FD");
  d.windowless = terminal || d.worker;
  d.mode = d.worker ? Mode::Worker : terminal ? Mode::Terminal : Mode::Desktop;
  return d;
}

std::string webview_args(const std::optional<std::string>& current) {
  std::string v = current && util::is_valid_utf8(*current) ? *current : std::string();
  if (v.find("no-proxy-server") != std::string::npos) return v;
  return v.empty() ? std::string("--no-proxy-server") : v + " --no-proxy-server";
}

ArgCheck check_args(const std::vector<std::string>& args) {
  ArgCheck out;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      if (out.asked == Asked::Start) out.asked = Asked::Help;
    } else if (a == "--version") {
      if (out.asked == Asked::Start) out.asked = Asked::Version;
    } else if (a == "--data-dir") {
      ++i;
    } else if (a == "--qav-guardian") {
      i += 2;  // its data directory and process id
    } else if (a != "tui" && a != "--plain" && a != "--agent-worker" && a != "--qav-ui-test" &&
               a != "--qav-script-run") {
      return {Asked::Unknown, a};
    }
  }
  return out;
}

std::string usage_text() {
  return fmt::format(
      "Usage: qav [--data-dir DIR] [tui [--plain]]\n"
      "\n"
      "  qav                  the desktop application: window, tray indicator, global hotkey\n"
      "                       (typed in a terminal, without QAV_HEADLESS: the terminal interface)\n"
      "  qav tui              the terminal interface, full screen\n"
      "  qav tui --plain      the terminal interface, one line at a time\n"
      "  --data-dir DIR       keep all state in DIR\n"
      "  -h, --help           show this help\n"
      "  --version            show the version\n"
      "\n"
      "Environment:\n"
      "  QAV_DATA_DIR         the data directory (default: $XDG_CONFIG_HOME/{0}, else ~/.config/{0})\n"
      "  QAV_HEADLESS         set: `qav` alone starts the desktop application even in a terminal\n"
      "  QAV_CLI_DIR          where the window installs the command-line link `qav`\n"
      "  QAV_CRYPT_KEY, QAV_DEVICE_MASTER, QAV_SIGN_TABLE, QAV_RELAY_BIND_LABEL\n"
      "                       the constants shared with paired clients (see the README)\n",
      app::kIdentifier);
}

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

}  // namespace app
