// The fake model provider's scripting knobs, on the wire (curl and raw sockets).
#include <gtest/gtest.h>

#include <chrono>

#include "fakes/fake_provider.hpp"
#include "support/curl.hpp"
#include "support/socket_client.hpp"

using namespace std::chrono_literals;
using testsupport::curl;

namespace {

const std::string kOpenAiBody = R"({"model":"m1","messages":[{"role":"user","content":"Hi"}]})";
const std::string kOpenAiStream =
    R"({"model":"m1","stream":true,"stream_options":{"include_usage":true},"messages":[{"role":"user","content":"Hi"}]})";
const std::string kClaudeStream =
    R"({"model":"c1","max_tokens":64,"stream":true,"messages":[{"role":"user","content":"Hi"}]})";
const std::string kGeminiBody = R"({"contents":[{"role":"user","parts":[{"text":"Hi"}]}]})";

std::vector<std::string> openai_args(const std::string& body) {
  return {"-N", "-H", "authorization: Bearer k", "-H", "content-type: application/json", "--data-binary", body};
}
std::vector<std::string> claude_args(const std::string& body) {
  return {"-N", "-H", "x-api-key: k", "-H", "anthropic-version: 2023-06-01", "-H",
          "content-type: application/json", "--data-binary", body};
}
std::vector<std::string> gemini_args(const std::string& body) {
  return {"-N", "-H", "x-goog-api-key: k", "-H", "content-type: application/json", "--data-binary", body};
}

// Splits an SSE body into events (blank-line separated; "\r\n" and "\n" line ends).
struct Event {
  std::string name;
  std::string data;
};
std::vector<Event> parse_sse(std::string body) {
  std::string norm;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r') {
      norm.push_back('\n');
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
    } else {
      norm.push_back(body[i]);
    }
  }
  std::vector<Event> out;
  Event cur;
  bool any = false;
  size_t p = 0;
  while (p < norm.size()) {
    size_t e = norm.find('\n', p);
    if (e == std::string::npos) e = norm.size();
    std::string line = norm.substr(p, e - p);
    p = e + 1;
    if (line.empty()) {
      if (any) out.push_back(cur);
      cur = {};
      any = false;
    } else if (line.starts_with("event: ")) {
      cur.name = line.substr(7);
      any = true;
    } else if (line.starts_with("data: ")) {
      if (!cur.data.empty()) cur.data += "\n";
      cur.data += line.substr(6);
      any = true;
    }
  }
  return out;
}

std::vector<nlohmann::json> data_json(const std::vector<Event>& events) {
  std::vector<nlohmann::json> out;
  for (const auto& e : events) {
    if (e.data != "[DONE]") out.push_back(nlohmann::json::parse(e.data));
  }
  return out;
}

}  // namespace

TEST(FakeProvider, OpenAiStreamShape) {
  fakes::FakeProvider fake;
  fakes::FakeReply reply = fakes::FakeReply::with_text("One two three");
  reply.reasoning = "Let me think";
  reply.tool_calls.push_back({"call_x", "lookup", {{"q", "ab"}}, {"{\"q\"", ":\"a", "b\"}"}});
  fake.set_default(reply);
  fake.start();
  auto r = curl(fake.base_url() + "/v1/chat/completions", openai_args(kOpenAiStream));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers["content-type"], "text/event-stream");
  auto events = parse_sse(r.body);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().data, "[DONE]");
  auto chunks = data_json(events);
  const std::string id = chunks[0]["id"];
  std::string content, reasoning, args;
  for (const auto& c : chunks) {
    EXPECT_EQ(c["id"], id);
    EXPECT_EQ(c["object"], "chat.completion.chunk");
    EXPECT_EQ(c["model"], "m1");
    EXPECT_TRUE(c["created"].is_number_integer());
    if (c["choices"].empty()) continue;
    const auto& d = c["choices"][0]["delta"];
    content += d.value("content", "");
    reasoning += d.value("reasoning_content", "");
    if (d.contains("tool_calls")) args += d["tool_calls"][0]["function"].value("arguments", "");
  }
  EXPECT_EQ(chunks[0]["choices"][0]["delta"]["role"], "assistant");
  EXPECT_EQ(content, "One two three");
  EXPECT_EQ(reasoning, "Let me think");
  EXPECT_EQ(args, R"({"q":"ab"})");
  // The finish chunk, then the usage chunk with no choices.
  const auto& finish = chunks[chunks.size() - 2];
  EXPECT_EQ(finish["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_TRUE(finish["choices"][0]["delta"].empty());
  const auto& usage = chunks.back();
  EXPECT_TRUE(usage["choices"].empty());
  EXPECT_EQ(usage["usage"]["prompt_tokens"], 11);
  EXPECT_EQ(usage["usage"]["completion_tokens"], 7);
  EXPECT_EQ(usage["usage"]["total_tokens"], 18);

  // Without stream_options there is no usage chunk.
  auto plain = curl(fake.base_url() + "/v1/chat/completions",
                    openai_args(R"({"model":"m1","stream":true,"messages":[{"role":"user","content":"x"}]})"));
  auto plain_chunks = data_json(parse_sse(plain.body));
  EXPECT_FALSE(plain_chunks.back()["choices"].empty());
  EXPECT_FALSE(plain_chunks.back().contains("usage"));
}

TEST(FakeProvider, OpenAiPlainAndModels) {
  fakes::FakeProvider fake;
  fake.set_models({"a", "b"});
  fake.start();
  auto r = curl(fake.base_url() + "/v1/chat/completions", openai_args(kOpenAiBody));
  ASSERT_EQ(r.status, 200);
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["object"], "chat.completion");
  EXPECT_EQ(j["choices"][0]["message"]["content"], "Hello from the fake provider.");
  EXPECT_EQ(j["choices"][0]["finish_reason"], "stop");
  auto m = nlohmann::json::parse(curl(fake.base_url() + "/v1/models").body);
  EXPECT_EQ(m["object"], "list");
  EXPECT_EQ(m["data"][1]["id"], "b");
  auto g = nlohmann::json::parse(curl(fake.base_url() + "/v1beta/models").body);
  EXPECT_EQ(g["models"][0]["name"], "models/a");
}

TEST(FakeProvider, AnthropicEventSequence) {
  fakes::FakeProvider fake;
  fakes::FakeReply reply = fakes::FakeReply::with_tool("calc", {{"x", 1}}, "Sure.");
  reply.reasoning = "Hmm";
  fake.set_default(reply);
  fake.start();
  auto r = curl(fake.base_url() + "/v1/messages", claude_args(kClaudeStream));
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> names;
  for (const auto& e : parse_sse(r.body)) {
    names.push_back(e.name);
    EXPECT_EQ(nlohmann::json::parse(e.data)["type"], e.name);
  }
  std::vector<std::string> expected = {
      "message_start", "ping",
      "content_block_start", "content_block_delta", "content_block_delta", "content_block_stop",  // thinking + signature
      "content_block_start", "content_block_delta", "content_block_stop",                         // text
      "content_block_start", "content_block_delta", "content_block_delta", "content_block_delta",
      "content_block_stop",  // tool_use with three input_json_delta pieces
      "message_delta", "message_stop"};
  EXPECT_EQ(names, expected);
  auto events = parse_sse(r.body);
  auto delta = nlohmann::json::parse(events[events.size() - 2].data);
  EXPECT_EQ(delta["delta"]["stop_reason"], "tool_use");
  EXPECT_EQ(delta["usage"]["output_tokens"], 7);
}

TEST(FakeProvider, GeminiPathsAndStreams) {
  fakes::FakeProvider fake;
  fake.set_default(fakes::FakeReply::with_text("a b"));
  fake.start();
  const std::string base = fake.base_url() + "/v1beta/models/gemini-x";
  auto plain = curl(base + ":generateContent", gemini_args(kGeminiBody));
  ASSERT_EQ(plain.status, 200) << plain.body;
  auto j = nlohmann::json::parse(plain.body);
  EXPECT_EQ(j["candidates"][0]["content"]["parts"][0]["text"], "a b");
  EXPECT_EQ(j["candidates"][0]["finishReason"], "STOP");
  EXPECT_EQ(j["modelVersion"], "gemini-x");
  EXPECT_EQ(j["usageMetadata"]["totalTokenCount"], 18);

  auto sse = curl(base + ":streamGenerateContent?alt=sse", gemini_args(kGeminiBody));
  ASSERT_EQ(sse.status, 200);
  EXPECT_NE(sse.body.find("\r\n\r\n"), std::string::npos);
  auto chunks = data_json(parse_sse(sse.body));
  ASSERT_EQ(chunks.size(), 3u);  // "a", " b", then the final chunk
  EXPECT_EQ(chunks[1]["candidates"][0]["content"]["parts"][0]["text"], " b");
  EXPECT_EQ(chunks[2]["candidates"][0]["finishReason"], "STOP");

  auto array = curl(base + ":streamGenerateContent", gemini_args(kGeminiBody));
  EXPECT_EQ(nlohmann::json::parse(array.body).size(), 3u);

  auto unknown = curl(base + ":embedContent", gemini_args(kGeminiBody));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(nlohmann::json::parse(unknown.body)["error"]["status"], "NOT_FOUND");
  EXPECT_EQ(fake.requests_to("/v1beta/models/gemini-x:streamGenerateContent").size(), 2u);
}

TEST(FakeProvider, ErrorsAndAuth) {
  fakes::FakeProvider fake;
  fake.push(fakes::FakeReply::error(500));
  fake.push(fakes::FakeReply::error(400, R"({"error":{"message":"custom"}})"));
  fake.start();
  auto e1 = curl(fake.base_url() + "/v1/chat/completions", openai_args(kOpenAiBody));
  EXPECT_EQ(e1.status, 500);
  EXPECT_EQ(nlohmann::json::parse(e1.body)["error"]["type"], "server_error");
  auto e2 = curl(fake.base_url() + "/v1/chat/completions", openai_args(kOpenAiBody));
  EXPECT_EQ(e2.status, 400);
  EXPECT_EQ(e2.body, R"({"error":{"message":"custom"}})");
  // The queue is empty again: the default answer.
  EXPECT_EQ(curl(fake.base_url() + "/v1/chat/completions", openai_args(kOpenAiBody)).status, 200);

  auto no_key = curl(fake.base_url() + "/v1/chat/completions",
                     {"-H", "content-type: application/json", "--data-binary", kOpenAiBody});
  EXPECT_EQ(no_key.status, 401);
  auto claude_no_version = curl(fake.base_url() + "/v1/messages",
                                {"-H", "x-api-key: k", "--data-binary", kClaudeStream});
  EXPECT_EQ(claude_no_version.status, 400);
  EXPECT_EQ(nlohmann::json::parse(claude_no_version.body)["error"]["type"], "invalid_request_error");
  auto bad = curl(fake.base_url() + "/v1/chat/completions", openai_args(R"({"model":"m"})"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(nlohmann::json::parse(bad.body)["error"]["param"], "messages");

  fake.set_require_auth(false);
  EXPECT_EQ(curl(fake.base_url() + "/v1/chat/completions",
                 {"-H", "content-type: application/json", "--data-binary", kOpenAiBody})
                .status,
            200);
}

TEST(FakeProvider, CutOffStreamsLackTheirCompletionMarker) {
  fakes::FakeProvider fake;
  fakes::FakeReply cut = fakes::FakeReply::with_text("x y");
  cut.cut_off = true;
  fake.set_default(cut);
  fake.start();
  auto o = curl(fake.base_url() + "/v1/chat/completions", openai_args(kOpenAiStream));
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.body.find("[DONE]"), std::string::npos);
  EXPECT_EQ(o.body.find("finish_reason\":\"stop"), std::string::npos);
  EXPECT_NE(o.body.find("\" y\""), std::string::npos);

  auto a = curl(fake.base_url() + "/v1/messages", claude_args(kClaudeStream));
  EXPECT_EQ(a.body.find("message_stop"), std::string::npos);
  EXPECT_EQ(a.body.find("message_delta"), std::string::npos);
  EXPECT_NE(a.body.find("content_block_stop"), std::string::npos);

  auto g = curl(fake.base_url() + "/v1beta/models/g:streamGenerateContent?alt=sse", gemini_args(kGeminiBody));
  EXPECT_EQ(g.body.find("finishReason"), std::string::npos);

  // Dropping the connection as well: curl reports a partial transfer.
  cut.abort_connection = true;
  fake.push(cut);
  auto dropped = curl(fake.base_url() + "/v1/chat/completions", openai_args(kOpenAiStream));
  EXPECT_EQ(dropped.exit_code, 18) << dropped.err;
}

TEST(FakeProvider, StreamErrorEventEndsTheStream) {
  fakes::FakeProvider fake;
  fakes::FakeReply r = fakes::FakeReply::with_text("partial answer");
  r.stream_error = "upstream overloaded";
  fake.set_default(r);
  fake.start();
  auto o = parse_sse(curl(fake.base_url() + "/v1/chat/completions", openai_args(kOpenAiStream)).body);
  EXPECT_EQ(nlohmann::json::parse(o.back().data)["error"]["message"], "upstream overloaded");
  auto a = parse_sse(curl(fake.base_url() + "/v1/messages", claude_args(kClaudeStream)).body);
  EXPECT_EQ(a.back().name, "error");
  EXPECT_EQ(nlohmann::json::parse(a.back().data)["error"]["type"], "overloaded_error");
}

TEST(FakeProvider, SlowStreamPausesBetweenEvents) {
  fakes::FakeProvider fake;
  fakes::FakeReply r = fakes::FakeReply::with_text("a b c");
  r.chunk_delay = 60ms;
  fake.set_default(r);
  fake.start();
  auto t0 = std::chrono::steady_clock::now();
  auto res = curl(fake.base_url() + "/v1/chat/completions", openai_args(kOpenAiStream));
  auto took = std::chrono::steady_clock::now() - t0;
  // role, 3 text chunks, finish, usage, [DONE]: six pauses.
  EXPECT_GE(took, 360ms);
  EXPECT_NE(res.body.find("[DONE]"), std::string::npos);
}

TEST(FakeProvider, SplitBytesCutsTheWireIntoSmallChunks) {
  fakes::FakeProvider fake;
  fakes::FakeReply r = fakes::FakeReply::with_text("héllo wörld");
  r.split_bytes = 3;
  fake.set_default(r);
  fake.start();
  testsupport::RawClient c;
  ASSERT_TRUE(c.connect(fake.port()));
  ASSERT_TRUE(c.send("POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\n"
                     "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(kOpenAiStream.size()) + "\r\n\r\n" + kOpenAiStream));
  std::string raw = c.read_to_eof(10s);
  size_t p = raw.find("\r\n\r\n");
  ASSERT_NE(p, std::string::npos);
  p += 4;
  std::string body;
  size_t chunks = 0;
  for (;;) {
    size_t e = raw.find("\r\n", p);
    ASSERT_NE(e, std::string::npos);
    size_t len = std::stoul(raw.substr(p, e - p), nullptr, 16);
    if (len == 0) break;
    EXPECT_LE(len, 3u);
    body += raw.substr(e + 2, len);
    p = e + 2 + len + 2;
    ++chunks;
  }
  EXPECT_GT(chunks, 100u);
  std::string content;
  for (const auto& c2 : data_json(parse_sse(body))) {
    if (!c2["choices"].empty()) content += c2["choices"][0]["delta"].value("content", "");
  }
  EXPECT_EQ(content, "héllo wörld");
}

TEST(FakeProvider, RecordsRequests) {
  fakes::FakeProvider fake;
  fake.start();
  curl(fake.base_url() + "/v1/chat/completions", {"-H", "authorization: Bearer sk-1", "-H", "x-extra: 1",
                                                  "-H", "content-type: application/json", "--data-binary", kOpenAiBody});
  auto last = fake.last_request();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->method, "POST");
  EXPECT_EQ(last->path, "/v1/chat/completions");
  EXPECT_EQ(last->header("Authorization"), "Bearer sk-1");
  EXPECT_EQ(last->header("x-extra"), "1");
  EXPECT_EQ(last->json()["messages"][0]["content"], "Hi");
  EXPECT_EQ(last->peer.ip, "127.0.0.1");
  fake.clear_requests();
  EXPECT_EQ(fake.requests().size(), 0u);
}

TEST(FakeServer, RecordsAndServes) {
  fakes::FakeServer server;
  server.on("GET", "/items/{id}", [](net::ServerRequest& r) { return net::ServerResponse::text(std::string(r.param("id"))); });
  server.start();
  EXPECT_TRUE(server.base_url().starts_with("http://127.0.0.1:"));
  EXPECT_EQ(curl(server.base_url() + "/items/7?x=1").body, "7");
  EXPECT_EQ(curl(server.base_url() + "/nope").status, 404);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/items/7?x=1");
  EXPECT_EQ(reqs[0].query.at("x"), "1");
  EXPECT_EQ(reqs[1].path, "/nope");
  EXPECT_EQ(server.request_count(), 2u);
}
