// One agent turn with one shell call, as a user runs it: `qav tui --plain` is started, given one
// line, and quit once the answer is printed, against the scripted fake provider (the model asks
// for `echo`, then answers). Beside it, in the same run, `codex exec` does the same turn against a
// scripted Responses-API endpoint of this program (Codex speaks only that wire format), when
// --codex names its launcher. Both get one untimed turn first (their homes set up, their files
// in the page cache), then take turns at going first. Figures: median wall time from start to
// exit with its range, and the largest peak resident memory of the process tree's main process.
//
// Targets: QAV under 0.2 s and under 30 MiB, at most 0.2x Codex's time. Exits with 1 when one is
// missed. Codex is installed by bench/install-codex.sh into a folder of the bench's own.
//
//   bench_turn_tui [--qav PATH] [--codex PATH] [--runs R] [--trace]
//
// --trace prints, for each QAV run, when the prompt, the tool's result and the answer showed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_provider.hpp"
#include "fakes/fake_server.hpp"
#include "util/fs.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

struct Figures {
  double wall_ms = -1;
  double peak_mib = -1;
  std::string out;
  // When each awaited text first showed in the output (ms from the start), for --trace.
  std::vector<std::pair<std::string, double>> marks;
};

// Texts whose first appearance --trace reports: the prompt, the tool's result line, the answer.
const std::vector<std::string> kTraceMarks = {"qav> ", "shell →", "The shell printed it."};

// Starts argv with the environment changes, writes `first` to its input, then `second` once its
// output holds `answer` (or at once when `answer` is empty), and waits for its end.
Figures run_child(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
                  const std::string& first, const std::string& answer, const std::string& second,
                  const fs::path& cwd) {
  int in[2], out[2];
  Figures f;
  if (::pipe(in) != 0 || ::pipe(out) != 0) return f;
  const auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::close(in[1]);
    ::close(out[0]);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  (void)!::write(in[1], first.data(), first.size());
  bool sent = answer.empty();
  if (sent) {
    (void)!::write(in[1], second.data(), second.size());
    ::close(in[1]);
  }
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    if (Clock::now() > deadline || ::poll(&p, 1, 1000) < 0) break;
    char buf[4096];
    ssize_t n = p.revents ? ::read(out[0], buf, sizeof buf) : 0;
    if (p.revents && n <= 0) break;
    if (n > 0) {
      f.out.append(buf, static_cast<size_t>(n));
      for (const auto& m : kTraceMarks)
        if (std::ranges::none_of(f.marks, [&](const auto& x) { return x.first == m; }) &&
            f.out.find(m) != std::string::npos)
          f.marks.emplace_back(m, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    if (!sent && f.out.find(answer) != std::string::npos) {
      (void)!::write(in[1], second.data(), second.size());
      ::close(in[1]);
      sent = true;
    }
  }
  if (!sent) ::close(in[1]);
  ::close(out[0]);
  int status = 0;
  rusage ru{};
  pid_t done = 0;
  for (int i = 0; i < 500 && (done = ::wait4(pid, &status, WNOHANG, &ru)) == 0; ++i) ::usleep(10000);
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::wait4(pid, &status, 0, &ru);
    return f;
  }
  f.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  f.peak_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) f.wall_ms = -1;
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

std::string range(const std::vector<double>& v) {
  if (v.empty()) return "-";
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return fmt::format("{:.0f}-{:.0f}", *lo, *hi);
}

// A scripted Responses-API stream: a call of the shell tool that the request offers, or, once the
// tool's output came back, the answer.
net::ServerResponse codex_round(net::ServerRequest& req) {
  auto body = Json::parse(req.body, nullptr, false);
  bool answered = false;
  for (const auto& item : body.value("input", Json::array()))
    if (item.value("type", "") == "function_call_output" || item.value("type", "") == "custom_tool_call_output")
      answered = true;
  std::string tool;
  for (const auto& t : body.value("tools", Json::array())) {
    const std::string name = t.value("name", "");
    if (name == "shell" || name == "shell_command" || name == "exec_command") {
      tool = name;
      break;
    }
  }
  Json item;
  if (answered || tool.empty()) {
    item = {{"type", "message"}, {"id", "msg_1"}, {"role", "assistant"}, {"status", "completed"},
            {"content", Json::array({{{"type", "output_text"}, {"text", "The shell printed it."}, {"annotations", Json::array()}}})}};
  } else {
    const std::string line = "echo tool-ran-$((40+2))";
    Json args = tool == "shell"        ? Json{{"command", Json::array({"bash", "-lc", line})}}
                : tool == "exec_command" ? Json{{"cmd", line}}
                                         : Json{{"command", line}};
    item = {{"type", "function_call"}, {"id", "fc_1"}, {"call_id", "call_1"}, {"name", tool},
            {"arguments", args.dump()}, {"status", "completed"}};
  }
  const Json usage = {{"input_tokens", 10}, {"input_tokens_details", {{"cached_tokens", 0}}}, {"output_tokens", 5},
                      {"output_tokens_details", {{"reasoning_tokens", 0}}}, {"total_tokens", 15}};
  const Json response = {{"id", "resp_1"}, {"object", "response"}, {"status", "completed"}, {"output", Json::array({item})},
                         {"usage", usage}};
  std::string sse;
  auto event = [&](const std::string& type, Json data) {
    data["type"] = type;
    sse += fmt::format("event: {}\ndata: {}\n\n", type, data.dump());
  };
  event("response.created", {{"response", {{"id", "resp_1"}, {"status", "in_progress"}, {"output", Json::array()}}}});
  event("response.output_item.added", {{"output_index", 0}, {"item", item}});
  event("response.output_item.done", {{"output_index", 0}, {"item", item}});
  event("response.completed", {{"response", response}});
  auto res = net::ServerResponse::text(std::move(sse));
  res.headers.set("content-type", "text/event-stream");
  return res;
}

}  // namespace

int main(int argc, char** argv) {
  std::string qav = (fs::path(argv[0]).parent_path() / ".." / "qav").string();
  std::string codex;
  int runs = 7;
  bool trace = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--trace") trace = true;
    else if (i + 1 >= argc) break;
    else if (a == "--qav") qav = argv[++i];
    else if (a == "--codex") codex = argv[++i];
    else if (a == "--runs") runs = std::max(1, std::atoi(argv[++i]));
  }
  // The children start in a folder of their own: the programs are named by absolute paths.
  qav = fs::absolute(qav).string();
  if (!codex.empty()) codex = fs::absolute(codex).string();
  std::string tmpl = (fs::temp_directory_path() / "qav-bench-turn-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  const fs::path data = dir / "data", work = dir / "work", codex_home = dir / "codex";
  fs::create_directories(data);
  fs::create_directories(work);
  fs::create_directories(codex_home);

  fakes::FakeProvider fake;
  fake.start();
  Json cfg{{"providers", Json::array({Json{{"id", "p1"}, {"name", "Fake"}, {"protocol", "openai"},
                                           {"base_url", fake.base_url() + "/v1"}, {"api_key", "sk-test"},
                                           {"model", "fake-model"}, {"active", true}}})}};
  if (!util::write_atomic(data / "ai_config.json", cfg.dump())) return 1;
  fakes::FakeServer responses;
  responses.on("POST", "/v1/responses", codex_round);
  responses.start();

  const std::vector<std::pair<std::string, std::string>> qav_env = {
      {"QAV_DATA_DIR", data.string()}, {"HOME", data.string()}};
  const std::vector<std::pair<std::string, std::string>> codex_env = {
      {"CODEX_HOME", codex_home.string()}, {"HOME", codex_home.string()}, {"FAKE_API_KEY", "sk-test"}};
  const std::vector<std::string> codex_argv = {
      codex, "exec", "--skip-git-repo-check", "--dangerously-bypass-approvals-and-sandbox",
      "-c", "model_provider=\"fake\"", "-c", "model=\"fake-model\"",
      "-c", "model_providers.fake.name=\"fake\"",
      "-c", fmt::format("model_providers.fake.base_url=\"{}/v1\"", responses.base_url()),
      "-c", "model_providers.fake.env_key=\"FAKE_API_KEY\"", "-c", "model_providers.fake.wire_api=\"responses\"",
      "run the echo"};

  // One turn of each first, so that both programs run with their homes set up and their files
  // in the page cache: the timed runs compare warm starts on both sides.
  fake.push(fakes::FakeReply::with_tool("shell", Json{{"command", "echo tool-ran-$((40+2))"}}, "Let me run it."));
  fake.push(fakes::FakeReply::with_text("The shell printed it."));
  run_child({qav, "tui", "--plain"}, qav_env, "run the echo\n", "The shell printed it.", "/quit\n", work);
  std::vector<double> qav_wall, codex_wall;
  double qav_peak = 0, codex_peak = 0;
  std::string codex_failure;
  if (!codex.empty()) {
    Figures c = run_child(codex_argv, codex_env, "", "", "", work);
    if (c.wall_ms < 0 || c.out.find("The shell printed it.") == std::string::npos) codex_failure = c.out.substr(0, 2000);
  }
  auto codex_once = [&] {
    if (codex.empty() || !codex_failure.empty()) return;
    Figures c = run_child(codex_argv, codex_env, "", "", "", work);
    if (c.wall_ms < 0 || c.out.find("The shell printed it.") == std::string::npos) {
      codex_failure = c.out.substr(0, 2000);
    } else {
      codex_wall.push_back(c.wall_ms);
      codex_peak = std::max(codex_peak, c.peak_mib);
    }
  };
  for (int i = 0; i < runs; ++i) {
    // The two take turns at going first, so that neither always runs right after the other.
    if (i % 2 == 1) codex_once();
    fake.push(fakes::FakeReply::with_tool("shell", Json{{"command", "echo tool-ran-$((40+2))"}}, "Let me run it."));
    fake.push(fakes::FakeReply::with_text("The shell printed it."));
    Figures q = run_child({qav, "tui", "--plain"}, qav_env, "run the echo\n", "The shell printed it.", "/quit\n", work);
    if (q.wall_ms < 0 || q.out.find("shell → OK") == std::string::npos) {
      std::fprintf(stderr, "qav run %d failed:\n%s\n", i, q.out.c_str());
      return 1;
    }
    qav_wall.push_back(q.wall_ms);
    if (trace) {
      std::string line = fmt::format("run {}:", i);
      for (const auto& [m, ms] : q.marks) line += fmt::format(" [{}] {:.0f} ms,", m, ms);
      std::printf("%s exit %.0f ms\n", line.c_str(), q.wall_ms);
    }
    qav_peak = std::max(qav_peak, q.peak_mib);
    if (i % 2 == 0) codex_once();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);

  const double q = median(qav_wall);
  std::printf("qav tui --plain: %.0f ms wall (%s), %.1f MiB peak (targets < 200 ms, < 30 MiB)\n", q,
              range(qav_wall).c_str(), qav_peak);
  bool ok = q < 200 && qav_peak < 30;
  if (!codex.empty()) {
    if (!codex_failure.empty()) {
      std::printf("codex exec did not finish the turn:\n%s\n", codex_failure.c_str());
    } else {
      const double c = median(codex_wall);
      std::printf("codex exec:      %.0f ms wall (%s), %.1f MiB peak\nratio: %.2fx of codex (target <= 0.2x)\n", c,
                  range(codex_wall).c_str(), codex_peak, q / c);
      ok = ok && q / c <= 0.2;
    }
  }
  return ok ? 0 : 1;
}
