#include "app/modes.hpp"

#include <cstdlib>

#include "util/utf8.hpp"

namespace app {

Decision decide(const std::vector<std::string>& args, const EnvLookup& env, bool stdin_tty) {
  Decision d;
  if (args.size() >= 4 && args[1] == "--qav-guardian") {
    d.mode = Mode::Guardian;
    d.guardian_dir = args[2];
    d.guardian_pid = args[3];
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

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

}  // namespace app
