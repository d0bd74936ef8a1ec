// Chat turns of the real desktop program (its UI test mode, headless) while its worker is killed
// and started again by the program's own supervisor: the turn lock holds across the desktop and
// its worker, a chat sent right after the worker's death runs in the desktop, and a chat refused
// for a failed save leaves nothing behind. The provider is a fake one in this test process; the
// remote chats go to the program's HTTP API.
#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ai/settings_store.hpp"
#include "config/config.hpp"
#include "fakes/fake_provider.hpp"
#include "net/loopback_client.hpp"
#include "session/session.hpp"
#include "state/ctx.hpp"
#include "support/process.hpp"
#include "support/small_disk.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

using namespace std::chrono_literals;
using util::json::Json;
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kDwtStartLimit = qav_test::kSanitized ? 180s : 60s;

std::string dwt_read(const fs::path& p) { return util::read_file(p).value_or(""); }

bool dwt_eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct DwtReply {
  int status = 0;
  std::string body;
  Json json() const { return util::json::parse(body).value_or(Json()); }
};

class DesktopWorkerTurns : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"data", "home", "run"}) fs::create_directories(root.path() / d);
    fs::permissions(root.path() / "run", fs::perms::owner_all);
    data_ = root.path() / "data";
    provider.start();
  }

  void TearDown() override {
    if (app) {
      const pid_t worker = testsupport::worker_of(app->pid());
      ::kill(app->pid(), SIGKILL);
      (void)app->wait(10s);
      if (worker > 0) ::kill(worker, SIGKILL);
      for (pid_t w : killed_workers) ::kill(w, SIGKILL);
    }
  }

  // The settings the program reads at its start: the fake provider, the HTTP API on loopback.
  bool configure() {
    api_port = testsupport::free_loopback_port();
    if (api_port == 0) return false;
    auto ctx = state::Ctx::load_from(data());
    ctx->ai_config.lock()->providers = {{"p1", "Fake", "openai", provider.base_url() + "/v1", "sk-test", "m1", true}};
    ctx->ai_config.write_unchecked();
    {
      auto c = ctx->config.lock();
      c->remote_enabled = true;
      c->host = "127.0.0.1";
      c->port = api_port;
      c->client_key = "qav_dwt";
      c->access_password = "pw";
      c->auto_drive = false;
      c->channel_guard = false;
      c->tool_approval = "allow_all";
      c->chat_rpm_max = 0;
      c->max_active_per_ip = 64;
    }
    ctx->config.write_unchecked();
    return true;
  }

  const fs::path& data() const { return data_; }

  // Starts the program and waits until its HTTP API answers and its first worker is up.
  bool start() {
    if (!configure()) return false;
    const std::string dir = root.path().string();
    app = std::make_unique<testsupport::BackgroundProcess>(std::vector<std::string>{
        "/usr/bin/env", "-u", "QAV_WORKER_TOKEN", "-u", "QAV_GUARDIAN", "-u", "QAV_TUI", "-u", "DISPLAY", "-u",
        "WAYLAND_DISPLAY", "-u", "QAV_FAKE_UPDATE_URL", "QAV_DATA_DIR=" + data().string(), "HOME=" + dir + "/home",
        "XDG_CONFIG_HOME=" + dir + "/home/config", "XDG_RUNTIME_DIR=" + dir + "/run", "QAV_HEADLESS=1", QAV_BINARY,
        "--qav-ui-test"});
    const bool serving = dwt_eventually(
        [&] {
          if (!testsupport::process_alive(app->pid())) return true;
          return post("/api/health", "", 2s, "GET").status == 200;
        },
        kDwtStartLimit);
    if (!serving || !testsupport::process_alive(app->pid())) return false;
    return worker_started(1);
  }

  // Waits until the program has recorded its `n`th worker start ("worker.started"), after
  // which it sends its turns to that worker.
  bool worker_started(size_t n, std::chrono::milliseconds limit = 60s) {
    return dwt_eventually([&] { return starts() >= n; }, limit);
  }
  // The "worker.started" records (by id: a record may be in the journal and in the file at once).
  size_t starts() {
    std::set<std::string> ids;
    auto note = [&](const Json& e) {
      if (e.is_object() && e.value("action", "") == "worker.started") ids.insert(e.value("id", ""));
    };
    for (const auto& e : util::json::parse(dwt_read(data() / "audit.json")).value_or(Json::array())) note(e);
    std::istringstream journal(dwt_read(data() / "audit.json.journal"));
    for (std::string line; std::getline(journal, line);) note(util::json::parse(line).value_or(Json()));
    return ids.size();
  }

  pid_t worker() { return app ? testsupport::worker_of(app->pid()) : 0; }

  // Kills the worker (SIGKILL) and returns its pid; 0 when there was none.
  pid_t kill_worker() {
    const pid_t w = worker();
    if (w > 0) {
      ::kill(w, SIGKILL);
      killed_workers.push_back(w);
    }
    return w;
  }

  DwtReply post(const std::string& path, const std::string& body, std::chrono::milliseconds timeout = 60s,
                const std::string& method = "POST") {
    net::Request req;
    req.method = method;
    // The program serves on another port when the one it was given was taken meanwhile.
    req.url = "http://127.0.0.1:" + std::to_string(testsupport::served_port(data(), api_port)) + path;
    req.headers = {{"x-access-password", "pw"}, {"authorization", "Bearer qav_dwt"}};
    if (method == "POST") req.headers.push_back({"content-type", "application/json"});
    req.body = body;
    auto r = client.send(req, timeout, {}, true);
    if (!r) return DwtReply{0, r.error()};
    return DwtReply{r->status, r->body};
  }
  DwtReply chat(const std::string& session, const std::string& message) {
    return post("/api/chat", Json{{"message", message}, {"session_id", session}}.dump());
  }

  // The session's messages as a fresh process reads them ("role: content").
  std::vector<std::string> stored(const std::string& session) {
    std::vector<std::string> out;
    // The stamps are of no use here: a fresh load folds the journal in as a restart does.
    auto store = session::SessionStore::load(data());
    for (const auto& s : store.sessions)
      if (s.id == session)
        for (const auto& m : s.messages) out.push_back(m.role + ": " + m.content);
    return out;
  }

  qav_test::TempDir root;
  fs::path data_;  // the data directory: root/data, or one the test chose
  fakes::FakeProvider provider;
  uint16_t api_port = 0;
  net::LoopbackClient client;
  std::unique_ptr<testsupport::BackgroundProcess> app;
  std::vector<pid_t> killed_workers;
};

}  // namespace

// Whether every thread of the process is stopped (state "T" in its stat).
bool dwt_all_threads_stopped(pid_t pid) {
  std::error_code ec;
  size_t threads = 0;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string stat = dwt_read(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') return false;
    ++threads;
  }
  return threads > 0;
}

// Chats that reach the worker's port just as it dies never reached the worker: those sent while
// it is stopped, a moment before its kill -9 (they wait in its listen queue and are reset when
// it dies), and those sent within a millisecond after (refused, or reset likewise). The desktop
// runs each itself (audited "worker.proxy_fallback") and answers 200, every time.
TEST_F(DesktopWorkerTurns, ChatsRightAfterTheWorkersKillAreRunByTheDesktop) {
  if (!start()) GTEST_SKIP() << "this build has no UI test mode";
  auto echo = fakes::FakeReply::with_text("");
  echo.echo = true;
  provider.set_default(echo);
  ASSERT_EQ(chat("k0", "warm up").status, 200);
  constexpr int kKills = 3, kAtOnce = 3;
  std::vector<std::string> texts;
  for (int i = 1; i <= kKills; ++i) {
    SCOPED_TRACE("kill " + std::to_string(i));
    ASSERT_TRUE(worker_started(static_cast<size_t>(i)));
    const pid_t w = worker();
    ASSERT_GT(w, 0);
    std::vector<std::pair<std::string, std::future<DwtReply>>> sent;
    auto send = [&](const std::string& text) {
      texts.push_back(text);
      sent.emplace_back(text, std::async(std::launch::async, [this, text] { return chat("k-" + text, text); }));
    };
    ::kill(w, SIGSTOP);
    ASSERT_TRUE(dwt_eventually([&] { return dwt_all_threads_stopped(w); }, 10s));
    for (int j = 0; j < kAtOnce; ++j) send("before kill " + std::to_string(i) + "-" + std::to_string(j));
    std::this_thread::sleep_for(300ms);  // their connects are in the stopped worker's listen queue
    ::kill(w, SIGKILL);
    killed_workers.push_back(w);
    for (int j = 0; j < kAtOnce; ++j) send("after kill " + std::to_string(i) + "-" + std::to_string(j));
    for (auto& [text, reply] : sent) {
      auto r = reply.get();
      EXPECT_EQ(r.status, 200) << text << ": " << r.body;
      EXPECT_EQ(r.json().value("reply", ""), "echo: " + text) << r.body;
    }
    // The next worker, once the supervisor has noticed.
    ASSERT_TRUE(worker_started(static_cast<size_t>(i) + 1)) << "no worker after the kill";
  }
  for (const auto& text : texts) {
    const auto s = stored("k-" + text);
    EXPECT_EQ(std::count(s.begin(), s.end(), "user: " + text), 1) << Json(s).dump();
    EXPECT_EQ(std::count(s.begin(), s.end(), "assistant: echo: " + text), 1) << Json(s).dump();
  }
  const std::string audit = dwt_read(data() / "audit.json") + dwt_read(data() / "audit.json.journal");
  EXPECT_NE(audit.find("worker.proxy_fallback"), std::string::npos);
}

// The worker is killed; a slow remote chat A to session S comes while it is down and runs in the
// desktop; the next worker starts, and a chat B to S goes to it while A still runs. B is refused
// with the session's busy message (the turn lock holds across the desktop and its worker), A
// gets its own answer, and each message is stored once.
TEST_F(DesktopWorkerTurns, ASessionBusyInTheDesktopIsBusyForTheNextWorker) {
  if (!start()) GTEST_SKIP() << "this build has no UI test mode";
  auto echo = fakes::FakeReply::with_text("");
  echo.echo = true;
  provider.set_default(echo);
  ASSERT_EQ(chat("s", "before").status, 200);
  // A's answer is held until B has had its own.
  std::promise<void> b_answered;
  auto slow = echo;
  slow.stall_after = 1;
  slow.hold = b_answered.get_future().share();
  provider.push(slow);
  struct Release {
    std::promise<void>& p;
    bool done = false;
    void operator()() {
      if (!std::exchange(done, true)) p.set_value();
    }
    ~Release() { (*this)(); }
  } release{b_answered};

  ASSERT_GT(kill_worker(), 0);
  const size_t asked = provider.requests_to("/v1/chat/completions").size();
  auto a = std::async(std::launch::async, [this] { return chat("s", "question A"); });
  ASSERT_TRUE(dwt_eventually([&] { return provider.requests_to("/v1/chat/completions").size() > asked; }, 30s))
      << "A was not run";
  // The desktop runs A (the worker is gone); then the supervisor starts the next worker.
  ASSERT_TRUE(worker_started(2)) << "no worker after the kill";
  auto b = chat("s", "question B");
  release();
  EXPECT_EQ(b.status, 400) << b.body;
  EXPECT_EQ(b.json(), (Json{{"error", "该会话已有正在执行的回合，请等待完成后再发送新消息"}})) << b.body;
  auto done = a.get();
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json().value("reply", ""), "echo: question A") << done.body;
  const auto s = stored("s");
  EXPECT_EQ(std::count(s.begin(), s.end(), "user: question A"), 1) << Json(s).dump();
  EXPECT_EQ(std::count(s.begin(), s.end(), "assistant: echo: question A"), 1) << Json(s).dump();
  EXPECT_EQ(std::count(s.begin(), s.end(), "user: question B"), 0) << Json(s).dump();
  // The new worker serves the session once A has ended.
  auto after = chat("s", "question C");
  EXPECT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(after.json().value("reply", ""), "echo: question C") << after.body;
}

// The program's data directory on a small file system of its own, mounted here (in a mount
// namespace of this process's own, see the test below). A remote chat whose question was saved
// but whose answer cannot be is answered 507; once there is room again, the same chat sent again
// is stored once, and so is its answer.
TEST_F(DesktopWorkerTurns, ChildARefusedChatLeavesNothingToStoreTwice) {
  std::string why;
  const auto mounted = testsupport::mount_small_disk("96m", why);  // room for the tool environment
  if (!mounted) GTEST_SKIP() << why;
  const fs::path disk = *mounted;
  data_ = disk / "data";
  fs::create_directories(data_);
  if (!start()) GTEST_SKIP() << "this build has no UI test mode";
  // The program's start-up work on the disk is over: the tool environment, which it makes with
  // "python3 -m venv" under the mark "pyvenv.making", after the folder "jobs".
  const auto toolhomes = data() / "toolhomes";
  const auto settled = [&] { return fs::exists(toolhomes / "jobs") && !fs::exists(toolhomes / "pyvenv.making"); };
  ASSERT_TRUE(dwt_eventually(settled, 180s)) << "the tool environment is still being made";
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(dwt_eventually(settled, 180s)) << "the tool environment is still being made";
  provider.set_default(fakes::FakeReply::with_text("the answer"));
  ASSERT_EQ(chat("full", "before").status, 200);

  // Longer than what a page of the journal has left: its line cannot go out in the room left.
  std::string long_answer;
  for (int i = 0; i < 1500; ++i) long_answer += "w" + std::to_string(i) + " ";
  long_answer.pop_back();
  std::promise<void> release;
  auto held = fakes::FakeReply::with_text(long_answer);
  held.stall_after = 1;
  held.hold = release.get_future().share();
  provider.push(held);
  const size_t asked = provider.requests_to("/v1/chat/completions").size();
  auto refused = std::async(std::launch::async, [this] { return chat("full", "the question"); });
  // The question is saved; the model is asked; then the disk fills up before the answer comes.
  ASSERT_TRUE(dwt_eventually([&] { return provider.requests_to("/v1/chat/completions").size() > asked; }, 30s));
  ASSERT_TRUE(testsupport::fill_up(disk / "filler"));
  release.set_value();
  auto r = refused.get();
  EXPECT_EQ(r.status, 507) << r.body;
  EXPECT_NE(r.body.find("会话未能保存："), std::string::npos) << r.body;

  fs::remove(disk / "filler");
  // The client retries as told.
  auto again = chat("full", "the question");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json().value("reply", ""), "the answer");
  auto s = stored("full");
  for (auto& m : s)
    if (m == "assistant: " + long_answer) m = "assistant: (the long answer)";
  EXPECT_EQ(s, (std::vector<std::string>{"user: before", "assistant: the answer", "user: the question",
                                         "assistant: the answer"}))
      << Json(s).dump();
}

TEST_F(DesktopWorkerTurns, AChatRefusedForAFullDiskIsStoredOnceWhenSentAgain) {
  testsupport::run_on_a_small_disk("DesktopWorkerTurns.ChildARefusedChatLeavesNothingToStoreTwice", 300s);
}
