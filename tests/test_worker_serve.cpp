// The worker process: the real binary started in worker mode, driven over its loopback port, and
// the worker server's routes in process where a test needs to set up the worker's own tables.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/approval_table.hpp"
#include "agent/execute.hpp"
#include "ai/settings_store.hpp"
#include "audit/log.hpp"
#include "config/config.hpp"
#include "events/bus.hpp"
#include "fakes/fake_provider.hpp"
#include "memory/memory.hpp"
#include "memory/store.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "net/router.hpp"
#include "proc/marked.hpp"
#include "proc/process.hpp"
#include "session/session.hpp"
#include "session/sync.hpp"
#include "state/ctx.hpp"
#include "support/process.hpp"
#include "support/socket_client.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "worker/bridge.hpp"
#include "worker/serve.hpp"
#include "worker/host.hpp"
#include "worker/proxy.hpp"
#include "worker/state.hpp"

using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// The first line a child writes, read within `timeout`; "" when none came.
std::string wsv_first_line(int fd, std::chrono::milliseconds timeout) {
  std::string buf;
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (buf.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c[256];
    ssize_t n = ::read(fd, c, sizeof c);
    if (n <= 0) return buf;
    buf.append(c, static_cast<size_t>(n));
  }
  return buf.substr(0, buf.find('\n') + 1);
}

// A worker process of the real binary.
struct WsvWorker {
  proc::Child child;
  std::string line;
  uint16_t port = 0;

  WsvWorker(const std::filesystem::path& data, const std::string& token, const std::string& event_url = {},
            std::optional<std::string> host_pid = std::nullopt, std::vector<proc::EnvChange> env = {},
            bool host_started = true) {
    // A host writes its settings at its start, before it starts a worker.
    if (host_started && !std::filesystem::exists(data / "config.json")) (void)config::Config::load(data);
    proc::Command cmd;
    cmd.program = QAV_BINARY;
    cmd.args = {"--agent-worker"};
    cmd.credentials = {{"QAV_WORKER_TOKEN", token}, {"QAV_HOST_EVENT_URL", event_url}};
    if (host_pid) cmd.credentials.push_back({"QAV_HOST_PID", *host_pid});
    cmd.env = std::move(env);
    cmd.env.push_back({"QAV_DATA_DIR", data.string()});
    cmd.out = proc::Stdio::Pipe;
    cmd.err = proc::Stdio::Null;
    auto c = proc::spawn(cmd);
    if (!c) return;
    child = std::move(*c);
    line = wsv_first_line(child.out().get(), 30s);
    std::smatch m;
    if (std::regex_match(line, m, std::regex("QAV_WORKER_READY ([0-9]+)\n"))) port = static_cast<uint16_t>(std::stoi(m[1]));
  }
  ~WsvWorker() {
    if (child.pid() > 0 && !child.reaped()) child.terminate_group(100ms, 5s);
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port) + std::string(path); }
};

net::Response wsv_post(const std::string& url, const std::optional<std::string>& token, const std::string& body = "{}",
                       const std::string& method = "POST", const std::string& type = "application/json") {
  net::Request req;
  req.method = method;
  req.url = url;
  if (token) req.headers.push_back({"x-qav-worker-token", *token});
  if (!type.empty()) req.headers.push_back({"content-type", type});
  req.body = body;
  net::ClientOptions o;
  o.no_proxy = true;
  o.timeout = 60s;
  auto r = net::HttpClient::build(o)->send(req);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? *r : net::Response{};
}

const std::vector<std::string> kWsvRoutes = {"/w/ping",   "/w/chat_stream", "/w/chat",         "/w/chat_single",
                                             "/w/interrupt", "/w/approve",  "/w/approvals",    "/w/reload",
                                             "/w/shells", "/w/shell_cancel", "/w/shell_detail"};

const std::string kWsvToken = "0123456789abcdef0123456789abcdef";

}  // namespace

TEST(WorkerProcess, ReadyLineTokenAndRoutes) {
  qav_test::TempDir data;
  WsvWorker w(data.path(), kWsvToken);
  ASSERT_NE(w.port, 0) << w.line;
  EXPECT_EQ(w.line, "QAV_WORKER_READY " + std::to_string(w.port) + "\n");

  // Refused before routing: no token, another token of the same length, a control character.
  std::string other = kWsvToken;
  other.back() = 'e';
  // A byte outside visible ASCII that HTTP lets through (obs-text), and a tab inside.
  std::string with_ctl = kWsvToken;
  with_ctl.insert(5, "\x80");
  std::string with_tab = kWsvToken;
  with_tab.insert(5, "\t");
  auto paths = kWsvRoutes;
  paths.push_back("/nope");
  paths.push_back("/");
  for (const auto& path : paths) {
    for (const auto& token : std::vector<std::optional<std::string>>{std::nullopt, other, with_ctl, with_tab, ""}) {
      for (std::string method : {"POST", "GET"}) {
        auto r = wsv_post(w.url(path), token, "{}", method);
        EXPECT_EQ(r.status, 401) << path << " " << method;
        EXPECT_EQ(r.body, "forbidden");
      }
    }
  }
  // A control character is refused too, by the HTTP parser before the token check.
  auto ctl = kWsvToken;
  ctl.insert(5, "\x01");
  EXPECT_NE(wsv_post(w.url("/w/ping"), ctl).status, 200);
  EXPECT_EQ(wsv_post(w.url("/nope"), kWsvToken).status, 404);
  EXPECT_EQ(wsv_post(w.url("/w/ping"), kWsvToken, "", "GET").status, 405);

  struct Case {
    std::string path, body;
    int status;
    std::string reply;
  };
  const std::vector<Case> table = {
      {"/w/ping", "", 200, R"({"idle_ms":18446744073709551615,"ok":true,"turn_in_flight":false,"turns_running":0})"},
      {"/w/approvals", "", 200, R"({"approvals":[]})"},
      {"/w/approve", R"({"id":"ap-1","allow":true})", 404, R"({"error":"审批请求不存在或已处理"})"},
      {"/w/interrupt", R"({"session_id":"s9"})", 200, R"({"id":"s9","interrupted":false})"},
      {"/w/interrupt", R"({"session_id":5})", 200, R"({"id":"","interrupted":false})"},
      {"/w/shells", "", 200, "[]"},
      {"/w/shell_detail", R"({"id":"j9"})", 200, R"({"error":"not_found","job_id":"j9"})"},
      {"/w/shell_cancel", R"({"id":"j9"})", 200, R"({"cancelled":false,"job_id":"j9"})"},
      {"/w/reload", "", 200, R"({"ok":true})"},
  };
  for (const auto& c : table) {
    auto r = wsv_post(w.url(c.path), kWsvToken, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.reply) << c.path << " " << c.body;
    EXPECT_EQ(r.header("content-type").value_or(""), "application/json") << c.path;
  }
  // {} names the worker's active session.
  auto active = Json::parse(wsv_post(w.url("/w/interrupt"), kWsvToken, "{}").body);
  EXPECT_FALSE(active["id"].get<std::string>().empty());
  EXPECT_EQ(active["interrupted"], false);

  // Bodies refused before any handler: too large, not JSON, another content type. Beyond 2 MiB
  // only the chat routes take a body, and only from the holder of the token: for anyone else
  // the limit is decided on the head, and the answer is the token's refusal.
  const std::string big(3 * 1024 * 1024, ' ');
  const std::string big_chat = "{\"message\":\"" + std::string(3 << 20, 'x') + "\"}";
  EXPECT_EQ(wsv_post(w.url("/w/chat"), other, big_chat).status, 401);
  EXPECT_EQ(wsv_post(w.url("/w/chat"), std::nullopt, big_chat).status, 401);
  EXPECT_EQ(wsv_post(w.url("/w/approve"), kWsvToken, big).status, 413);
  EXPECT_EQ(wsv_post(w.url("/w/chat"), kWsvToken, big).status, 400);
  EXPECT_EQ(wsv_post(w.url("/w/chat"), kWsvToken, "{nope").status, 400);
  EXPECT_EQ(wsv_post(w.url("/w/chat"), kWsvToken, "{}", "POST", "text/plain").status, 415);
  EXPECT_EQ(wsv_post(w.url("/w/approve"), kWsvToken, R"({"id":"x"})", "POST", "application/vnd.qav+json").status, 404);
  {
    // Over the token holder's bound too: refused on the declared length, nothing read.
    testsupport::RawClient raw;
    ASSERT_TRUE(raw.connect(w.port));
    ASSERT_TRUE(raw.send("POST /w/chat_stream HTTP/1.1\r\nhost: 127.0.0.1\r\nx-qav-worker-token: " + kWsvToken +
                         "\r\ncontent-type: application/json\r\ncontent-length: " +
                         std::to_string(worker::kTrustedBodyLimit + 1) + "\r\n\r\n"));
    EXPECT_TRUE(raw.read_response(30s).starts_with("HTTP/1.1 413")) << raw.buffer();
  }
  {
    // Without the token the head is refused before its body is asked for ("100 Continue") or read.
    testsupport::RawClient raw;
    ASSERT_TRUE(raw.connect(w.port));
    ASSERT_TRUE(raw.send("POST /w/chat HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
                         "content-length: 2097152\r\nexpect: 100-continue\r\n\r\n"));
    EXPECT_TRUE(raw.read_response(30s).starts_with("HTTP/1.1 401")) << raw.buffer();
  }
  // Nothing was started by the refused chats.
  EXPECT_EQ(wsv_post(w.url("/w/ping"), kWsvToken).body, R"({"idle_ms":18446744073709551615,"ok":true,"turn_in_flight":false,"turns_running":0})");
  // The token holder's chat of 3 MiB reaches the turn (no provider here: its error comes back).
  auto taken = wsv_post(w.url("/w/chat_single"), kWsvToken, big_chat);
  EXPECT_EQ(taken.status, 500);
  EXPECT_TRUE(Json::parse(taken.body, nullptr, false).contains("error")) << taken.body.substr(0, 200);

  // The shell-cancel request is in the worker's audit trail, with its outcome.
  audit::Store log(data.path());
  bool cancel_seen = false, start_seen = false;
  for (const auto& e : log.get().entries) {
    cancel_seen = cancel_seen || (e.action == "shell.cancel_request" && e.target == "j9" && !e.ok);
    start_seen = start_seen || (e.action == "worker.start" && e.actor == "host" && e.target == "agent-worker");
  }
  EXPECT_TRUE(cancel_seen);
  EXPECT_TRUE(start_seen);
}

// What the worker refuses reaches the host's caller in the worker's own words, not as a failure
// to parse them; a chat the window could send (3 MiB here) is not refused at all.
TEST(WorkerProcess, TheHostPassesTheWorkersRefusalsOnAsTheyStand) {
  qav_test::TempDir data;
  auto host = state::Ctx::load_from(data.path());
  WsvWorker w(data.path(), host->worker.token());
  ASSERT_NE(w.port, 0) << w.line;
  host->worker_port = w.port;
  host->worker_active = true;

  auto refused = worker::post_worker(*host, "/w/approve", Json{{"id", std::string(3u << 20, 'x')}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), net::kBodyTooLargeText);

  auto turn = worker::proxy_chat(*host, worker::ChatRoute::Single, "s-big", std::string(3u << 20, 'x'), {});
  ASSERT_FALSE(turn);  // no provider is set up: the turn's own error
  EXPECT_NE(turn.error().text, net::kBodyTooLargeText);
  EXPECT_FALSE(turn.error().text.starts_with("error decoding")) << turn.error().text;
  EXPECT_FALSE(turn.error().text.starts_with("worker unreachable")) << turn.error().text;
}

TEST(WorkerProcess, ChatRoutesRunTurnsOnTheDataDirectory) {
  qav_test::TempDir data;
  fakes::FakeProvider fake;
  fake.start();
  fake.set_default(fakes::FakeReply::with_text("pong"));
  {
    auto host = state::Ctx::load_from(data.path());
    host->ai_config.lock()->providers = {{"p1", "Fake", "openai", fake.base_url() + "/v1", "sk-test", "m1", true}};
    host->ai_config.write_unchecked();
    host->config.lock()->auto_drive = false;
    host->config.write_unchecked();
  }
  WsvWorker w(data.path(), kWsvToken);
  ASSERT_NE(w.port, 0) << w.line;

  // An unknown session is created in the worker and saved by the turn.
  auto r = wsv_post(w.url("/w/chat"), kWsvToken, R"({"session_id":"s1","message":"ping"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto messages = Json::parse(r.body)["messages"];
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["content"], "ping");
  EXPECT_EQ(messages[1]["content"], "pong");
  auto saved = session::read_json(data.path() / "sessions.json");
  ASSERT_TRUE(saved);
  bool found = false;
  for (const auto& s : saved->sessions) found = found || (s.id == "s1" && s.messages.size() == 2);
  EXPECT_TRUE(found) << util::json::to_text(*saved);

  r = wsv_post(w.url("/w/chat_single"), kWsvToken, R"({"session_id":"s1","message":"again","images":5})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body)["messages"].size(), 4u);

  // A failed turn: the provider's error comes back as 500 {"error"}.
  fake.set_default(fakes::FakeReply::error(400, R"({"error":{"message":"bad model"}})"));
  r = wsv_post(w.url("/w/chat_stream"), kWsvToken, R"({"session_id":"s1","message":"x"})");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_TRUE(Json::parse(r.body)["error"].is_string());

  // After a turn, ping reports the events it emitted (the stream's) and no turn in flight.
  auto ping = Json::parse(wsv_post(w.url("/w/ping"), kWsvToken).body);
  EXPECT_EQ(ping["turn_in_flight"], false);
  EXPECT_LT(ping["idle_ms"].get<uint64_t>(), 60'000u);
}

TEST(WorkerProcess, WatchdogEndsTheWorkerOnceItsHostIsGone) {
  qav_test::TempDir data;
  // A host that has ended and been reaped.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  // The first look must come after the worker has reported its port, which a loaded machine may
  // take seconds to reach, a sanitizer build more.
  const auto interval = qav_test::kSanitized ? 10000ms : 3000ms;
  std::vector<proc::EnvChange> fast = {{"QAV_WORKER_WATCHDOG_MS", std::to_string(interval.count())}};

  const auto t0 = std::chrono::steady_clock::now();
  WsvWorker orphan(data.path(), kWsvToken, "", std::to_string(gone), fast);
  WsvWorker odd(data.path(), kWsvToken, "", "abc", fast);
  WsvWorker live(data.path(), kWsvToken, "", std::to_string(::getpid()), fast);
  ASSERT_NE(orphan.port, 0);
  ASSERT_NE(odd.port, 0);
  ASSERT_NE(live.port, 0);
  auto st = orphan.child.wait_until(util::Deadline(60s));
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->code(), 0);
  // Not at once: the first look comes one interval after the start.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, interval);
  // A text that is no process id, and a live host, keep the worker running.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(*odd.child.try_wait());
  EXPECT_FALSE(*live.child.try_wait());
  EXPECT_EQ(wsv_post(odd.url("/w/ping"), kWsvToken).status, 200);
}

// The host holds the worker's standard input open for as long as it lives: its end, however the
// host ends, ends the worker at once, and what the worker's commands started ends with it.
TEST(WorkerProcess, EndsWithItsHostsPipeAndTakesItsJobsAlong) {
  qav_test::TempDir data;
  const std::string mark = proc::new_run_mark();
  // A command the worker started, carrying its mark.
  testsupport::BackgroundProcess job({"sleep", "60"}, {{std::string(proc::kRunMarkEnv), mark}});
  proc::Command cmd;
  cmd.program = QAV_BINARY;
  cmd.args = {"--agent-worker"};
  // A live host's pid: only the pipe can tell that the host has gone.
  cmd.credentials = {{"QAV_WORKER_TOKEN", kWsvToken},
                     {"QAV_HOST_EVENT_URL", ""},
                     {"QAV_HOST_PID", std::to_string(::getpid())},
                     {"QAV_HOST_PIPE", "0"}};
  (void)config::Config::load(data.path());  // the host's start
  cmd.env = {{"QAV_DATA_DIR", data.path().string()}, {std::string(worker::kJobMarkEnv), mark}};
  cmd.in = proc::Stdio::Pipe;
  cmd.out = proc::Stdio::Pipe;
  cmd.err = proc::Stdio::Null;
  auto started = proc::spawn(cmd);
  ASSERT_TRUE(started) << started.error();
  proc::Child child = std::move(*started);
  const std::string line = wsv_first_line(child.out().get(), 30s);
  ASSERT_TRUE(line.starts_with("QAV_WORKER_READY ")) << line;
  // Nothing reads the host's pipe as standard input: the worker's own is the null device.
  std::error_code ec;
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(child.pid()) + "/fd/0", ec), "/dev/null");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(*child.try_wait());

  child.in().reset();  // the host's end
  auto st = child.wait_until(util::Deadline(15s));  // not its half-minute look at the host
  ASSERT_TRUE(st && *st) << "the worker outlived its host's pipe";
  EXPECT_EQ((*st)->code(), 0);
  auto ended = job.wait(10s);
  EXPECT_FALSE(ended.timed_out);
  EXPECT_EQ(ended.exit_code, 128 + SIGKILL);
}

// A worker whose host's settings file does not read (or whose "config.json" is gone) starts
// nothing: in place of the ready line it names the file and why, and it ends, leaving the file as
// it is: nothing set aside, no defaults written over it.
TEST(WorkerProcess, ASettingsFileThatDoesNotReadIsNamedAndLeftAsItIs) {
  struct Case {
    std::string file;
    std::optional<std::string> content;  // none: no such file
  };
  const std::vector<Case> cases = {
      {"config.json", "{\"remote_enabled\": false, \"host\": \"127.0.0.1\", \"po"},
      {"config.json", std::nullopt},
      {"ai_config.json", "{\"providers\": [{\"id\": 5}]}"},
      {"tools.json", "[{\"id\": \"builtin.shell\", \"enab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + (c.content ? "" : " missing"));
    qav_test::TempDir data;
    (void)config::Config::load(data.path());  // the host's start
    if (c.content) {
      ASSERT_TRUE(util::write_file(data.path() / c.file, *c.content));
    } else {
      std::filesystem::remove(data.path() / c.file);
    }
    WsvWorker w(data.path(), kWsvToken, "", std::nullopt, {}, false);
    EXPECT_EQ(w.port, 0);
    ASSERT_TRUE(w.line.ends_with("\n")) << w.line;
    auto refused = worker::parse_refusal_line(w.line.substr(0, w.line.size() - 1));
    ASSERT_TRUE(refused) << w.line;
    EXPECT_EQ(refused->file, c.file);
    EXPECT_FALSE(refused->reason.empty());
    auto st = w.child.wait_until(util::Deadline(30s));
    ASSERT_TRUE(st && *st) << "the worker went on";
    EXPECT_EQ((*st)->code(), 101);  // the start failed
    if (c.content) {
      EXPECT_EQ(util::read_file(data.path() / c.file).value_or(""), *c.content);
    } else {
      EXPECT_FALSE(std::filesystem::exists(data.path() / c.file));
    }
    for (const auto& e : std::filesystem::directory_iterator(data.path()))
      EXPECT_EQ(e.path().filename().string().find(".corrupt-"), std::string::npos) << e.path();
  }
}

TEST(WorkerServe, HostAliveReadsTheProcessTable) {
  EXPECT_TRUE(worker::host_alive(std::to_string(::getpid())));
  EXPECT_TRUE(worker::host_alive("+" + std::to_string(::getpid())));
  for (const char* odd : {"", "+", "abc", "-1", " 1", "1 ", "4294967296", "99999999999"})
    EXPECT_TRUE(worker::host_alive(odd)) << odd;
  // A zombie counts as gone.
  pid_t z = ::fork();
  if (z == 0) ::_exit(0);
  // Waits for its exit without reaping it: a zombie from here on.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(z), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(worker::host_alive(std::to_string(z)));
  ::waitpid(z, nullptr, 0);
  EXPECT_FALSE(worker::host_alive(std::to_string(z)));
}

namespace {

// The worker server in this process, on its own context.
struct WsvInProcess {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  std::stop_source stop;
  std::atomic<uint16_t> port{0};
  std::string result;
  std::thread th;

  explicit WsvInProcess(std::string token = kWsvToken, std::string event_url = {}) {
    ctx->role = state::Role::Worker;
    worker::ServeConfig c;
    c.token = std::move(token);
    c.event_url = std::move(event_url);
    c.ready = [this](uint16_t p) { port = p; };
    th = std::thread([this, c] { result = worker::serve(ctx, c, stop.get_token()); });
  }
  ~WsvInProcess() {
    stop.request_stop();
    th.join();
  }
  bool wait_ready() {
    for (int i = 0; i < 3000 && port == 0 && result.empty(); ++i) std::this_thread::sleep_for(10ms);
    return port != 0;
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port) + std::string(path); }
};

}  // namespace

TEST(WorkerServe, EmptyTokenRefusesToServe) {
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  ctx->role = state::Role::Worker;
  bool ready = false;
  worker::ServeConfig c;
  c.ready = [&](uint16_t) { ready = true; };
  EXPECT_EQ(worker::serve(ctx, c), worker::kMissingToken);
  EXPECT_FALSE(ready);
}

TEST(WorkerServe, ApproveTwiceAndTheApprovalListing) {
  WsvInProcess w;
  ASSERT_TRUE(w.wait_ready());
  auto decision = std::make_shared<util::Channel<agent::ApprovalAnswer>>();
  auto raised = std::chrono::steady_clock::now() - std::chrono::milliseconds(90'700);
  w.ctx->approvals.lock()->insert_or_assign("ap-7", agent::PendingApproval{"shell", Json{{"cmd", "ls"}}, raised, decision});

  // The age is whole seconds at the moment the worker answers, somewhere between these two.
  const auto age_at = [&](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t - raised).count();
  };
  const auto asked = age_at(std::chrono::steady_clock::now());
  auto list = Json::parse(wsv_post(w.url("/w/approvals"), kWsvToken).body);
  const auto answered = age_at(std::chrono::steady_clock::now());
  ASSERT_EQ(list["approvals"].size(), 1u);
  auto row = list["approvals"][0];
  ASSERT_TRUE(row["age_secs"].is_number_integer()) << row.dump();
  EXPECT_GE(row["age_secs"].get<int64_t>(), asked);
  EXPECT_LE(row["age_secs"].get<int64_t>(), answered);
  row["age_secs"] = 90;
  EXPECT_EQ(row.dump(), R"({"age_secs":90,"id":"ap-7","params":{"cmd":"ls"},"tool":"shell"})");

  // "allow" must be the JSON value true; a string reads as a refusal.
  auto first = wsv_post(w.url("/w/approve"), kWsvToken, R"({"id":"ap-7","allow":"true"})");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"allow":false,"id":"ap-7"})");
  auto answer = decision->try_recv();
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->allow);
  auto second = wsv_post(w.url("/w/approve"), kWsvToken, R"({"id":"ap-7","allow":true})");
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(second.body, R"({"error":"审批请求不存在或已处理"})");
}

TEST(WorkerServe, ReloadFollowsTheDataDirectoryAndKeepsItsOwnUnwrittenRecords) {
  WsvInProcess w;
  ASSERT_TRUE(w.wait_ready());
  auto gone = memory::add_memory(w.ctx->memory_store, "gone", "raw", "user");
  ASSERT_TRUE(gone);
  w.ctx->memory_store.flush();
  {
    auto other = state::Ctx::load_from(w.dir.path());
    other->config.lock()->worker_hang_secs = 42;
    other->config.write_unchecked();
    other->ai_config.lock()->providers = {{"p1", "P", "openai", "http://127.0.0.1:1/v1", "k", "m", true}};
    other->ai_config.write_unchecked();
    ASSERT_TRUE(memory::add_memory(other->memory_store, "theirs", "raw", "user"));
    EXPECT_EQ(memory::delete_memories(other->memory_store, {gone->id}), 1u);
    other->memory_store.flush();
  }
  // Added here a moment ago: its write is still deferred when the reload comes.
  ASSERT_TRUE(memory::add_memory(w.ctx->memory_store, "mine", "raw", "user"));
  EXPECT_EQ(wsv_post(w.url("/w/reload"), kWsvToken).body, R"({"ok":true})");
  EXPECT_EQ(w.ctx->config.lock()->worker_hang_secs, 42u);
  EXPECT_EQ(w.ctx->ai_config.lock()->providers.size(), 1u);
  w.ctx->memory_store.flush();
  std::multiset<std::string> stored;
  for (const auto& m : util::json::parse(util::read_file(w.dir.path() / "memories.json").value_or("[]")).value_or(Json()))
    stored.insert(m.value("content", ""));
  EXPECT_EQ(stored, (std::multiset<std::string>{"mine", "theirs"}));
}

TEST(WorkerServe, TurnsAreCountedAndQuietTurnsCountFromTheirStart) {
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  auto& w = ctx->worker;
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  EXPECT_EQ(w.idle_ms(t0), worker::kIdleUnknown);
  w.turn_started(t0);
  EXPECT_TRUE(w.turn_in_flight());
  EXPECT_EQ(w.idle_ms(t0 + 1500ms), 1500u);  // no event yet: from the turn's start
  w.last_emit.set(t0 + 2s);
  EXPECT_EQ(w.idle_ms(t0 + 2500ms), 500u);
  w.turn_started(t0 + 3s);  // a second, overlapping turn
  EXPECT_EQ(w.idle_ms(t0 + 3100ms), 100u);
  w.turn_ended();
  EXPECT_TRUE(w.turn_in_flight());  // the other still runs
  w.turn_ended();
  EXPECT_FALSE(w.turn_in_flight());
  EXPECT_EQ(w.idle_ms(t0 + 4s), 2000u);  // from the last event again
}

// A tool call is activity while it runs, and its end too: the silence of a long quiet call does
// not count against the turn after it ended, before the turn's next event.
TEST(WorkerServe, TheSilenceOfAToolCallThatEndedIsNotIdleTime) {
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  auto& w = ctx->worker;
  const auto t0 = std::chrono::steady_clock::now() - 10s;
  w.turn_started(t0);
  w.last_emit.set(t0 + 1s);  // the last output, long before the call ended
  (void)agent::run_tool_call(ctx, std::nullopt, "no_such_tool", nlohmann::json::object());
  const auto end = std::chrono::steady_clock::now();
  EXPECT_LT(w.idle_ms(end), 5000u) << "the call's quiet seconds were counted as the turn's";
  EXPECT_GE(w.idle_ms(end + 3s), 3000u);  // silence after the call counts again
}

TEST(WorkerServe, EnsureSessionKeepsANewSessionThroughAConcurrentMerge) {
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  ctx->role = state::Role::Worker;
  // The host writes the file after this worker loaded it.
  {
    auto host = state::Ctx::load_from(dir.path());
    auto s = session::Session::make("host's");
    s.id = "from-host";
    host->sessions.lock()->sessions.push_back(s);
    session::persist(*host);
  }
  worker::ensure_session(*ctx, "new-here");
  worker::ensure_session(*ctx, "from-host");  // found through the merge, not created again
  // Another request's merge after the file changed again must not drop "new-here".
  {
    auto host = state::Ctx::load_from(dir.path());
    host->sessions.lock()->sessions.push_back(session::Session::make("later"));
    session::persist(*host);
  }
  worker::ensure_session(*ctx, "third");
  auto store = ctx->sessions.lock();
  int new_here = 0, from_host = 0;
  for (const auto& s : store->sessions) {
    new_here += s.id == "new-here";
    from_host += s.id == "from-host";
  }
  EXPECT_EQ(new_here, 1);
  EXPECT_EQ(from_host, 1);
  EXPECT_EQ(store->get_mut("from-host")->title, "host's");
  EXPECT_EQ(store->get_mut("new-here")->title, "新对话");
}

TEST(WorkerServe, EmitStampsAndQueuesOnlyInTheWorker) {
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  std::vector<std::string> seen;
  auto sub = ctx->events.subscribe_all([&](const std::string& n, const Json&) { seen.push_back(n); });
  worker::emit_ui(*ctx, "host-side", Json::object());
  EXPECT_FALSE(ctx->worker.last_emit.get());
  ctx->role = state::Role::Worker;
  worker::emit_ui(*ctx, "early", nullptr);  // no queue yet: stamped, then only local
  EXPECT_TRUE(ctx->worker.last_emit.get());
  EXPECT_EQ(seen, (std::vector<std::string>{"host-side", "early"}));
}

// The token reaches the worker on a pipe: it answers with it, while its environment as the system
// shows it (/proc/<pid>/environ, readable by the user's other programs for the process's whole
// life) holds neither the token nor the event address.
TEST(WorkerProcess, CredentialsStayOutOfTheEnvironment) {
  qav_test::TempDir data;
  WsvWorker w(data.path(), kWsvToken, "http://127.0.0.1:9/host-event");
  ASSERT_NE(w.port, 0) << w.line;
  EXPECT_EQ(wsv_post(w.url("/w/ping"), kWsvToken).status, 200);

  std::ifstream in("/proc/" + std::to_string(w.child.pid()) + "/environ", std::ios::binary);
  const std::string environ_text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(environ_text.empty());
  EXPECT_EQ(environ_text.find(kWsvToken), std::string::npos);
  EXPECT_EQ(environ_text.find("QAV_WORKER_TOKEN"), std::string::npos);
  EXPECT_EQ(environ_text.find("127.0.0.1:9/host-event"), std::string::npos);
}

// The listening socket of a server (the host's event sink, the API) is close-on-exec: programs
// the process starts by other means than proc::spawn (a browser's helper processes) do not hold it.
TEST(WorkerProcess, ListeningSocketsAreNotInherited) {
  net::Server server;
  server.router().get("/x", [](net::ServerRequest&) { return net::ServerResponse::text("x"); });
  ASSERT_TRUE(server.start("127.0.0.1", 0));
  const std::string inherited = testsupport::run_process({"/bin/sh", "-c", "ls -l /proc/$$/fd"}).out;
  // What the shell holds beyond its standard descriptors, named by the socket inode. Each event
  // loop of the server watches the socket through a descriptor of its own: one socket, several
  // descriptors, every one of them close-on-exec.
  std::set<ino_t> listening;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    int accepting = 0;
    socklen_t len = sizeof accepting;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0 || !accepting) continue;
    sockaddr_in addr{};
    socklen_t alen = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0 || ntohs(addr.sin_port) != server.port()) continue;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    struct stat st{};
    ASSERT_EQ(::fstat(fd, &st), 0);
    listening.insert(st.st_ino);
    EXPECT_EQ(inherited.find("socket:[" + std::to_string(st.st_ino) + "]"), std::string::npos) << inherited;
  }
  EXPECT_EQ(listening.size(), 1u);
}
