// The main process's side of the worker: the calls into it, its event sink, its start and its
// supervision, with real worker processes of the real binary where it matters.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "ai/settings_store.hpp"
#include "audit/log.hpp"
#include "config/config.hpp"
#include "events/bus.hpp"
#include "fakes/fake_provider.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "session/session.hpp"
#include "state/ctx.hpp"
#include "support/process.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"
#include "worker/events.hpp"
#include "worker/host.hpp"
#include "worker/serve.hpp"
#include "worker/state.hpp"

using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// Every event of a context's bus, in arrival order.
struct WhRecorder {
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
  events::Subscription sub;
  explicit WhRecorder(events::Bus& bus) {
    sub = bus.subscribe_all([this](const std::string& n, const Json& p) {
      std::lock_guard l(mu);
      events.emplace_back(n, p);
    });
  }
  std::vector<Json> states() {
    std::lock_guard l(mu);
    std::vector<Json> out;
    for (auto& [n, p] : events)
      if (n == "agent-worker") out.push_back(p);
    return out;
  }
  size_t count(const std::string& name) {
    std::lock_guard l(mu);
    size_t n = 0;
    for (auto& e : events) n += e.first == name;
    return n;
  }
  bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return pred();
  }
};

net::Response wh_post(const std::string& url, const std::optional<std::string>& token, const std::string& body,
                      const std::string& type = "application/json") {
  net::Request req;
  req.method = "POST";
  req.url = url;
  if (token) req.headers.push_back({"x-qav-worker-token", *token});
  req.headers.push_back({"content-type", type});
  req.body = body;
  net::ClientOptions o;
  o.no_proxy = true;
  o.timeout = 30s;
  auto r = net::HttpClient::build(o)->send(req);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? *r : net::Response{};
}

// A stand-in for the worker: answers every route with what the test sets.
struct WhFakeWorker {
  net::Server server;
  std::mutex mu;
  int status = 200;
  std::string body = "{}";
  std::string type = "application/json";
  std::vector<std::pair<std::string, std::string>> hits;  // path, token
  std::vector<uint16_t> peers;                              // the caller's port of each hit
  uint16_t port = 0;

  WhFakeWorker() {
    server.router().use([this](net::ServerRequest& req, const net::Next&) {
      std::lock_guard l(mu);
      hits.emplace_back(req.path, std::string(req.header("x-qav-worker-token")));
      peers.push_back(req.peer.port);
      net::ServerResponse r(status);
      r.body = body;
      if (!type.empty()) r.headers.set("content-type", type);
      return r;
    });
    port = *server.start("127.0.0.1", 0);
  }
  void answer(int s, std::string b, std::string t = "application/json") {
    std::lock_guard l(mu);
    status = s;
    body = std::move(b);
    type = std::move(t);
  }
  size_t hit_count() {
    std::lock_guard l(mu);
    return hits.size();
  }
};

worker::HostOptions wh_fast() {
  worker::HostOptions o;
  o.executable = QAV_BINARY;
  o.ping_interval = 300ms;
  o.delay_unit = 50ms;
  return o;
}

}  // namespace

TEST(WorkerHost, TokenIsMadeOnceAndLooksRight) {
  qav_test::TempDir a, b;
  auto ca = state::Ctx::load_from(a.path());
  auto cb = state::Ctx::load_from(b.path());
  const std::string t = ca->worker.token();
  EXPECT_EQ(ca->worker.token(), t);
  EXPECT_NE(cb->worker.token(), t);
  EXPECT_GE(t.size(), 32u);
  EXPECT_LE(t.size(), 64u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(WorkerHost, ActiveNeedsTheFlagAPortAndTheHostRole) {
  qav_test::TempDir d;
  auto ctx = state::Ctx::load_from(d.path());
  EXPECT_FALSE(worker::active(*ctx));
  ctx->worker_active = true;
  EXPECT_FALSE(worker::active(*ctx));  // no port
  ctx->worker_port = 4000;
  EXPECT_TRUE(worker::active(*ctx));
  ctx->role = state::Role::Worker;
  EXPECT_FALSE(worker::active(*ctx));
  // busy: the worker's report, or a turn of the host.
  ctx->role = state::Role::Desktop;
  EXPECT_FALSE(worker::busy(*ctx));
  ctx->worker.busy = true;
  EXPECT_TRUE(worker::busy(*ctx));
  // kill_child without a child does nothing.
  worker::kill_child(*ctx);
  EXPECT_FALSE(ctx->worker.child.lock()->has_value());
}

TEST(WorkerHost, PostWorkerMapsEveryOutcome) {
  qav_test::TempDir d;
  auto ctx = state::Ctx::load_from(d.path());
  WhFakeWorker fake;
  ctx->worker_port = fake.port;

  auto r = worker::post_worker(*ctx, "/w/approvals", Json::object());
  EXPECT_EQ(r.error(), worker::kNotActive);
  EXPECT_EQ(fake.hit_count(), 0u);
  ctx->worker_active = true;

  struct Case {
    int status;
    std::string body, type;
    std::optional<std::string> error;  // none: success
    bool decode_error = false;
  };
  const std::vector<Case> table = {
      {200, R"({"ok":true})", "application/json", std::nullopt},
      {500, R"({"error":"对话已中断"})", "application/json", "对话已中断"},
      {404, R"({"error":"审批请求不存在或已处理"})", "application/json", "审批请求不存在或已处理"},
      {400, R"({"error":{"code":1}})", "application/json", "worker error"},
      // A refusal that is no JSON reaches the caller as the worker's own words.
      {404, "", "", "worker error (HTTP 404)"},
      {413, "Failed to buffer the request body: length limit exceeded", "text/plain",
       "Failed to buffer the request body: length limit exceeded"},
      {401, "forbidden", "text/plain", "forbidden"},
      {200, "plain text", "text/plain", std::nullopt, true},
  };
  for (const auto& c : table) {
    fake.answer(c.status, c.body, c.type);
    auto got = worker::post_worker(*ctx, "//w/chat", Json{{"message", "hi"}});
    if (!c.error && !c.decode_error) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->dump(), c.body);
    } else if (c.decode_error) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().starts_with("error decoding response body")) << got.error();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    }
  }
  {
    std::lock_guard l(fake.mu);
    EXPECT_EQ(fake.hits.back().first, "/w/chat");
    EXPECT_EQ(fake.hits.back().second, ctx->worker.token());
  }
  // Nobody listening.
  fake.server.stop();
  auto down = worker::post_worker(*ctx, "w/chat", Json::object());
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().starts_with("worker unreachable: ")) << down.error();
}

TEST(WorkerHost, CallsReuseKeptAliveConnections) {
  qav_test::TempDir d;
  auto ctx = state::Ctx::load_from(d.path());
  ctx->worker_active = true;
  WhFakeWorker fake;
  ctx->worker_port = fake.port;
  // Calls one after the other, pings among them, go over one connection.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(worker::post_worker(*ctx, "/w/approvals", Json::object()));
    if (i % 2) {
      ASSERT_TRUE(worker::ping(*ctx));
    }
  }
  {
    std::lock_guard l(fake.mu);
    ASSERT_EQ(fake.peers.size(), 9u);
    EXPECT_EQ(std::set<uint16_t>(fake.peers.begin(), fake.peers.end()).size(), 1u);
  }
  // Calls at once take connections of their own, which the small pool keeps for the next ones:
  // 40 calls in two bursts need a few connections, not one each.
  auto burst = [&] {
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
      callers.emplace_back([&] {
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(worker::post_worker(*ctx, "/w/approvals", Json::object()));
      });
    for (auto& c : callers) c.join();
  };
  burst();
  burst();
  {
    std::lock_guard l(fake.mu);
    ASSERT_EQ(fake.peers.size(), 49u);
    EXPECT_LE(std::set<uint16_t>(fake.peers.begin() + 9, fake.peers.end()).size(), 10u);
  }
  // A worker started again (another port) is reached; one that is gone is reported.
  WhFakeWorker next;
  ctx->worker_port = next.port;
  EXPECT_TRUE(worker::post_worker(*ctx, "/w/approvals", Json::object()));
  EXPECT_EQ(next.hit_count(), 1u);
  next.server.stop();
  auto down = worker::post_worker(*ctx, "/w/approvals", Json::object());
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().starts_with("worker unreachable: ")) << down.error();
}

TEST(WorkerHost, PingReadsWhatItCan) {
  qav_test::TempDir d;
  auto ctx = state::Ctx::load_from(d.path());
  WhFakeWorker fake;
  ctx->worker_port = fake.port;  // the flag is not consulted
  fake.answer(200, R"({"ok":true,"turn_in_flight":"yes","idle_ms":-5})");
  auto p = worker::ping(*ctx);
  ASSERT_TRUE(p) << p.error();
  EXPECT_FALSE(p->turn_in_flight);
  EXPECT_EQ(p->idle_ms, worker::kIdleUnknown);
  fake.answer(500, R"({"turn_in_flight":true,"idle_ms":1234})");
  p = worker::ping(*ctx);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->turn_in_flight);
  EXPECT_EQ(p->idle_ms, 1234u);
  fake.answer(401, "forbidden", "text/plain; charset=utf-8");
  EXPECT_FALSE(worker::ping(*ctx));
}

TEST(WorkerHost, NotifyReloadOnlyWhenActive) {
  qav_test::TempDir d;
  auto ctx = state::Ctx::load_from(d.path());
  WhFakeWorker fake;
  ctx->worker_port = fake.port;
  worker::notify_reload(ctx);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fake.hit_count(), 0u);
  ctx->worker_active = true;
  // Through the context's saver, as the supervisor installs it.
  ctx->set_worker_reload([ctx] { worker::notify_reload(ctx); });
  ASSERT_TRUE(ctx->change_config([](config::Config&) {}));
  WhRecorder none(ctx->events);
  ASSERT_TRUE(none.wait_for([&] { return fake.hit_count() == 1; }, 5s));
  std::lock_guard l(fake.mu);
  EXPECT_EQ(fake.hits[0].first, "/w/reload");
  ctx->set_worker_reload({});
}

TEST(WorkerHost, ReadyLineParsing) {
  struct Case {
    std::string line;
    std::variant<uint16_t, std::string> want;
  };
  const std::vector<Case> table = {
      {"QAV_WORKER_READY 51234", uint16_t{51234}},
      {"QAV_WORKER_READY   +51234 ", uint16_t{51234}},
      {"QAV_WORKER_READY 0", uint16_t{0}},
      {"QAV_WORKER_READY 70000", std::string("number too large to fit in target type")},
      {"QAV_WORKER_READY abc", std::string("invalid digit found in string")},
      {"QAV_WORKER_READY ", std::string("cannot parse integer from empty string")},
      {"QAV_WORKER_READY:51234", std::string("unexpected first line: QAV_WORKER_READY:51234")},
      {"hello", std::string("unexpected first line: hello")},
  };
  for (const auto& c : table) {
    auto r = worker::parse_ready_line(c.line);
    if (std::holds_alternative<uint16_t>(c.want)) {
      ASSERT_TRUE(r) << c.line << ": " << r.error();
      EXPECT_EQ(*r, std::get<uint16_t>(c.want));
    } else {
      ASSERT_FALSE(r) << c.line;
      EXPECT_EQ(r.error(), std::get<std::string>(c.want));
    }
  }
}

TEST(WorkerHost, EventSinkChecksEveryMessage) {
  qav_test::TempDir d;
  auto ctx = state::Ctx::load_from(d.path());
  WhRecorder rec(ctx->events);
  auto url = worker::start_event_sink(ctx);
  ASSERT_TRUE(url) << url.error();
  EXPECT_TRUE(url->starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(url->ends_with("/host-event"));
  EXPECT_EQ(*worker::start_event_sink(ctx), *url);  // once per process
  const std::string token = ctx->worker.token();
  std::string wrong = token;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';

  struct Case {
    std::optional<std::string> token;
    std::string body;
    int status;
  };
  const std::vector<Case> table = {
      {std::nullopt, R"({"name":"x","payload":1})", 401},
      {wrong, R"({"name":"x","payload":1})", 401},
      {wrong, "not json", 400},  // the body is read before the token
      {token, R"({"name":"x"})", 400},
      {token, R"({"name":5,"payload":{}})", 400},
      {token, R"([1])", 400},
      {token, R"({"name":"usage-sync","payload":{"session":"s","prompt_tokens":-1,"cache_read_tokens":0,"cache_write_tokens":0,"completion_tokens":1}})", 200},
      {token, R"({"name":"usage-sync","payload":{"prompt_tokens":1,"cache_read_tokens":0,"cache_write_tokens":0,"completion_tokens":1}})", 200},
      {token, R"({"name":"usage-sync","payload":{"session":"s","prompt_tokens":10,"cache_read_tokens":4,"cache_write_tokens":0,"completion_tokens":3,"cache_known":true}})", 200},
      {token, R"({"name":"x","payload":null})", 200},
      // A list of events is delivered in order, or refused whole when one entry is bad.
      {token, R"([{"name":"b1","payload":1},{"name":"usage-sync","payload":{"session":"t","prompt_tokens":2,"cache_read_tokens":0,"cache_write_tokens":0,"completion_tokens":1}},{"name":"b2","payload":2}])", 200},
      {token, R"([{"name":"b3","payload":1},{"name":"b4"}])", 400},
      {wrong, R"([{"name":"b3","payload":1}])", 401},
  };
  // An event beyond 2 MiB (a screenshot, a generated picture) comes through from the token
  // holder; for anyone else the 2 MiB stand, decided on the head before the body is read.
  const std::string big = "{\"name\":\"big\",\"payload\":\"" + std::string(3 << 20, 'x') + "\"}";
  EXPECT_EQ(wh_post(*url, wrong, big).status, 413);
  EXPECT_EQ(wh_post(*url, token, big).status, 200);
  for (const auto& c : table) {
    auto r = wh_post(*url, c.token, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    if (c.status != 400) { EXPECT_EQ(r.body, "") << c.body; }
  }
  EXPECT_EQ(wh_post(*url, token, R"({"name":"x","payload":1})", "text/plain").status, 415);

  ASSERT_TRUE(rec.wait_for([&] { return rec.count("x") == 1; }, 30s));
  ASSERT_TRUE(rec.wait_for([&] { return rec.count("b2") == 1; }, 30s));
  EXPECT_EQ(rec.count("usage-sync"), 0u);
  ASSERT_TRUE(rec.wait_for([&] { return rec.count("big") == 1; }, 2s));
  EXPECT_EQ(rec.count("b1"), 1u);
  EXPECT_EQ(rec.count("b3"), 0u);
  {
    std::lock_guard l(rec.mu);
    ASSERT_GE(rec.events.size(), 3u);
    EXPECT_EQ(rec.events.back().first, "b2");
    EXPECT_EQ(rec.events[rec.events.size() - 2].first, "b1");
    EXPECT_TRUE(rec.events[rec.events.size() - 3].second.is_null());
  }
  EXPECT_EQ((*ctx->usage_stats.lock())["t"].prompt_tokens, 2u);
  auto stats = ctx->usage_stats.lock();
  ASSERT_EQ(stats->count("s"), 1u);
  EXPECT_EQ((*stats)["s"].requests, 1u);
  EXPECT_EQ((*stats)["s"].prompt_tokens, 10u);
  EXPECT_EQ((*stats)["s"].cache_read, 4u);
  EXPECT_EQ((*stats)["s"].known, 1u);
}

TEST(WorkerHost, EventSinkHandsPayloadsOnAsTheyCame) {
  qav_test::TempDir d;
  auto ctx = state::Ctx::load_from(d.path());
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> texts;
  auto sub = ctx->events.subscribe_all_text([&](const std::string& n, std::string_view p) {
    std::lock_guard l(mu);
    texts.emplace_back(n, std::string(p));
  });
  WhRecorder values(ctx->events);
  auto url = worker::start_event_sink(ctx);
  ASSERT_TRUE(url) << url.error();
  const std::string token = ctx->worker.token();
  // Spaces, escapes, brackets inside strings, numbers at the end of an object, a repeated key
  // (the last one counts, as when the body is read into a value).
  const std::string body =
      R"([ {"payload": {"a": [1, {"b": "] } ,"}], "n": -1.5e2} , "name": "e\u0031"},)"
      R"({"name":"e2","payload":7},{"name":"e3","payload":1,"payload":"\"last\""}])";
  auto posted = wh_post(*url, token, body);
  ASSERT_EQ(posted.status, 200) << posted.body;
  ASSERT_TRUE(values.wait_for([&] { return values.count("e3") == 1; }, 30s));
  std::lock_guard l(mu);
  EXPECT_EQ(texts, (std::vector<std::pair<std::string, std::string>>{
                       {"e1", R"({"a": [1, {"b": "] } ,"}], "n": -1.5e2})"}, {"e2", "7"}, {"e3", R"("\"last\"")"}}));
  std::lock_guard lv(values.mu);
  ASSERT_EQ(values.events.size(), 3u);
  EXPECT_EQ(values.events[0].second, Json::parse(R"({"a": [1, {"b": "] } ,"}], "n": -1.5e2})"));
  EXPECT_EQ(values.events[2].second, Json("\"last\""));
}

TEST(WorkerHost, EventQueueWritesTheSinksMessages) {
  // Each event comes back as it went in, through a batch body and one by one, odd names included.
  const std::vector<worker::Event> sent = {
      {"chat-stream", R"({"t":1,"text":"a"})"}, {"say \"hi\"\n", "null"}, {"名字", R"([1, "]}"])"}, {"", "7"}};
  worker::EventQueue q;
  for (const auto& e : sent) ASSERT_TRUE(q.send(e));
  EXPECT_EQ(q.size(), sent.size());
  std::string body;
  ASSERT_EQ(q.take(body), sent.size());
  Json list = Json::parse(body);
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(list[i].begin().key(), "name");  // "name" first, as the sink reads it
    EXPECT_EQ(list[i]["name"], sent[i].name);
    EXPECT_EQ(list[i]["payload"], Json::parse(sent[i].payload));
  }
  for (const auto& e : sent) ASSERT_TRUE(q.send(e));
  for (const auto& e : sent) {
    auto got = q.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->name, e.name);
    EXPECT_EQ(got->payload, e.payload);
  }
  EXPECT_FALSE(q.try_recv());
  // One event alone is one message; batches stay under the size bound unless one event is larger.
  ASSERT_TRUE(q.send("one", "1"));
  ASSERT_EQ(q.take(body), 1u);
  EXPECT_EQ(Json::parse(body), (Json{{"name", "one"}, {"payload", 1}}));
  const std::string payload = Json(std::string(1000, 'x')).dump();
  const size_t n = 3 * worker::kBatchBytes / 1000;
  for (size_t i = 0; i < n; ++i) ASSERT_TRUE(q.send("e", payload));
  ASSERT_TRUE(q.send("big", Json(std::string(worker::kBatchBytes, 'y')).dump()));
  ASSERT_TRUE(q.send("after", "2"));
  size_t taken = 0;
  std::vector<std::string> names;
  while (taken < n + 2) {
    const size_t k = q.take(body);
    ASSERT_GT(k, 0u);
    if (k > 1) { EXPECT_LE(body.size(), worker::kBatchBytes); }
    Json j = Json::parse(body);
    if (k == 1) j = Json::array({j});
    for (auto& m : j) names.push_back(m["name"]);
    taken += k;
  }
  EXPECT_EQ(names.size(), n + 2);
  EXPECT_EQ(names[n], "big");
  EXPECT_EQ(names[n + 1], "after");
  // Closed: nothing more goes in, what is left comes out, then take() ends.
  ASSERT_TRUE(q.send("last", "3"));
  q.close();
  EXPECT_FALSE(q.send("late", "4"));
  EXPECT_EQ(q.take(body), 1u);
  EXPECT_EQ(q.take(body), 0u);
}

TEST(WorkerHost, ForwarderSendsWhatQueuedUpInOrder) {
  qav_test::TempDir d;
  auto ctx = state::Ctx::load_from(d.path());
  WhRecorder rec(ctx->events);
  auto url = worker::start_event_sink(ctx);
  ASSERT_TRUE(url) << url.error();
  // Everything is queued before the forwarder starts: it must go out in batches, in order,
  // each under the sink's size limit, a large event included.
  worker::EventQueue queue;
  const int n = 3000;
  for (int i = 0; i < n; ++i) {
    Json payload = i == 1500 ? Json(std::string(1 << 20, 'x')) : Json(i);
    queue.send({"e", payload.dump()});
  }
  queue.send({"usage-sync", Json{{"session", "u"}, {"prompt_tokens", 1}, {"cache_read_tokens", 0},
                                 {"cache_write_tokens", 0}, {"completion_tokens", 1}}.dump()});
  queue.send({"last", "null"});
  queue.close();
  worker::forward_events(queue, *url, ctx->worker.token(), {});
  ASSERT_TRUE(rec.wait_for([&] { return rec.count("last") == 1; }, 10s));
  std::lock_guard l(rec.mu);
  ASSERT_EQ(rec.events.size(), static_cast<size_t>(n + 1));
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(rec.events[static_cast<size_t>(i)].first, "e");
    if (i != 1500) { ASSERT_EQ(rec.events[static_cast<size_t>(i)].second, Json(i)) << i; }
  }
  EXPECT_EQ(rec.events[1500].second.get_ref<const std::string&>().size(), size_t{1} << 20);
  EXPECT_EQ((*ctx->usage_stats.lock())["u"].requests, 1u);
}

TEST(WorkerHost, EventsOfAWorkerTurnArriveInOrder) {
  qav_test::TempDir d;
  fakes::FakeProvider fake;
  fake.start();
  auto reply = fakes::FakeReply::with_text("");
  reply.text_chunks = {"A", "B", "C"};
  fake.set_default(reply);
  auto ctx = state::Ctx::load_from(d.path());
  ctx->role = state::Role::Desktop;
  ctx->ai_config.lock()->providers = {{"p1", "Fake", "openai", fake.base_url() + "/v1", "sk-test", "m1", true}};
  ctx->ai_config.write_unchecked();
  ctx->config.lock()->auto_drive = false;
  ctx->config.write_unchecked();
  WhRecorder rec(ctx->events);
  ASSERT_TRUE(worker::start_event_sink(ctx));
  auto options = wh_fast();
  ASSERT_TRUE(worker::ensure_spawned(ctx, options));
  ctx->worker_active = true;

  auto r = worker::post_worker(*ctx, "/w/chat_stream", Json{{"session_id", "s1"}, {"message", "go"}, {"event_name", "ev"}});
  ASSERT_TRUE(r) << r.error();
  auto deltas = [&] {
    std::vector<std::string> out;
    std::lock_guard l(rec.mu);
    for (auto& [n, p] : rec.events)
      if (n == "ev" && p.value("type", "") == "delta") out.push_back(p.value("text", p.value("content", "")));
    return out;
  };
  ASSERT_TRUE(rec.wait_for(
      [&] {
        std::lock_guard l(rec.mu);
        for (auto& [n, p] : rec.events)
          if (n == "ev" && p.value("type", "") == "final") return true;
        return false;
      },
      10s));
  EXPECT_EQ(deltas(), (std::vector<std::string>{"A", "B", "C"}));
  // The worker's usage went into the host's counters, not to the front ends.
  EXPECT_EQ(rec.count("usage-sync"), 0u);
  ASSERT_TRUE(rec.wait_for([&] { return ctx->usage_stats.lock()->count("s1") == 1; }, 5s));
  EXPECT_EQ((*ctx->usage_stats.lock())["s1"].prompt_tokens, 11u);
  worker::kill_child(*ctx);
}

TEST(WorkerHost, SupervisorReplacesAKilledWorkerAndHonoursTheSwitch) {
  qav_test::TempDir d;
  auto ctx = state::Ctx::load_from(d.path());
  ctx->role = state::Role::Desktop;
  WhRecorder rec(ctx->events);
  worker::HostOptions options;  // the real timings: ping every 5 s, first start after 1 s
  options.executable = QAV_BINARY;
  auto task = worker::start_supervision(ctx, options);
  auto running = [&] {
    size_t n = 0;
    for (auto& s : rec.states()) n += s["state"] == "running";
    return n;
  };
  ASSERT_TRUE(rec.wait_for([&] { return running() == 1; }, 15s));
  auto first = rec.states().back();
  const pid_t pid = first["detail"]["pid"].get<pid_t>();
  EXPECT_TRUE(worker::active(*ctx));
  EXPECT_TRUE(testsupport::process_alive(pid));

  ::kill(pid, SIGKILL);
  // Replaced by the first start after the next ping: the ping (at most one interval), one delay
  // unit, and a start, which may take as long as the program allows for the ready line (a loaded
  // machine or a sanitizer build takes seconds to start the program); a failed first start would
  // double the delay and take longer than this.
  ASSERT_TRUE(rec.wait_for([&] { return running() == 2; },
                           options.ping_interval + options.delay_unit + options.ready_timeout));
  const pid_t second = rec.states().back()["detail"]["pid"].get<pid_t>();
  EXPECT_NE(second, pid);

  // Switched off: killed, "disabled" once, inactive.
  ctx->config.lock()->agent_worker_enabled = false;
  ASSERT_TRUE(rec.wait_for([&] { return !worker::active(*ctx); }, 10s));
  std::this_thread::sleep_for(2500ms);
  size_t disabled = 0;
  for (auto& s : rec.states()) disabled += s["state"] == "disabled";
  EXPECT_EQ(disabled, 1u);
  EXPECT_TRUE(testsupport::group_gone(second, 5s));
  task.request_stop();
  task.wait();

  audit::Store log(d.path());
  size_t started = 0;
  for (const auto& e : log.get().entries) started += e.action == "worker.started";
  EXPECT_EQ(started, 2u);
}

TEST(WorkerHost, BadReadyLinesFallBackOnceAndLeaveNoChild) {
  qav_test::TempDir d;
  auto ctx = state::Ctx::load_from(d.path());
  ctx->role = state::Role::Desktop;
  WhRecorder rec(ctx->events);
  const auto stub = d.path() / "stub.sh";
  const auto pids = d.path() / "pids";
  {
    std::ofstream f(stub);
    f << "#!/bin/sh\necho $$ >> '" << pids.string() << "'\necho hello\nexec sleep 30\n";
  }
  ::chmod(stub.c_str(), 0755);
  auto options = wh_fast();
  options.executable = stub;
  auto task = worker::start_supervision(ctx, options);
  ASSERT_TRUE(rec.wait_for([&] { return ctx->worker.fails.load() >= 5; }, 20s));
  task.request_stop();
  task.wait();
  auto states = rec.states();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].dump(), R"({"detail":{"error":"unexpected first line: hello"},"state":"fallback"})");
  std::ifstream in(pids);
  int n = 0;
  for (pid_t p; in >> p; ++n) EXPECT_FALSE(testsupport::process_alive(p)) << p;
  EXPECT_GE(n, 5);
  audit::Store log(d.path());
  size_t fallback = 0;
  for (const auto& e : log.get().entries) fallback += e.action == "worker.fallback";
  EXPECT_EQ(fallback, 1u);
}

// The quit ends supervision before it installs an update: a start under way (here a worker that
// never says it is ready, with no time limit of its own) is abandoned, its process killed, and
// nothing more starts. It counts as no failed start.
TEST(WorkerHost, EndingSupervisionAbandonsAStartUnderWay) {
  qav_test::TempDir d;
  auto ctx = state::Ctx::load_from(d.path());
  ctx->role = state::Role::Desktop;
  WhRecorder rec(ctx->events);
  const auto stub = d.path() / "silent.sh";
  const auto pids = d.path() / "pids";
  {
    std::ofstream f(stub);
    f << "#!/bin/sh\necho $$ >> '" << pids.string() << "'\nexec sleep 600\n";
  }
  ::chmod(stub.c_str(), 0755);
  auto options = wh_fast();
  options.executable = stub;
  options.ready_timeout = 24h;
  auto task = worker::start_supervision(ctx, options);
  auto started = [&] {
    std::ifstream in(pids);
    std::vector<pid_t> out;
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  };
  ASSERT_TRUE(rec.wait_for([&] { return !started().empty(); }, 60s));

  worker::end_supervision(*ctx, task);
  EXPECT_TRUE(task.done());
  const auto after = started();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(testsupport::group_gone(after[0], 10s));
  // Many delay units later: no other start.
  std::this_thread::sleep_for(10 * options.delay_unit);
  EXPECT_EQ(started(), after);
  EXPECT_FALSE(worker::active(*ctx));
  EXPECT_EQ(ctx->worker.fails.load(), 0u);
  EXPECT_TRUE(rec.states().empty());
}

// update_apply holds supervision while it installs: the worker that runs stays, and supervision
// taken up again goes on with it (no second start). Ended for good, it ends the worker too.
TEST(WorkerHost, SupervisionHeldAndTakenUpAgainKeepsItsWorker) {
  qav_test::TempDir d;
  auto ctx = state::Ctx::load_from(d.path());
  ctx->role = state::Role::Desktop;
  WhRecorder rec(ctx->events);
  auto options = wh_fast();
  auto task = worker::start_supervision(ctx, options);
  ASSERT_TRUE(rec.wait_for([&] { return worker::active(*ctx); }, 60s));
  const pid_t pid = rec.states().back()["detail"]["pid"].get<pid_t>();

  worker::end_supervision(*ctx, task, true);
  EXPECT_TRUE(worker::active(*ctx));
  EXPECT_TRUE(testsupport::process_alive(pid));
  task = worker::start_supervision(ctx, options);
  // Several pings later the same worker serves.
  std::this_thread::sleep_for(5 * options.ping_interval);
  EXPECT_TRUE(worker::active(*ctx));
  EXPECT_TRUE(worker::ping(*ctx, options));
  EXPECT_EQ(rec.states().size(), 1u);

  worker::end_supervision(*ctx, task);
  EXPECT_FALSE(worker::active(*ctx));
  EXPECT_TRUE(testsupport::group_gone(pid, 10s));
}

// A worker that cannot read a settings file of its host says so in place of its ready line: the
// host records it and says it on its own standard error once per cause, however often it tries
// again, and once more for another cause.
TEST(WorkerHost, ARefusingWorkerIsReportedOncePerCause) {
  qav_test::TempDir d;
  auto ctx = state::Ctx::load_from(d.path());
  ctx->role = state::Role::Desktop;
  const auto stub = d.path() / "refuse.sh", why = d.path() / "why";
  ASSERT_TRUE(util::write_file(why, "EOF while parsing"));
  {
    std::ofstream f(stub);
    f << "#!/bin/sh\nprintf 'QAV_WORKER_REFUSED {\"file\":\"config.json\",\"reason\":\"%s\"}\\n' \"$(cat '"
      << why.string() << "')\"\n";
  }
  ::chmod(stub.c_str(), 0755);
  auto options = wh_fast();
  options.executable = stub;
  auto fails_reach = [&](uint32_t n) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (ctx->worker.fails.load() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return ctx->worker.fails.load() >= n;
  };
  testing::internal::CaptureStderr();
  auto task = worker::start_supervision(ctx, options);
  const bool retried = fails_reach(4);
  ASSERT_TRUE(util::write_file(why, "another cause"));
  const bool retried_again = retried && fails_reach(ctx->worker.fails.load() + 2);
  task.request_stop();
  task.wait();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(retried_again);
  EXPECT_FALSE(worker::active(*ctx));
  auto count = [&](const std::string& line) {
    size_t n = 0;
    for (auto at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("[config] a new worker cannot read config.json (EOF while parsing)"), 1u) << err;
  EXPECT_EQ(count("[config] a new worker cannot read config.json (another cause)"), 1u) << err;
  audit::Store log(d.path());
  std::vector<std::string> reasons;
  for (const auto& e : log.get().entries)
    if (e.action == "worker.settings_unreadable") {
      EXPECT_EQ(e.target, "config.json");
      EXPECT_FALSE(e.ok);
      reasons.push_back(e.detail.value("reason", ""));
    }
  EXPECT_EQ(reasons, (std::vector<std::string>{"EOF while parsing", "another cause"}));
}

// A setting saved after the worker read the stores, but before it said it was ready, reaches it:
// the worker's ready line is held back here while the window adds the first provider.
TEST(WorkerHost, ASettingSavedWhileTheWorkerStartsReachesIt) {
  qav_test::TempDir d;
  fakes::FakeProvider provider;
  provider.start();
  provider.set_default(fakes::FakeReply::with_text("pong"));
  auto ctx = state::Ctx::load_from(d.path());
  ctx->role = state::Role::Desktop;
  const auto stub = d.path() / "slow-ready.sh", seen = d.path() / "seen", go = d.path() / "go";
  {
    std::ofstream f(stub);
    f << "#!/bin/sh\n'" << QAV_BINARY << "' \"$@\" | tee '" << seen.string() << "' | { while [ ! -e '"
      << go.string() << "' ]; do sleep 0.02; done; exec cat; }\n";
  }
  ::chmod(stub.c_str(), 0755);
  auto options = wh_fast();
  options.executable = stub;
  auto task = worker::start_supervision(ctx, options);
  const auto until = std::chrono::steady_clock::now() + 60s;
  auto ready_said = [&] {
    std::error_code ec;
    const auto n = std::filesystem::file_size(seen, ec);
    return !ec && n > 0;
  };
  while (!ready_said()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the worker never started";
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(ctx->change_ai_config(
      [&](ai::AiConfig& c) { c.providers = {{"p1", "Fake", "openai", provider.base_url() + "/v1", "sk-test", "m1", true}}; }));
  std::ofstream{go};
  while (!worker::active(*ctx)) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the worker never became active";
    std::this_thread::sleep_for(20ms);
  }
  // The reload is sent on a thread of its own: the answer comes once it has landed.
  std::string last;
  for (;;) {
    auto r = worker::post_worker(*ctx, "/w/chat_single", Json{{"session_id", "s1"}, {"message", "ping"}});
    last = r ? r->dump() : r.error();
    if (r && r->contains("messages")) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << last;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(last.find("pong"), std::string::npos) << last;
  task.request_stop();
  task.wait();
  worker::kill_child(*ctx);
}

TEST(WorkerHost, HangRuleIsStrictAndCanBeOff) {
  qav_test::TempDir d;
  auto ctx = state::Ctx::load_from(d.path());
  WhRecorder rec(ctx->events);
  WhFakeWorker fake;
  ctx->worker_port = fake.port;
  ctx->worker_active = true;
  ctx->config.lock()->worker_hang_secs = 600;
  uint32_t delay = 4;
  fake.answer(200, R"({"ok":true,"turn_in_flight":true,"idle_ms":600000})");
  worker::supervise_pass(ctx, wh_fast(), delay);
  EXPECT_TRUE(ctx->worker_active.load());
  EXPECT_TRUE(ctx->worker.busy.load());
  EXPECT_EQ(delay, 1u);
  ctx->config.lock()->worker_hang_secs = 0;
  fake.answer(200, R"({"ok":true,"turn_in_flight":true})");
  worker::supervise_pass(ctx, wh_fast(), delay);
  EXPECT_TRUE(ctx->worker_active.load());
  ctx->config.lock()->worker_hang_secs = 600;
  fake.answer(200, R"({"ok":true,"turn_in_flight":true,"idle_ms":600001})");
  worker::supervise_pass(ctx, wh_fast(), delay);
  EXPECT_FALSE(ctx->worker_active.load());
  auto states = rec.states();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].dump(), R"({"detail":{"reason":"hang"},"state":"restarting"})");
  // A failed ping clears the flags without a word.
  ctx->worker_active = true;
  fake.answer(401, "forbidden", "text/plain");
  worker::supervise_pass(ctx, wh_fast(), delay);
  EXPECT_FALSE(ctx->worker_active.load());
  EXPECT_FALSE(ctx->worker.busy.load());
  EXPECT_EQ(rec.states().size(), 1u);
}
