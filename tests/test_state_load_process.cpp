// Starting the real program on a data directory whose store file was cut short (a torn write,
// a full disk, a hand edit): the start must succeed, the file must be moved aside and the user
// told on standard error, whatever store it is and wherever it was cut.
#include <gtest/gtest.h>

#include <chrono>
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
