// Starting the real program on a data directory whose store file was cut short (a torn write,
// a full disk, a hand edit): the start must succeed, the file must be moved aside and the user
// told on standard error, whatever store it is and wherever it was cut.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A valid file of each store, as the program writes it.
const std::map<std::string, std::string>& store_samples() {
  static const std::map<std::string, std::string> samples = {
      {"config.json", R"J({
  "tool_approval": "allow_all",
  "workspace_root": null
})J"},
      {"ai_config.json", R"J({
  "providers": [
    {
      "id": "p1",
      "name": "P",
      "protocol": "openai",
      "base_url": "http://127.0.0.1:9/v1",
      "api_key": "sk-x",
      "model": "m",
      "active": true
    }
  ],
  "reasoning_effort": "",
  "temperature": null,
  "model_context": {},
  "max_output_tokens": null
})J"},
      {"tools.json", R"J([
  {
    "id": "user.echo",
    "name": "echo",
    "description": "Echoes.",
    "parameters": {"type": "object"},
    "kind": {"type": "script", "lang": "python", "code": "print(1)"},
    "created_by": "user",
    "created_at": "2026-01-01 00:00:00",
    "enabled": true
  }
])J"},
      {"audit.json",
       R"J([{"id":"0b0c9a52-3f6e-4a8e-9d53-7c3c1b5d7e01","ts":"2026-12-14 09:00:00","actor":"local-cli","action":"app.start","target":"tui","detail":{"n":[1,2]},"ok":true}])J"},
      {"memories.json", R"J([{"id":"1","ts":"2026-12-14 09:00:00","kind":"raw","content":"记住 tabs","source":"user"}])J"},
      {"skills.json", R"J([{"id":"1","ts":"t","name":"git","summary":"use git","source":"agent"}])J"},
      {"goals.json",
       R"J([{"id":"1","ts":"t","updated_ts":"t","title":"写测试","detail":"d","status":"active","source":"user","session_id":null}])J"},
      {"todos.json",
       R"J([{"id":"1","ts":"t","goal_id":"1","content":"x","status":"open","source":"user","session_id":null}])J"},
      {"sessions.json",
       R"J({"sessions":[{"id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","title":"默认对话","created":"2026-12-14 09:00:00","updated":"2026-12-14 09:00:01","messages":[{"role":"user","content":"hi"}],"favorite":false,"color":""}],"active":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})J"},
      {"mcp_servers.json", R"J([
  {
    "id": "m1",
    "name": "srv",
    "url": "http://127.0.0.1:9/mcp",
    "enabled": false
  }
])J"},
      {"runtimes.json", R"J([
  {
    "id": "mylang",
    "name": "MyLang",
    "path": "/nonexistent/mylang",
    "version": "1",
    "lang": "my",
    "mode": "interpret",
    "run_args": [],
    "manual": true,
    "enabled": true
  }
])J"},
      {"tool_stats.json",
       R"J({"builtin.shell":{"recent":[true,false],"total":2,"ok":1,"fail":1,"sum_ms":20,"last_err":"boom","last_used":"2026-12-14 09:00:00"}})J"},
  };
  return samples;
}

struct Cut {
  std::string store;
  size_t length;
};

// Starts `qav tui --plain` on a data directory holding `cut` and checks what a user sees. An
// empty PATH keeps the start from looking for installed runtimes.
class CutStart {
 public:
  explicit CutStart(const Cut& cut) : cut_(cut) {
    const std::string& full = store_samples().at(cut.store);
    EXPECT_TRUE(util::write_atomic(dir_.path() / cut.store, full.substr(0, cut.length), 0600));
    proc_ = std::make_unique<testsupport::BackgroundProcess>(std::vector<std::string>{
        "/usr/bin/env", "-u", "QAV_WORKER_TOKEN", "-u", "QAV_TUI", "QAV_DATA_DIR=" + dir_.path().string(),
        "QAV_HEADLESS=1", "PATH=" + (dir_.path() / "no-programs").string(), QAV_BINARY, "tui", "--plain"});
  }

  void check() {
    // Standard input is closed at once: line mode ends as at "/quit".
    auto r = proc_->wait(60s);
    const std::string what = cut_.store + " cut to " + std::to_string(cut_.length) + " bytes";
    EXPECT_FALSE(r.timed_out) << what;
    EXPECT_EQ(r.exit_code, 0) << what << "\n" << r.err;
    EXPECT_NE(r.err.find(cut_.store + " is unreadable"), std::string::npos) << what << "\n" << r.err;
    size_t aside = 0;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(cut_.store + ".corrupt-")) {
        ++aside;
        EXPECT_EQ(util::read_file(e.path()), store_samples().at(cut_.store).substr(0, cut_.length)) << what;
      }
    }
    EXPECT_EQ(aside, 1u) << what;
  }

 private:
  Cut cut_;
  qav_test::TempDir dir_;
  std::unique_ptr<testsupport::BackgroundProcess> proc_;
};

void run_cuts(const std::vector<Cut>& cuts) {
  // A few programs at a time: each start also looks for runtimes.
  constexpr size_t kAtOnce = 4;
  for (size_t i = 0; i < cuts.size(); i += kAtOnce) {
    std::vector<std::unique_ptr<CutStart>> batch;
    for (size_t j = i; j < std::min(cuts.size(), i + kAtOnce); ++j) batch.push_back(std::make_unique<CutStart>(cuts[j]));
    for (auto& b : batch) b->check();
  }
}

}  // namespace

TEST(StoreLoadProcess, EveryStoreCutAfterItsFirstByte) {
  std::vector<Cut> cuts;
  for (const auto& [name, text] : store_samples()) cuts.push_back({name, 1});
  run_cuts(cuts);
}

TEST(StoreLoadProcess, EveryStoreCutAtRandomPoints) {
  const auto seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::vector<Cut> cuts;
  for (const auto& [name, text] : store_samples()) {
    // Every proper prefix of these texts is unreadable: they end with their closing bracket.
    std::uniform_int_distribution<size_t> at(2, text.size() - 1);
    cuts.push_back({name, at(rng)});
  }
  run_cuts(cuts);
}

namespace {

// The peak memory of a process (VmHWM), in bytes; 0 when it cannot be read.
uint64_t peak_memory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// The processes whose parent is `pid` (the worker of a desktop).
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == pid) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// A store file that is not a file a program can read whole: made in `dir`.
struct BadStore {
  std::string store;
  std::string kind;  // "fifo", "zero" (a link to /dev/zero) or "huge" (a sparse 2 GB file)
  std::string reason;  // what the program says of it
};

void make_bad_store(const fs::path& dir, const BadStore& b) {
  const fs::path path = dir / b.store;
  if (b.kind == "fifo") {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  } else if (b.kind == "zero") {
    fs::create_symlink("/dev/zero", path);
  } else {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);
    ::close(fd);
  }
}

}  // namespace

// A store file that is a FIFO, a link to /dev/zero, or a settings file of 2 GB: the window's start
// neither waits on it nor reads it into memory. It is moved aside unread, the program starts on
// defaults and says so on standard error and in the audit log.
TEST(StoreLoadProcess, StoreFilesThatAreNoFilesToReadAreSetAsideAndTheWindowStarts) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr uint64_t kMemoryLimit = 900ull << 20;  // the sanitizer's own memory comes on top
#else
  constexpr uint64_t kMemoryLimit = 300ull << 20;
#endif
  const std::vector<BadStore> cases = {
      {"config.json", "fifo", "not a regular file"},   {"sessions.json", "fifo", "not a regular file"},
      {"config.json", "zero", "not a regular file"},   {"sessions.json", "zero", "not a regular file"},
      {"config.json", "huge", "larger than 8 MiB"},
  };
  struct Run {
    qav_test::TempDir dir;
    std::unique_ptr<testsupport::BackgroundProcess> app;
    bool ready = false;
    uint64_t peak = 0;
    std::chrono::milliseconds took{0};
  };
  std::vector<std::unique_ptr<Run>> runs;
  const auto start = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    auto r = std::make_unique<Run>();
    make_bad_store(r->dir.path(), c);
    if (HasFatalFailure()) return;
    std::error_code ec;
    for (const char* sub : {"home", "run"}) fs::create_directories(r->dir.path() / sub, ec);
    ::chmod((r->dir.path() / "run").c_str(), 0700);
    r->app = std::make_unique<testsupport::BackgroundProcess>(std::vector<std::string>{
        "/usr/bin/env", "-u", "QAV_WORKER_TOKEN", "-u", "QAV_GUARDIAN", "-u", "QAV_TUI",
        "QAV_DATA_DIR=" + r->dir.path().string(), "HOME=" + (r->dir.path() / "home").string(),
        "XDG_CONFIG_HOME=" + (r->dir.path() / "home").string(), "XDG_RUNTIME_DIR=" + (r->dir.path() / "run").string(),
        "QAV_HEADLESS=1", QAV_BINARY, "--qav-ui-test"});
    runs.push_back(std::move(r));
  }
  // Generous for a loaded machine: the fault is a start that never comes, or one that takes
  // gigabytes, which the memory bound catches early.
  const auto until = start + 60s;
  for (bool waiting = true; waiting && std::chrono::steady_clock::now() < until;) {
    waiting = false;
    for (auto& r : runs) {
      if (r->ready || !testsupport::process_alive(r->app->pid())) continue;
      r->peak = std::max(r->peak, peak_memory(r->app->pid()));
      if (r->peak > kMemoryLimit) {
        ::kill(r->app->pid(), SIGKILL);
        continue;
      }
      if (r->app->output_so_far().find("QAV_UI_READY ") != std::string::npos) {
        r->ready = true;
        r->took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        continue;
      }
      waiting = true;
    }
    std::this_thread::sleep_for(20ms);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto& r = *runs[i];
    const std::string what = c.store + " as " + c.kind;
    r.peak = std::max(r.peak, peak_memory(r.app->pid()));
    const auto workers = children_of(r.app->pid());
    ::kill(r.app->pid(), SIGKILL);
    for (pid_t w : workers) ::kill(w, SIGKILL);
    const auto result = r.app->wait(10s);
    EXPECT_TRUE(r.ready) << what << ": no window\n" << result.err;
    EXPECT_LE(r.peak, kMemoryLimit) << what;
    std::cout << "[ start    ] " << what << ": "
              << (r.ready ? "window after " + std::to_string(r.took.count()) + " ms" : std::string("no window"))
              << ", peak " << (r.peak >> 20) << " MiB" << std::endl;
    EXPECT_NE(result.err.find(c.store + " is unreadable (" + c.reason + "); moved to"), std::string::npos)
        << what << "\n" << result.err;
    size_t aside = 0;
    for (const auto& e : fs::directory_iterator(r.dir.path()))
      aside += e.path().filename().string().starts_with(c.store + ".corrupt-");
    EXPECT_EQ(aside, 1u) << what;
    // The audit log (its journal, where the record goes first) says so too.
    const std::string audit = util::read_file(r.dir.path() / "audit.json").value_or("") +
                              util::read_file(r.dir.path() / "audit.json.journal").value_or("");
    EXPECT_NE(audit.find(R"("action":"store.set_aside","target":")" + c.store + "\""), std::string::npos)
        << what << "\n" << audit;
  }
}
