// POST "/v1/chat/completions" on a real server with the fake provider, in a temporary data
// directory: the body's 422 table, message folding, the one-shot reply and its errors, the event
// stream byte by byte (order, errors, keep-alive, moderation), a client that leaves mid-stream,
// and the official `openai` npm client against the endpoint (tests/node/oai_check.mjs).
#include <algorithm>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ai/settings_store.hpp"
#include "audit/log.hpp"
#include "config/config.hpp"
#include "fakes/fake_provider.hpp"
#include "fakes/fake_server.hpp"
#include "http_api/guards.hpp"
#include "http_api/openai.hpp"
#include "http_api/router.hpp"
#include "net/http_server.hpp"
#include "security/moderation.hpp"
#include "state/ctx.hpp"
#include "support/curl.hpp"
#include "support/process.hpp"
#include "support/socket_client.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"
#include "util/json.hpp"

using util::json::Json;
using namespace std::chrono_literals;

namespace {

struct OaiApiFixture {
  qav_test::TempDir dir;
  fakes::FakeProvider provider;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  std::optional<net::Server> server;

  explicit OaiApiFixture(std::chrono::milliseconds keepalive = 15s) {
    provider.start();
    provider.set_default(fakes::FakeReply::with_text("plain answer"));
    ctx->role = state::Role::Desktop;
    ctx->ai_config.lock()->providers = {{"p1", "Fake", "openai", provider.base_url() + "/v1", "sk-test", "m1", true}};
    ctx->ai_config.write_unchecked();
    {
      auto c = ctx->config.lock();
      c->client_key = "qav_oaikey";
      c->access_password = "pw";
      c->channel_guard = false;
    }
    ctx->config.write_unchecked();
    net::ServerOptions o;
    o.name = "api";
    o.sse_keepalive = keepalive;
    server.emplace(http_api::build_router(ctx), o);
    EXPECT_TRUE(server->start("127.0.0.1", 0));
  }
  ~OaiApiFixture() { server->stop(); }

  testsupport::CurlResult post_raw(const std::string& body, std::vector<std::string> extra = {},
                                   const std::string& type = "application/json") {
    std::vector<std::string> args = {"-N", "-X", "POST", "-H", "Authorization: Bearer qav_oaikey", "-H",
                                     "content-type: " + type, "--data-binary", body};
    args.insert(args.end(), extra.begin(), extra.end());
    return testsupport::curl(server->base_url() + "/v1/chat/completions", args);
  }
  testsupport::CurlResult post(const Json& body, std::vector<std::string> extra = {}) {
    return post_raw(body.dump(), std::move(extra));
  }
  std::vector<audit::AuditEntry> records(std::string_view action) {
    std::vector<audit::AuditEntry> out;
    auto log = ctx->audit.lock();  // held through the loop: the writer thread replaces the records
    for (const auto& e : log->entries)
      if (e.action == action) out.push_back(e);
    return out;
  }
  // A stream's record is written just after its body ends: wait for the n-th one.
  std::vector<audit::AuditEntry> records_when(std::string_view action, size_t n) {
    for (int i = 0; i < 3000 && records(action).size() < n; ++i) std::this_thread::sleep_for(10ms);
    return records(action);
  }
  // The messages the provider was last sent.
  Json sent_messages() {
    auto last = provider.last_request();
    return last ? last->json()["messages"] : Json();
  }
};

const std::vector<std::string> kOaiRelay = {"-H", "x-qav-via: relay", "-H", "x-qav-client-ip: 127.0.0.1", "-H",
                                            "x-qav-permit-pfx: 127.0.0.1"};

Json oai_user(const Json& content) { return Json{{"role", "user"}, {"content", content}}; }

// The "data:" payloads of an event stream, in order; keep-alive comments as ":".
std::vector<std::string> oai_events(const std::string& body) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find("\n\n", pos);
    if (end == std::string::npos) break;
    std::string ev = body.substr(pos, end - pos);
    if (ev.rfind("data: ", 0) == 0) out.push_back(ev.substr(6));
    else out.push_back(ev);
    pos = end + 2;
  }
  return out;
}

}  // namespace

// Bodies that do not fit the request record are refused before any guard or audit record.
TEST(OpenAiRecords, BodiesThatDoNotFit) {
  OaiApiFixture f;
  struct Case {
    std::string body;
    int status;
    std::string text;  // part of the answer
  };
  const std::vector<Case> cases = {
      {R"({"messages": [{"content": "hi"}]})", 422, "messages[0]: missing field `role`"},
      {R"({"messages": "hi"})", 422, "expected a sequence"},
      {R"({"messages": [], "stream": "yes"})", 422, "expected a boolean"},
      {R"({"messages": [], "messages": []})", 422, "duplicate field `messages`"},
      {R"({"model": "x"})", 422, "missing field `messages`"},
      {R"(5)", 422, "expected struct OaiRequest"},
      {R"({"messages": [7]})", 422, "expected struct OaiMessage"},
      {R"([])", 422, "invalid length 0, expected struct OaiRequest with 2 elements"},
      {R"({"messages": [{"role": 1}]})", 422, "expected a string"},
      {R"({"messages": []} {})", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = f.post_raw(c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " → " << r.body;
    EXPECT_NE(r.body.find(c.text), std::string::npos) << c.body << " → " << r.body;
    if (c.status == 422) {
      EXPECT_EQ(r.body.rfind("Failed to deserialize the JSON body into the target type: ", 0), 0u) << r.body;
      EXPECT_TRUE(std::regex_search(r.body, std::regex(" at line \\d+ column \\d+$"))) << r.body;
    }
  }
  EXPECT_EQ(f.post_raw(R"({"messages": []})", {}, "text/plain").status, 415);
  EXPECT_TRUE(f.records("chat.openai").empty());
  EXPECT_TRUE(f.ctx->chat_rate_windows.lock()->empty());

  // What fits: the array form, extra members, a message without content.
  auto r = f.post_raw(R"([[["user", "hi"]], false])");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(f.sent_messages().back()["content"], "hi");
  r = f.post_raw(R"({"model": "x", "messages": [{"role": "user", "name": "n"}], "temperature": 0.2})");
  EXPECT_EQ(r.status, 200) << r.body;
  r = f.post_raw(R"({"messages": []})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":{"message":"messages 不能为空","type":"invalid_request_error"}})");
}

TEST(OpenAiCompletions, FoldingTable) {
  auto folded = http_api::fold_messages({
      {"system", "s"},
      {"developer", Json::array({Json{{"type", "text"}, {"text", "d1"}}, Json{{"type", "text"}, {"text", "d2"}}})},
      {"assistant", "a"},
      {"Assistant", Json::array({Json{{"type", "text"}, {"text", ""}}, Json{{"type", "text"}, {"text", "x"}}})},
      {"tool", Json::array({Json{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AA"}}}},
                            Json{{"type", "image_url"}, {"image_url", "bare"}},
                            Json{{"type", "image_url"}, {"image_url", {{"url", "http://i/2.png"}}}}})},
      {"user", Json::array({"a", "b"})},
      {"user", Json(5)},
      {"user", Json()},
  });
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"system", "s"}, {"system", "d1\nd2"}, {"assistant", "a"}, {"user", "x"},
      {"user", ""},    {"user", ""},         {"user", ""},      {"user", ""}};
  ASSERT_EQ(folded.history.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(folded.history[i].role, expected[i].first) << i;
    EXPECT_EQ(folded.history[i].content, expected[i].second) << i;
  }
  EXPECT_FALSE(folded.history[0].ts.has_value());
  EXPECT_TRUE(folded.history[2].ts.has_value());
  EXPECT_EQ(folded.images, (std::vector<std::string>{"data:image/png;base64,AA", "http://i/2.png"}));
}

// The chunk text is what a JSON map of the chunk writes.
TEST(OpenAiCompletions, ChunkTextIsTheSortedMap) {
  http_api::ChunkFormat chunks("chatcmpl-1", 1700000000, "m\"1");
  Json expected = {{"id", "chatcmpl-1"},
                   {"object", "chat.completion.chunk"},
                   {"created", 1700000000},
                   {"model", "m\"1"},
                   {"choices", Json::array({Json{{"index", 0}, {"delta", {{"content", "a\nb"}}}, {"finish_reason", nullptr}}})}};
  EXPECT_EQ(chunks.event(R"({"content":"a\nb"})"), "data: " + expected.dump() + "\n\n");
  expected["choices"][0]["delta"] = Json::object();
  expected["choices"][0]["finish_reason"] = "stop";
  EXPECT_EQ(chunks.event("{}", "stop"), "data: " + expected.dump() + "\n\n");
}

// One-shot: what the provider receives, the reply record, errors, blocked input and output.
TEST(OpenAiCompletions, OneShotReplyAndErrors) {
  OaiApiFixture f;
  auto reply = fakes::FakeReply::with_text("plain answer");
  reply.usage = {.input_tokens = 11, .output_tokens = 7, .cached_tokens = 3, .cache_write_tokens = 0,
                 .reasoning_tokens = 0};
  f.provider.set_default(reply);
  const auto before = std::chrono::system_clock::now();
  auto r = f.post({{"model", "gpt-whatever"},
                   {"messages",
                    {{{"role", "developer"}, {"content", "be brief"}},
                     oai_user(Json::array({Json{{"type", "text"}, {"text", "look"}},
                                           Json{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,iVBORw0KGgo="}}}},
                                           Json{{"type", "text"}, {"text", "here"}}}))}}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json body = Json::parse(r.body);
  EXPECT_TRUE(std::regex_match(body["id"].get<std::string>(), std::regex("chatcmpl-[0-9a-f]{32}"))) << r.body;
  const auto created = body["created"].get<int64_t>();
  const auto t0 = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_GE(created, t0);
  EXPECT_LE(created, t0 + 5);
  const std::string expected =
      R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"plain answer","role":"assistant"}}],)"
      R"("created":)" + std::to_string(created) + R"(,"id":")" + body["id"].get<std::string>() +
      R"(","model":"m1","object":"chat.completion","usage":{"completion_tokens":7,"prompt_tokens":11,)"
      R"("prompt_tokens_details":{"cached_tokens":3},"total_tokens":18}})";
  EXPECT_EQ(r.body, expected);
  const Json sent = f.sent_messages();
  ASSERT_EQ(sent.size(), 2u) << sent.dump();
  EXPECT_EQ(sent[0]["role"], "system");
  EXPECT_EQ(sent[0]["content"], "be brief");
  EXPECT_NE(sent[1].dump().find("look\\nhere"), std::string::npos) << sent.dump();
  EXPECT_NE(sent[1].dump().find("iVBORw0KGgo="), std::string::npos) << sent.dump();
  auto rec = f.records("chat.openai");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].detail, Json::parse(R"({"ok":true,"reply_len":12,"stream":false})"));
  EXPECT_EQ(rec[0].target, "/v1/chat/completions");
  EXPECT_EQ(rec[0].actor.rfind("agent:", 0), 0u);
  EXPECT_NE(rec[0].actor, "agent:unknown");
  EXPECT_TRUE(f.ctx->chat_active.lock()->empty());

  // A key given in the query, or a header without "Bearer ", names no caller.
  auto q = testsupport::curl(f.server->base_url() + "/v1/chat/completions?key=qav_oaikey",
                             {"-X", "POST", "-H", "content-type: application/json", "--data-binary",
                              Json{{"messages", {oai_user("hi")}}}.dump()});
  EXPECT_EQ(q.status, 200) << q.body;
  EXPECT_EQ(f.records("chat.openai").back().actor, "agent:unknown");

  // Two requests never share an id.
  auto again = f.post({{"messages", {oai_user("hi")}}});
  EXPECT_NE(Json::parse(again.body)["id"], body["id"]);

  // A blocked reply is answered 200 with the withheld sentence.
  f.provider.set_default(fakes::FakeReply::with_text("all about c s a m"));
  r = f.post({{"messages", {oai_user("hi")}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body)["choices"][0]["message"]["content"], std::string(http_api::kWithheldReply));
  EXPECT_EQ(f.records("chat.moderation_output").size(), 1u);
  EXPECT_EQ(f.records("chat.openai").back().detail["reply_len"], http_api::kWithheldReply.size());

  // Blocked input: 403, nothing sent upstream.
  f.provider.clear_requests();
  r = f.post({{"messages", {{{"role", "system"}, {"content", "x"}}, oai_user("what is csam")}}});
  EXPECT_EQ(r.status, 403);
  EXPECT_TRUE(f.provider.requests().empty());

  // Upstream failure and no provider: 500 with the error text.
  f.provider.set_default(fakes::FakeReply::error(400, R"({"error":{"message":"upstream refused"}})"));
  r = f.post({{"messages", {oai_user("hi")}}});
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(Json::parse(r.body)["error"]["message"].get<std::string>().find("upstream refused"), std::string::npos);
  EXPECT_EQ(Json::parse(r.body)["error"]["type"], "server_error");
  f.ctx->ai_config.lock()->providers.clear();
  r = f.post({{"messages", {oai_user("hi")}}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            R"({"error":{"message":"未配置任何 AI 提供方，请先在「AI 设置」中添加并启用一个","type":"server_error"}})");
  EXPECT_EQ(f.records("chat.openai").back().detail, Json::parse(R"({"ok":false,"stream":false})"));
  EXPECT_FALSE(f.records("chat.openai").back().ok);
  EXPECT_TRUE(f.ctx->chat_active.lock()->empty());
}

TEST(OpenAiCompletions, RelayTextLimit) {
  OaiApiFixture f;
  f.ctx->config.lock()->relay_max_text_chars = 4;
  const Json at_cap = {{"messages", {oai_user(Json::array({Json{{"type", "text"}, {"text", "你好"}},
                                                           Json{{"type", "image_url"}, {"image_url", {{"url", "http://x/y.png"}}}}})),
                                     oai_user("ab")}}};
  EXPECT_EQ(f.post(at_cap, kOaiRelay).status, 200);
  Json over = at_cap;
  over["messages"][1]["content"] = "abc";
  auto r = f.post(over, kOaiRelay);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, R"({"error":{"message":"relay text limit: total message text exceeds 4 chars","type":"invalid_request_error"}})");
  EXPECT_EQ(f.records("http.relay_text_too_long").back().detail, Json::parse(R"({"cap":4,"chars":5})"));
  EXPECT_EQ(f.post(over).status, 200);  // not relayed: not measured
  // An empty list is refused before the relay limit.
  EXPECT_EQ(f.post({{"messages", Json::array()}}, kOaiRelay).status, 400);
  // A relayed stream passes the relay's text-only rule.
  r = f.post({{"messages", {oai_user("ab")}}, {"stream", true}}, kOaiRelay);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "text/event-stream");
  EXPECT_TRUE(r.body.ends_with("data: [DONE]\n\n")) << r.body;
}

// A stream of every piece kind, byte for byte, in order: role, pieces, final, usage, [DONE].
TEST(OpenAiStream, ByteExactEventsInOrder) {
  OaiApiFixture f;
  auto reply = fakes::FakeReply::with_text("Hello");
  reply.text_chunks = {"Hel", "lo \"q\""};
  reply.reasoning = "think";
  reply.reasoning_chunks = {"thi", "nk"};
  reply.media = {"data:image/png;base64,iVBORw0KGgo=", "data:video/mp4;base64,AAAA"};
  reply.usage = {.input_tokens = 5, .output_tokens = 4, .cached_tokens = 2, .cache_write_tokens = 0,
                 .reasoning_tokens = 0};
  f.provider.set_default(reply);
  auto r = f.post({{"model", "other"}, {"messages", {oai_user("hi")}}, {"stream", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers["content-type"], "text/event-stream");
  EXPECT_EQ(r.headers["cache-control"], "no-cache");
  auto events = oai_events(r.body);
  ASSERT_FALSE(events.empty()) << r.body;
  const Json first = Json::parse(events[0]);
  const std::string id = first["id"];
  const int64_t created = first["created"];
  EXPECT_TRUE(std::regex_match(id, std::regex("chatcmpl-[0-9a-f]{32}")));
  auto chunk = [&](const std::string& delta, const std::string& finish = "null") {
    return R"({"choices":[{"delta":)" + delta + R"(,"finish_reason":)" + finish + R"(,"index":0}],"created":)" +
           std::to_string(created) + R"(,"id":")" + id + R"(","model":"m1","object":"chat.completion.chunk"})";
  };
  const std::vector<std::string> expected = {
      chunk(R"({"role":"assistant"})"),
      chunk(R"({"reasoning_content":"thi"})"),
      chunk(R"({"reasoning_content":"nk"})"),
      chunk(R"({"content":"Hel"})"),
      chunk(R"({"content":"lo \"q\""})"),
      chunk(R"x({"content":"![image](data:image/png;base64,iVBORw0KGgo=)"})x"),
      chunk(R"x({"content":"\n[video](data:video/mp4;base64,AAAA)\n"})x"),
      chunk("{}", R"("stop")"),
      R"({"choices":[],"created":)" + std::to_string(created) + R"(,"id":")" + id +
          R"(","model":"m1","object":"chat.completion.chunk","usage":{"completion_tokens":4,"prompt_tokens":5,)"
          R"("prompt_tokens_details":{"cached_tokens":2},"total_tokens":9}})",
      "[DONE]"};
  EXPECT_EQ(events, expected) << r.body;
  std::string wire;
  for (const auto& e : expected) wire += "data: " + e + "\n\n";
  EXPECT_EQ(r.body, wire);
  auto rec = f.records_when("chat.openai", 1);
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].detail, Json::parse(R"({"ok":true,"stream":true})"));
  EXPECT_TRUE(f.ctx->chat_active.lock()->empty());

  // No pieces at all: role, final, usage, [DONE].
  auto empty = fakes::FakeReply::with_text("");
  empty.usage_chunk = true;
  f.provider.set_default(empty);
  r = f.post({{"messages", {oai_user("hi")}}, {"stream", true}});
  events = oai_events(r.body);
  ASSERT_GE(events.size(), 1u) << r.body;
  EXPECT_NE(events.front().find(R"("delta":{"role":"assistant"})"), std::string::npos);
  EXPECT_EQ(events.back(), "[DONE]");
}

// Failures arrive as an error event after what was already sent, then [DONE]; status 200.
TEST(OpenAiStream, ErrorsMidStreamAndWithoutProvider) {
  OaiApiFixture f;
  auto broken = fakes::FakeReply::with_text("partial answer");
  broken.text_chunks = {"partial ", "answer"};
  broken.stream_error = "upstream exploded";
  f.provider.set_default(broken);
  auto r = f.post({{"messages", {oai_user("hi")}}, {"stream", true}});
  ASSERT_EQ(r.status, 200);
  auto events = oai_events(r.body);
  ASSERT_GE(events.size(), 4u) << r.body;
  EXPECT_NE(events[0].find(R"({"role":"assistant"})"), std::string::npos);
  EXPECT_NE(events[1].find(R"({"content":"partial "})"), std::string::npos);
  const Json err = Json::parse(events[events.size() - 2]);
  EXPECT_EQ(err.size(), 1u) << err.dump();
  EXPECT_EQ(err["error"]["type"], "server_error");
  EXPECT_NE(err["error"]["message"].get<std::string>().find("upstream exploded"), std::string::npos) << r.body;
  EXPECT_EQ(events.back(), "[DONE]");
  EXPECT_EQ(r.body.find(R"("finish_reason":"stop")"), std::string::npos);
  EXPECT_EQ(r.body.find(R"("usage")"), std::string::npos);
  EXPECT_EQ(f.records_when("chat.openai", 1).back().detail, Json::parse(R"({"ok":false,"stream":true})"));

  f.ctx->ai_config.lock()->providers.clear();
  r = f.post({{"messages", {oai_user("hi")}}, {"stream", true}});
  events = oai_events(r.body);
  ASSERT_EQ(events.size(), 3u) << r.body;
  EXPECT_EQ(events[1],
            R"({"error":{"message":"未配置任何 AI 提供方，请先在「AI 设置」中添加并启用一个","type":"server_error"}})");
  EXPECT_EQ(events[2], "[DONE]");
  EXPECT_TRUE(f.ctx->chat_active.lock()->empty());
}

// A silence longer than the keep-alive interval gets ":" comments; a steady stream none.
TEST(OpenAiStream, KeepAliveDuringSilence) {
  // An interval far above the gaps of a steady stream on a loaded machine, far below the stall.
  OaiApiFixture f(1s);
  auto slow = fakes::FakeReply::with_text("a b");
  slow.text_chunks = {"a", "b"};
  slow.stall = 5s;
  slow.stall_after = 2;
  f.provider.set_default(slow);
  auto r = f.post({{"messages", {oai_user("hi")}}, {"stream", true}});
  auto events = oai_events(r.body);
  std::vector<std::string> kinds;
  for (const auto& e : events) {
    if (e == ":") kinds.push_back(":");
    else if (e.find(R"("content":"a")") != std::string::npos) kinds.push_back("a");
    else if (e.find(R"("content":"b")") != std::string::npos) kinds.push_back("b");
  }
  // The stall between the pieces is filled with keep-alives (a loaded machine may add one
  // before the first piece too).
  auto a = std::find(kinds.begin(), kinds.end(), "a");
  auto b = std::find(kinds.begin(), kinds.end(), "b");
  ASSERT_TRUE(a != kinds.end() && b != kinds.end() && a < b) << r.body;
  EXPECT_GE(std::count(a, b, ":"), 1) << r.body;
  EXPECT_EQ(kinds.back(), "b") << r.body;

  auto steady = fakes::FakeReply::with_text("a b");
  steady.text_chunks = {"a", "b", "c", "d"};
  steady.chunk_delay = 10ms;
  f.provider.set_default(steady);
  r = f.post({{"messages", {oai_user("hi")}}, {"stream", true}});
  // None among the pieces; the wait for the first one is the model's (a sanitizer build on a
  // loaded machine may take longer than the interval to reach it).
  const auto first = r.body.find(R"("content":"a")");
  ASSERT_NE(first, std::string::npos) << r.body;
  EXPECT_EQ(r.body.find(":\n\n", first), std::string::npos) << r.body;
}

// The running slot is held for the whole stream; a client that leaves after the first chunk
// stops the provider's stream, and the slot comes back.
TEST(OpenAiStream, ClientLeavingStopsTheProviderAndFreesTheSlot) {
  OaiApiFixture f;
  f.ctx->config.lock()->max_active_per_ip = 1;
  auto slow = fakes::FakeReply::with_text("x");
  for (int i = 0; i < 100; ++i) slow.text_chunks.push_back("piece ");
  slow.chunk_delay = 100ms;
  f.provider.set_default(slow);

  testsupport::RawClient client;
  ASSERT_TRUE(client.connect(f.server->port()));
  const std::string body = Json{{"messages", {oai_user("hi")}}, {"stream", true}}.dump();
  ASSERT_TRUE(client.send("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer qav_oaikey\r\n"
                          "content-type: application/json\r\ncontent-length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body));
  const std::string got = client.read_until(R"("content":"piece ")", 10s);
  ASSERT_NE(got.find(R"("content":"piece ")"), std::string::npos) << got;
  EXPECT_EQ(f.post({{"messages", {oai_user("hi")}}}).status, 429);  // the stream holds the slot
  // ... across both chat routes.
  auto chat = testsupport::curl(f.server->base_url() + "/api/chat",
                                {"-X", "POST", "-H", "Authorization: Bearer qav_oaikey", "-H", "x-access-password: pw",
                                 "-H", "content-type: application/json", "--data-binary",
                                 R"({"message":"hi","session_id":"s"})"});
  EXPECT_EQ(chat.status, 429) << chat.body;

  client.close();
  for (int i = 0; i < 500 && (f.provider.abandoned_streams() == 0 || !f.ctx->chat_active.lock()->empty()); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.provider.abandoned_streams(), 1u);
  EXPECT_TRUE(f.ctx->chat_active.lock()->empty());
  auto rec = f.records_when("chat.openai", 1);
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].detail, Json::parse(R"({"ok":false,"stream":true})"));
  f.provider.set_default(fakes::FakeReply::with_text("ok"));
  EXPECT_EQ(f.post({{"messages", {oai_user("hi")}}}).status, 200);
}

// A client that hangs up while a one-shot reply is awaited stops the provider request.
TEST(OpenAiCompletions, ClientLeavingStopsTheOneShotRequest) {
  OaiApiFixture f;
  fakes::FakeServer slow;
  auto left = std::make_shared<std::atomic<bool>>(false);
  slow.on("POST", "/v1/chat/completions", [left](net::ServerRequest&) {
    return net::ServerResponse::chunked(
        [left](net::ChunkWriter& w) {
          for (int i = 0; i < 500; ++i) {
            if (!w.client_connected()) {
              left->store(true);
              return;
            }
            std::this_thread::sleep_for(20ms);
          }
          w.write("{}");
        },
        "application/json");
  });
  slow.start();
  f.ctx->ai_config.lock()->providers = {{"p1", "Slow", "openai", slow.base_url() + "/v1", "sk-test", "m1", true}};

  testsupport::RawClient client;
  ASSERT_TRUE(client.connect(f.server->port()));
  const std::string body = Json{{"messages", {oai_user("hi")}}}.dump();
  ASSERT_TRUE(client.send("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer qav_oaikey\r\n"
                          "content-type: application/json\r\ncontent-length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body));
  for (int i = 0; i < 3000 && slow.request_count() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(slow.request_count(), 1u);
  client.close();
  for (int i = 0; i < 3000 && !left->load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(left->load());
  auto rec = f.records_when("chat.openai", 1);
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].detail, Json::parse(R"({"ok":false,"stream":false})"));
  EXPECT_TRUE(f.ctx->chat_active.lock()->empty());
}

// Streamed text passes the output moderation as it arrives: the piece that completes a blocked
// phrase is withheld, the provider stops, and the stream ends normally.
TEST(OpenAiStream, OutputModerationWhileStreaming) {
  OaiApiFixture f;
  auto reply = fakes::FakeReply::with_text("x");
  reply.text_chunks = {"this is ", "about C S", " A M and", " more", " and more"};
  reply.chunk_delay = 20ms;
  f.provider.set_default(reply);
  auto r = f.post({{"messages", {oai_user("hi")}}, {"stream", true}});
  auto events = oai_events(r.body);
  ASSERT_EQ(events.size(), 7u) << r.body;
  EXPECT_NE(events[1].find(R"({"content":"this is "})"), std::string::npos);
  EXPECT_NE(events[2].find(R"({"content":"about C S"})"), std::string::npos);
  EXPECT_NE(events[3].find(R"({"content":"The response was withheld by moderation (content policy)."})"),
            std::string::npos);
  EXPECT_NE(events[4].find(R"("delta":{},"finish_reason":"stop")"), std::string::npos);
  EXPECT_NE(events[5].find(R"("choices":[])"), std::string::npos);
  EXPECT_EQ(events[6], "[DONE]");
  auto hit = f.records("chat.moderation_output");
  ASSERT_EQ(hit.size(), 1u);
  EXPECT_EQ(hit[0].detail, Json::parse(R"({"hit":"csam","len":25})"));
  EXPECT_EQ(f.records_when("chat.openai", 1).back().detail, Json::parse(R"({"ok":true,"stream":true})"));
  for (int i = 0; i < 3000 && f.provider.abandoned_streams() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.provider.abandoned_streams(), 1u);

  // Moderation off: streamed unchanged.
  f.ctx->config.lock()->moderation_enabled = false;
  r = f.post({{"messages", {oai_user("hi")}}, {"stream", true}});
  EXPECT_NE(r.body.find(R"({"content":" A M and"})"), std::string::npos) << r.body;
}

TEST(OpenAiStream, ModerationWatchAcrossPieces) {
  const std::vector<std::string> phrases = {"csam", "制毒教程", "a b c d e f"};
  struct Case {
    std::vector<std::string> pieces;
    size_t hit_at;  // index of the piece that completes a phrase; pieces.size() for none
    std::string phrase;
  };
  const std::vector<Case> cases = {
      {{"c", "s", "a", "m"}, 3, "csam"},
      {{"this C S", "\u200bＡ", "M!"}, 2, "csam"},
      {{"制毒", "教", "程"}, 2, "制毒教程"},
      {{"abc", "def", "csa"}, 1, "a b c d e f"},
      {{"cs", "xam", "sam"}, 3, ""},
  };
  for (const auto& c : cases) {
    security::ModerationWatch watch(phrases);
    size_t at = c.pieces.size();
    std::string phrase;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      if (auto hit = watch.add(c.pieces[i])) {
        at = i;
        phrase = *hit;
        break;
      }
    }
    EXPECT_EQ(at, c.hit_at) << c.pieces.front();
    EXPECT_EQ(phrase, c.phrase) << c.pieces.front();
  }
}

// The official `openai` npm client against the endpoint: models, completions with and without
// streaming (text, reasoning and an image piece), and its error classes.
TEST(OpenAiSdk, OfficialClientAgainstTheEndpoint) {
  const std::filesystem::path node_dir = std::filesystem::path(QAV_SOURCE_DIR) / "tests" / "node";
  ASSERT_TRUE(std::filesystem::exists(node_dir / "node_modules" / "openai"))
      << "the SDKs are not installed: run `npm ci` in " << node_dir.string();
  OaiApiFixture f;
  auto reply = fakes::FakeReply::with_text("Hello from QAV, ünïcödé ✓.");
  reply.reasoning = "Greeting back.";
  reply.media = {"data:image/png;base64,iVBORw0KGgo="};
  reply.usage = {.input_tokens = 11, .output_tokens = 7, .cached_tokens = 2, .cache_write_tokens = 0,
                 .reasoning_tokens = 0};
  f.provider.set_default(reply);
  f.ctx->config.lock()->chat_rpm_max = 8;
  auto r = testsupport::run_process(
      {"node", (node_dir / "oai_check.mjs").string(), f.server->base_url(), "qav_oaikey"}, {}, 120s,
      node_dir.string());
  std::cout << r.out;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
}
