// The engine: which process runs a chat turn, an interrupt or an approval answer. First against a
// stand-in worker (a loopback server whose answers each test sets), then against the worker
// server itself, in this process and as the real program.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/approval_table.hpp"
#include "agent/stream_turn.hpp"
#include "agent/turn_table.hpp"
#include "ai/settings_store.hpp"
#include "audit/log.hpp"
#include "config/config.hpp"
#include "engine/engine.hpp"
#include "events/bus.hpp"
#include "fakes/fake_provider.hpp"
#include "fakes/raw_server.hpp"
#include "net/http_server.hpp"
#include "proc/process.hpp"
#include "session/session.hpp"
#include "session/sync.hpp"
#include "shellbg/job_table.hpp"
#include "registry/backends.hpp"
#include "state/ctx.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"
#include "util/channel.hpp"
#include "util/json.hpp"
#include "worker/host.hpp"
#include "worker/proxy.hpp"
#include "worker/serve.hpp"
#include "worker/state.hpp"

using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// A stand-in worker: answers each route with what the test set for it (200 {} otherwise),
// records every request, and can hold one route's answers until released.
struct EngFakeWorker {
  struct Hit {
    std::string path;
    Json body;
    std::string text;  // the body as sent
  };
  net::Server server;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::pair<int, std::string>> answers;
  std::vector<Hit> hits;
  std::string held_path;
  bool released = false;
  uint16_t port = 0;

  EngFakeWorker() {
    server.router().use([this](net::ServerRequest& req, const net::Next&) {
      std::unique_lock l(mu);
      hits.push_back({req.path, Json::parse(req.body, nullptr, false), req.body});
      cv.notify_all();
      if (req.path == held_path) cv.wait_for(l, 20s, [&] { return released; });
      auto it = answers.find(req.path);
      net::ServerResponse r(it == answers.end() ? 200 : it->second.first);
      r.body = it == answers.end() ? "{}" : it->second.second;
      r.headers.set("content-type", "application/json");
      return r;
    });
    port = *server.start("127.0.0.1", 0);
  }
  ~EngFakeWorker() { release(); }
  void answer(const std::string& path, int status, const Json& body) {
    std::lock_guard l(mu);
    answers[path] = {status, body.dump()};
  }
  void hold(const std::string& path) {
    std::lock_guard l(mu);
    held_path = path;
  }
  void release() {
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
  }
  std::vector<Hit> hits_to(const std::string& path) {
    std::lock_guard l(mu);
    std::vector<Hit> out;
    for (const auto& h : hits)
      if (h.path == path) out.push_back(h);
    return out;
  }
  bool wait_hit(const std::string& path, std::chrono::milliseconds limit = 10s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] {
      for (const auto& h : hits)
        if (h.path == path) return true;
      return false;
    });
  }
};

// The audit records of one action, oldest first.
std::vector<audit::AuditEntry> eng_records(state::Ctx& ctx, std::string_view action) {
  std::vector<audit::AuditEntry> out;
  for (const auto& e : ctx.audit.get().entries)
    if (e.action == action) out.push_back(e);
  return out;
}

// The main process: its own data directory, a fake provider that answers at once, and a
// worker it believes in when told so.
struct EngineHost : testing::Test {
  qav_test::TempDir dir;
  fakes::FakeProvider provider;
  std::shared_ptr<state::Ctx> ctx;

  void SetUp() override {
    provider.start();
    provider.set_default(fakes::FakeReply::with_text("host answer"));
    ctx = state::Ctx::load_from(dir.path());
    ctx->role = state::Role::Desktop;
    ctx->ai_config.lock()->providers = {{"p1", "Fake", "openai", provider.base_url() + "/v1", "sk-test", "m1", true}};
    ctx->ai_config.write_unchecked();
    ctx->config.lock()->auto_drive = false;
    ctx->config.write_unchecked();
    auto s = session::Session::make("会话一");
    session_id = s.id;
    {
      auto store = ctx->sessions.lock();
      store->sessions.push_back(std::move(s));
      store->active = session_id;
    }
    session::persist(*ctx);
  }

  void worker_at(uint16_t port) {
    ctx->worker_port = port;
    ctx->worker_active = port != 0;
  }
  size_t host_turns() { return provider.requests_to("/v1/chat/completions").size(); }

  std::string session_id;
};

// The three chat operations by the names of their routes.
using EngChatCall = std::function<Result<engine::Messages>(EngineHost&, const engine::ChatOptions&)>;
struct EngChatOp {
  std::string route;
  std::string fallback_target;
  EngChatCall call;
};
std::vector<EngChatOp> eng_chat_ops() {
  return {
      {"/w/chat_stream", "chat_stream",
       [](EngineHost& h, const engine::ChatOptions& o) {
         return engine::chat_stream_auto(h.ctx, h.session_id, "hi", {"data:image/png;base64,AA=="}, "ev-x", o);
       }},
      {"/w/chat", "chat",
       [](EngineHost& h, const engine::ChatOptions& o) {
         return engine::chat_auto(h.ctx, h.session_id, "hi", {"data:image/png;base64,AA=="}, o);
       }},
      {"/w/chat_single", "chat_single",
       [](EngineHost& h, const engine::ChatOptions& o) {
         return engine::chat(h.ctx, h.session_id, "hi", {"data:image/png;base64,AA=="}, o);
       }},
  };
}

const Json kEngWorkerMessages = Json::array(
    {Json{{"role", "user"}, {"content", "hi"}}, Json{{"role", "assistant"}, {"content", "from the worker"}}});

}  // namespace

TEST(Engine, ParseMessagesReadsTheRepliesMessages) {
  auto ok = engine::parse_messages(Json{{"messages", kEngWorkerMessages}});
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1].content, "from the worker");
  for (const Json& bad : {Json::object(), Json{{"messages", "x"}}, Json::array(), Json(nullptr)}) {
    auto r = engine::parse_messages(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("worker response malformed: ")) << r.error();
  }
}

TEST_F(EngineHost, WorkerRepliesAreTheAnswerAndNoTurnRunsHere) {
  // auto_drive on must not turn the sub-agent's single turn into "/w/chat".
  ctx->config.lock()->auto_drive = true;
  EngFakeWorker w;
  worker_at(w.port);
  for (const auto& op : eng_chat_ops()) {
    SCOPED_TRACE(op.route);
    w.answer(op.route, 200, Json{{"messages", kEngWorkerMessages}});
    auto r = op.call(*this, {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->back().content, "from the worker");
    auto hits = w.hits_to(op.route);
    ASSERT_EQ(hits.size(), 1u);
    Json want{{"images", {"data:image/png;base64,AA=="}}, {"message", "hi"}, {"session_id", session_id}};
    if (op.route == "/w/chat_stream") want["event_name"] = "ev-x";
    EXPECT_EQ(hits[0].body, want);
  }
  EXPECT_EQ(host_turns(), 0u);
  EXPECT_TRUE(eng_records(*ctx, "worker.proxy_fallback").empty());
}

TEST_F(EngineHost, ChatBodiesGoOutAsTheTextOfTheirTree) {
  // The chat bodies are written as text, not dumped from a tree: byte for byte the same, keys in
  // their order, escapes and replaced invalid UTF-8 included.
  EngFakeWorker w;
  worker_at(w.port);
  const std::string odd = std::string("q\"b\\s/\b\n\t\x01 中文 ") + "\xF0\x9F\x98\x80";
  const std::string bad = "bad \xff\xfe utf8";
  const std::vector<std::string> images = {"data:image/png;base64,AA==", odd, bad, ""};
  struct Case {
    std::string route;
    std::function<void()> send;
    Json want;
  };
  const Json base = {{"images", images}, {"message", odd + bad}, {"session_id", "s-" + odd}};
  Json stream = base;
  stream["event_name"] = "ev " + odd;
  Json system = base;
  system["from_user"] = false;
  const std::vector<Case> cases = {
      {"/w/chat_stream",
       [&] { (void)worker::proxy_chat_stream(*ctx, "s-" + odd, odd + bad, images, "ev " + odd); }, stream},
      {"/w/chat", [&] { (void)worker::proxy_chat(*ctx, worker::ChatRoute::Auto, "s-" + odd, odd + bad, images); },
       base},
      {"/w/chat_single",
       [&] { (void)worker::proxy_chat(*ctx, worker::ChatRoute::Single, "s-" + odd, odd + bad, images); }, base},
      {"/w/chat",
       [&] { (void)worker::proxy_chat(*ctx, worker::ChatRoute::Auto, "s-" + odd, odd + bad, images, {}, false); },
       system},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.dump(-1, ' ', false, Json::error_handler_t::replace).substr(0, 80));
    {
      std::lock_guard l(w.mu);
      w.hits.clear();
    }
    c.send();
    auto hits = w.hits_to(c.route);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].text, util::json::dump(c.want));
  }
}

TEST_F(EngineHost, WorkerFailuresAfterTheRequestWentOutAreReturnedNotRunAgain) {
  EngFakeWorker w;
  worker_at(w.port);
  struct Case {
    int status;
    Json body;
    std::string want;  // the error, or its beginning for the malformed replies
    bool prefix;
  };
  const std::vector<Case> cases = {
      {500, Json{{"error", "该会话已有正在执行的回合，请等待完成后再发送新消息"}},
       "该会话已有正在执行的回合，请等待完成后再发送新消息", false},
      {500, Json{{"error", "对话已中断"}}, "对话已中断", false},
      {500, Json{{"error", "HTTP 400: the provider refused"}}, "HTTP 400: the provider refused", false},
      {502, Json{{"no", "error"}}, "worker error", false},
      // The worker's own text, worded like the client's failed connect: the turn reached it.
      {500,
       Json{{"error",
             "worker unreachable: error sending request for url (http://127.0.0.1:9/w/chat): tcp connect error: "
             "connection refused"}},
       "worker unreachable: error sending request for url (http://127.0.0.1:9/w/chat): tcp connect error: "
       "connection refused",
       false},
      {200, Json::object(), "worker response malformed: ", true},
      {200, Json{{"messages", "x"}}, "worker response malformed: ", true},
  };
  for (const auto& op : eng_chat_ops()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(op.route + " " + c.body.dump());
      w.answer(op.route, c.status, c.body);
      auto r = op.call(*this, {});
      ASSERT_FALSE(r);
      if (c.prefix) {
        EXPECT_TRUE(r.error().starts_with(c.want)) << r.error();
      } else {
        EXPECT_EQ(r.error(), c.want);
      }
    }
  }
  EXPECT_EQ(host_turns(), 0u);
  EXPECT_TRUE(eng_records(*ctx, "worker.proxy_fallback").empty());
  // The host stored nothing of its own.
  EXPECT_TRUE(ctx->sessions.lock()->get_mut(session_id)->messages.empty());
}

TEST_F(EngineHost, ARefusedConnectionFallsBackOnceAndTheTurnRunsHere) {
  uint16_t dead_port = 0;
  {
    EngFakeWorker gone;
    dead_port = gone.port;
  }
  for (const auto& op : eng_chat_ops()) {
    SCOPED_TRACE(op.route);
    worker_at(dead_port);
    const size_t before = eng_records(*ctx, "worker.proxy_fallback").size();
    auto r = op.call(*this, {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->back().content, "host answer");
    auto recs = eng_records(*ctx, "worker.proxy_fallback");
    ASSERT_EQ(recs.size(), before + 1);
    EXPECT_EQ(recs.back().actor, "host");
    EXPECT_EQ(recs.back().target, op.fallback_target);
    EXPECT_FALSE(recs.back().ok);
    const std::string e = recs.back().detail["error"];
    EXPECT_TRUE(e.starts_with("worker unreachable: error sending request")) << e;
    EXPECT_NE(e.find("connection refused"), std::string::npos) << e;
  }
  EXPECT_EQ(host_turns(), 3u);
}

// The worker is killed before it read the turn: the connection it had accepted (or that waited
// in its listen queue) is reset or closed before its "100 Continue", so no byte of the turn went
// out. The turn runs here, whatever the words of the client's error.
TEST_F(EngineHost, AWorkerGoneBeforeItReadTheTurnFallsBack) {
  struct Case {
    const char* name;
    fakes::RawServer::Handler handler;
    const char* words;
  };
  const std::vector<Case> cases = {
      {"reset",
       [](fakes::RawConnection& c) {
         if (c.read_head()) c.reset();
       },
       "connection reset by peer"},
      {"closed",
       [](fakes::RawConnection& c) {
         if (c.read_head()) c.close();
       },
       "incomplete message"},
  };
  size_t turns = 0;
  for (const auto& c : cases) {
    fakes::RawServer raw(c.handler);
    worker_at(raw.port());
    for (const auto& op : eng_chat_ops()) {
      SCOPED_TRACE(std::string(c.name) + " " + op.route);
      const size_t before = eng_records(*ctx, "worker.proxy_fallback").size();
      auto r = op.call(*this, {});
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->back().content, "host answer");
      EXPECT_EQ(host_turns(), ++turns);
      auto recs = eng_records(*ctx, "worker.proxy_fallback");
      ASSERT_EQ(recs.size(), before + 1);
      EXPECT_EQ(recs.back().target, op.fallback_target);
      const std::string e = recs.back().detail["error"];
      EXPECT_TRUE(e.starts_with("worker unreachable: error sending request")) << e;
      EXPECT_NE(e.find(c.words), std::string::npos) << e;
    }
    EXPECT_TRUE(raw.requests().empty());  // no body was read
  }
}

TEST_F(EngineHost, WithoutAWorkerTheTurnRunsHereWithoutARecord) {
  for (const auto& op : eng_chat_ops()) {
    auto r = op.call(*this, {});
    ASSERT_TRUE(r) << op.route << ": " << r.error();
  }
  EXPECT_EQ(host_turns(), 3u);
  EXPECT_TRUE(eng_records(*ctx, "worker.proxy_fallback").empty());
}

TEST_F(EngineHost, AConnectionLostAfterSendingIsReturnedAndNothingFallsBack) {
  // The worker reads the request, then dies (as a hang kill leaves it): a reset, no answer.
  fakes::RawServer raw([](fakes::RawConnection& c) {
    if (c.read_request()) c.reset();
  });
  worker_at(raw.port());
  for (const auto& op : eng_chat_ops()) {
    auto r = op.call(*this, {});
    ASSERT_FALSE(r) << op.route;
    EXPECT_TRUE(r.error().starts_with("worker unreachable: ")) << r.error();
  }
  EXPECT_EQ(raw.requests().size(), 3u);
  EXPECT_EQ(host_turns(), 0u);
  EXPECT_TRUE(eng_records(*ctx, "worker.proxy_fallback").empty());
}

// The worker answers one turn and keeps the connection; it reads the next turn and dies with it
// (its port then refuses connects). That turn had reached the worker: it is neither sent again
// on a fresh connection nor run here, though the only connect that failed was refused.
TEST_F(EngineHost, ATurnLostWithTheWorkerIsNotSentAgainNorRunHere) {
  const std::string answer = Json{{"messages", kEngWorkerMessages}}.dump();
  for (const auto& op : eng_chat_ops()) {
    SCOPED_TRACE(op.route);
    std::atomic<int> turns{0};
    fakes::RawServer* server = nullptr;
    fakes::RawServer raw([&](fakes::RawConnection& c) {
      while (c.read_request()) {
        if (turns.fetch_add(1) == 0) {
          c.write("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
                  std::to_string(answer.size()) + "\r\n\r\n" + answer);
          continue;
        }
        server->stop_listening();
        c.reset();
        return;
      }
    });
    server = &raw;
    worker_at(raw.port());
    auto first = op.call(*this, {});
    ASSERT_TRUE(first) << first.error();
    auto second = op.call(*this, {});
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().starts_with("worker unreachable: ")) << second.error();
    EXPECT_EQ(raw.requests().size(), 2u);
  }
  EXPECT_EQ(host_turns(), 0u);
  EXPECT_TRUE(eng_records(*ctx, "worker.proxy_fallback").empty());
}

TEST_F(EngineHost, AGivenUpCallStopsTheWorkersTurnAndNothingFollows) {
  EngFakeWorker w;
  w.hold("/w/chat_single");
  worker_at(w.port);
  std::stop_source stop;
  std::optional<Result<engine::Messages>> got;
  std::thread caller([&] { got = engine::chat(ctx, session_id, "task", {}, engine::ChatOptions{stop.get_token(), true}); });
  ASSERT_TRUE(w.wait_hit("/w/chat_single"));
  stop.request_stop();
  caller.join();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  // The worker is told to stop the sub-session's turn.
  ASSERT_TRUE(w.wait_hit("/w/interrupt"));
  EXPECT_EQ(w.hits_to("/w/interrupt")[0].body, Json({{"session_id", session_id}}));
  EXPECT_EQ(host_turns(), 0u);
  EXPECT_TRUE(eng_records(*ctx, "worker.proxy_fallback").empty());
}

TEST_F(EngineHost, InterruptAsksBothProcessesAndAlwaysRecords) {
  EngFakeWorker w;
  worker_at(w.port);
  // The worker runs the active session's turn; an empty id means the active session.
  w.answer("/w/interrupt", 200, Json{{"id", session_id}, {"interrupted", true}});
  EXPECT_EQ(engine::interrupt(*ctx, ""), Json({{"id", session_id}, {"interrupted", true}}));
  EXPECT_EQ(w.hits_to("/w/interrupt").back().body, Json({{"session_id", session_id}}));

  // The worker runs nothing, but a fallen-back turn runs here: its flag is set.
  w.answer("/w/interrupt", 200, Json{{"id", "s2"}, {"interrupted", false}});
  auto flag = agent::register_interrupt(ctx->turns, "s2");
  EXPECT_EQ(engine::interrupt(*ctx, "s2"), Json({{"id", "s2"}, {"interrupted", true}}));
  EXPECT_TRUE(flag->load());

  // The worker unreachable: ignored, the local answer stands.
  worker_at(0);
  ctx->worker_active = true;
  EXPECT_EQ(engine::interrupt(*ctx, "s3"), Json({{"id", "s3"}, {"interrupted", false}}));

  auto recs = eng_records(*ctx, "chat.interrupt");
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].actor, "local-app");
  EXPECT_EQ(recs[0].target, session_id);
  EXPECT_EQ(recs[1].detail, Json({{"was_running", true}}));
  EXPECT_EQ(recs[2].detail, Json({{"was_running", false}}));
  EXPECT_TRUE(recs[2].ok);
}

// Listings that come while the worker is asked share its next request: each still gets an
// answer the worker gave after it came, and many at once cost the worker two requests, not one
// each.
TEST_F(EngineHost, ListingsAtOnceShareTheWorkersRequests) {
  EngFakeWorker w;
  worker_at(w.port);
  const Json entry = {{"age_secs", 1}, {"id", "ap-1"}, {"params", Json::object()}, {"tool", "shell"}};
  w.answer("/w/approvals", 200, Json{{"approvals", {entry}}});
  w.hold("/w/approvals");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<Json, size_t>> got;  // a listing, and the worker's requests when it came
  auto list = [&] {
    engine::list_approvals_then(ctx, [&](Json listing) {
      const size_t asked = w.hits_to("/w/approvals").size();
      std::lock_guard l(mu);
      got.emplace_back(std::move(listing), asked);
      cv.notify_all();
    });
  };
  auto wait_for = [&](size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 20s, [&] { return got.size() >= n; });
  };
  list();
  for (int i = 0; i < 3000 && w.hits_to("/w/approvals").empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(w.hits_to("/w/approvals").size(), 1u);
  for (int i = 0; i < 7; ++i) list();  // while the first request is on its way
  w.release();
  ASSERT_TRUE(wait_for(8));
  EXPECT_EQ(w.hits_to("/w/approvals").size(), 2u);
  std::lock_guard l(mu);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, (Json{{"approvals", {entry}}})) << i;
    EXPECT_EQ(got[i].second, i == 0 ? 1u : 2u) << i;
  }
}

TEST_F(EngineHost, ApprovalsAreListedOnceAndAnsweredWhereTheyWait) {
  EngFakeWorker w;
  worker_at(w.port);
  const Json worker_entry = {{"age_secs", 3}, {"id", "ap-shared"}, {"params", {{"cmd", "ls"}}}, {"tool", "shell"}};
  w.answer("/w/approvals", 200, Json{{"approvals", {worker_entry}}});
  auto host_decision = std::make_shared<util::Channel<agent::ApprovalAnswer>>();
  auto other = std::make_shared<util::Channel<agent::ApprovalAnswer>>();
  const auto now = std::chrono::steady_clock::now();
  ctx->approvals.lock()->insert_or_assign("ap-shared", agent::PendingApproval{"write_file", Json::object(), now, other});
  ctx->approvals.lock()->insert_or_assign("ap-host", agent::PendingApproval{"write_file", Json{{"p", 1}}, now, host_decision});

  auto list = engine::list_approvals(*ctx)["approvals"];
  ASSERT_EQ(list.size(), 2u) << list;
  EXPECT_EQ(list[0], worker_entry);
  EXPECT_EQ(list[1]["id"], "ap-host");

  // The worker takes what it holds.
  w.answer("/w/approve", 200, Json{{"allow", true}, {"id", "ap-shared"}});
  EXPECT_EQ(*engine::approve(*ctx, "ap-shared", true), Json({{"allow", true}, {"id", "ap-shared"}}));
  EXPECT_FALSE(other->try_recv());

  // A host approval while the worker is up: the worker's refusal is recorded, the host answers.
  w.answer("/w/approve", 404, Json{{"error", "审批请求不存在或已处理"}});
  auto r = engine::approve(*ctx, "ap-host", false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json({{"allow", false}, {"id", "ap-host"}}));
  auto decided = host_decision->try_recv();
  ASSERT_TRUE(decided);
  EXPECT_FALSE(decided->allow);
  auto recs = eng_records(*ctx, "worker.proxy_fallback");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].target, "approve");
  EXPECT_EQ(recs[0].detail, Json({{"error", "审批请求不存在或已处理"}, {"id", "ap-host"}}));

  // Held by neither.
  r = engine::approve(*ctx, "ap-host", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "审批请求不存在或已处理");
  EXPECT_EQ(eng_records(*ctx, "worker.proxy_fallback").size(), 2u);

  // Without a worker only the host's own table counts, and no record is written.
  worker_at(0);
  EXPECT_EQ(engine::list_approvals(*ctx)["approvals"].size(), 1u);  // "ap-shared" of the host
  EXPECT_FALSE(engine::approve(*ctx, "nope", true));
  EXPECT_EQ(eng_records(*ctx, "worker.proxy_fallback").size(), 2u);
}

namespace {

// The worker server in this process, on its own context over the host's data directory, with
// the host's token; the host is pointed at it.
struct EngInProcessWorker {
  std::shared_ptr<state::Ctx> ctx;
  std::stop_source stop;
  std::atomic<uint16_t> port{0};
  std::thread th;

  EngInProcessWorker(const std::filesystem::path& dir, state::Ctx& host) {
    ctx = state::Ctx::load_from(dir);
    ctx->role = state::Role::Worker;
    worker::ServeConfig c;
    c.token = host.worker.token();
    c.ready = [this](uint16_t p) { port = p; };
    th = std::thread([this, c] { (void)worker::serve(ctx, c, stop.get_token()); });
    for (int i = 0; i < 3000 && port == 0; ++i) std::this_thread::sleep_for(10ms);
    host.worker_port = port.load();
    host.worker_active = port != 0;
  }
  ~EngInProcessWorker() {
    stop.request_stop();
    th.join();
  }
};

// A worker process of the real program over the host's data directory, with the host's token;
// the host is pointed at it.
struct EngWorkerProcess {
  proc::Child child;
  uint16_t port = 0;

  EngWorkerProcess(const std::filesystem::path& dir, state::Ctx& host) {
    proc::Command cmd;
    cmd.program = QAV_BINARY;
    cmd.args = {"--agent-worker"};
    cmd.credentials = {{"QAV_WORKER_TOKEN", host.worker.token()}, {"QAV_HOST_EVENT_URL", ""}};
    cmd.env = {{"QAV_DATA_DIR", dir.string()}};
    cmd.out = proc::Stdio::Pipe;
    cmd.err = proc::Stdio::Null;
    auto c = proc::spawn(cmd);
    if (!c) return;
    child = std::move(*c);
    auto line = std::make_shared<util::Channel<std::string>>();
    std::thread([fd = child.out().get(), line] {
      std::string buf;
      char b[128];
      while (buf.find('\n') == std::string::npos) {
        ssize_t n = ::read(fd, b, sizeof b);
        if (n <= 0) break;
        buf.append(b, static_cast<size_t>(n));
      }
      (void)line->send(buf);
    }).detach();
    auto got = line->recv_for(30s);
    if (got) {
      auto r = worker::parse_ready_line(got->substr(0, got->find('\n')));
      if (r) port = *r;
    }
    host.worker_port = port;
    host.worker_active = port != 0;
  }
  ~EngWorkerProcess() {
    if (child.pid() > 0 && !child.reaped()) child.terminate_group(100ms, 5s);
  }
};

}  // namespace

TEST_F(EngineHost, RealWorkerATurnErrorIsReturnedWithTheUserMessageStoredOnce) {
  provider.set_default(fakes::FakeReply::error(400, R"({"error":{"message":"bad model"}})"));
  EngWorkerProcess w(dir.path(), *ctx);
  ASSERT_NE(w.port, 0);
  auto r = engine::chat_stream_auto(ctx, session_id, "only once", {}, "chat-stream");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("bad model"), std::string::npos) << r.error();
  EXPECT_TRUE(eng_records(*ctx, "worker.proxy_fallback").empty());
  // The host ran no turn of its own.
  EXPECT_TRUE(ctx->sessions.lock()->get_mut(session_id)->messages.empty());

  std::ifstream in(dir.path() / "sessions.json");
  const Json file = Json::parse(in);
  size_t users = 0;
  for (const auto& s : file["sessions"])
    if (s["id"] == session_id)
      for (const auto& m : s["messages"]) users += m["role"] == "user" && m["content"] == "only once";
  EXPECT_EQ(users, 1u) << file.dump();
}

TEST_F(EngineHost, RealWorkerTurnStreamsUnderTheEventNameAndAnInterruptReachesIt) {
  // A slow answer, so that the interrupt arrives while the worker streams it.
  auto slow = fakes::FakeReply::with_text("one two three four five six seven eight nine ten");
  slow.chunk_delay = 400ms;
  provider.set_default(slow);
  EngInProcessWorker w(dir.path(), *ctx);
  ASSERT_NE(w.port, 0);
  std::mutex mu;
  std::vector<Json> events;
  auto sub = w.ctx->events.subscribe_all([&](const std::string& name, const Json& p) {
    std::lock_guard l(mu);
    if (name == "ev-y") events.push_back(p);
  });
  std::optional<Result<engine::Messages>> got;
  std::thread turn([&] { got = engine::chat_stream_auto(ctx, session_id, "go", {}, "ev-y"); });
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard l(mu);
      if (!events.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(engine::interrupt(*ctx, session_id), Json({{"id", session_id}, {"interrupted", true}}));
  turn.join();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error(), "对话已中断");
  EXPECT_TRUE(eng_records(*ctx, "worker.proxy_fallback").empty());
  std::lock_guard l(mu);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "error");
}

TEST_F(EngineHost, RealWorkerTheSubAgentSeamRunsOneTurnInTheWorker) {
  ctx->config.lock()->auto_drive = true;
  provider.set_default(fakes::FakeReply::with_text("sub answer"));
  engine::install_seams(*ctx);
  EngInProcessWorker w(dir.path(), *ctx);
  ASSERT_NE(w.port, 0);
  auto runner = ctx->backends.sub_turn();
  ASSERT_TRUE(runner);
  auto r = runner(*ctx, session_id, "a task", {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->back().content, "sub answer");
  // The turn ran in the worker: the worker's context holds it, the host's is untouched.
  EXPECT_EQ(w.ctx->sessions.lock()->get_mut(session_id)->messages.size(), 2u);
  EXPECT_TRUE(ctx->sessions.lock()->get_mut(session_id)->messages.empty());
  EXPECT_EQ(host_turns(), 1u);
}

TEST_F(EngineHost, TheSeamsTakeTheEnginesRoadAndAJobReportIsNoUserMessage) {
  engine::install_seams(*ctx);
  EngFakeWorker w;
  worker_at(w.port);
  w.answer("/w/chat", 200, Json{{"messages", kEngWorkerMessages}});
  w.answer("/w/chat_single", 200, Json{{"messages", kEngWorkerMessages}});

  auto follow_up = ctx->shell_jobs.follow_up.get();
  ASSERT_TRUE(follow_up);
  ASSERT_TRUE(follow_up(*ctx, session_id, "job sh1 finished", {}));
  auto hits = w.hits_to("/w/chat");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].body, Json({{"from_user", false}, {"images", Json::array()}, {"message", "job sh1 finished"},
                                {"session_id", session_id}}));

  auto sub_turn = ctx->backends.sub_turn();
  ASSERT_TRUE(sub_turn);
  auto r = sub_turn(*ctx, session_id, "a task", {});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(w.hits_to("/w/chat_single").size(), 1u);
  EXPECT_EQ(host_turns(), 0u);
}

TEST_F(EngineHost, RealWorkerAnApprovalHeldByTheHostIsAnsweredThere) {
  EngInProcessWorker w(dir.path(), *ctx);
  ASSERT_NE(w.port, 0);
  const auto now = std::chrono::steady_clock::now();
  auto in_worker = std::make_shared<util::Channel<agent::ApprovalAnswer>>();
  auto in_host = std::make_shared<util::Channel<agent::ApprovalAnswer>>();
  w.ctx->approvals.lock()->insert_or_assign("ap-w", agent::PendingApproval{"shell", Json::object(), now, in_worker});
  ctx->approvals.lock()->insert_or_assign("ap-h", agent::PendingApproval{"shell", Json::object(), now, in_host});

  auto list = engine::list_approvals(*ctx)["approvals"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "ap-w");
  EXPECT_EQ(list[1]["id"], "ap-h");

  EXPECT_EQ(*engine::approve(*ctx, "ap-h", true), Json({{"allow", true}, {"id", "ap-h"}}));
  auto got = in_host->try_recv();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->allow);
  EXPECT_FALSE(in_worker->try_recv());
  auto recs = eng_records(*ctx, "worker.proxy_fallback");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].detail, Json({{"error", "审批请求不存在或已处理"}, {"id", "ap-h"}}));

  EXPECT_EQ(*engine::approve(*ctx, "ap-w", false), Json({{"allow", false}, {"id", "ap-w"}}));
  got = in_worker->try_recv();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->allow);
  EXPECT_EQ(eng_records(*ctx, "worker.proxy_fallback").size(), 1u);
}
