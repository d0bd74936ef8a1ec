// Streaming chat in the text tool protocol: the three family streams on the wire, and the
// driver's provider choice, fallback and stop.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "ai/chat_stream.hpp"
#include "ai/params.hpp"
#include "ai/settings_store.hpp"
#include "fakes/fake_provider.hpp"
#include "fakes/raw_server.hpp"
#include "state/ctx.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using ai::TokenKind;
using nlohmann::json;

namespace {

const std::string kNotice = "\n\n（回复因达到最大输出长度被截断，可回复“继续”）";
const std::string kImage = "data:image/png;base64,iVBORw0KGgo=";
const std::string kVideo = "data:video/mp4;base64,AAAAIGZ0eXA=";

// Pieces as one line: "T:text|R:reasoning|I:image|V:video".
std::string show(const std::vector<ai::Piece>& pieces, bool skip_empty_text = false) {
  std::string out;
  for (const auto& [kind, text] : pieces) {
    if (skip_empty_text && kind == TokenKind::Text && text.empty()) continue;
    if (!out.empty()) out += "|";
    out += "TRIV"[static_cast<int>(kind)];
    out += ":" + text;
  }
  return out;
}

std::string show(const Result<ai::Answer>& r) { return r ? r->text : "ERR:" + r.error(); }

// Records every piece; answers false on piece number `stop_at` (counted from 1), if set.
struct Recorder {
  std::vector<ai::Piece> pieces;
  int stop_at = 0;
  ai::StreamCallback callback() {
    return [this](TokenKind kind, std::string_view text) {
      pieces.emplace_back(kind, std::string(text));
      return stop_at == 0 || static_cast<int>(pieces.size()) < stop_at;
    };
  }
};

std::string sse(const std::vector<std::string>& payloads) {
  std::string body;
  for (const auto& p : payloads) body += "data: " + p + "\n\n";
  return body;
}

ai::Provider provider(const std::string& protocol, const std::string& base, std::string model = "m1") {
  return {"p1", "Fake", protocol, base, "sk-test", std::move(model), true};
}

// One family stream, without the driver's fallback.
Result<ai::Answer> run_stream(const std::string& protocol, const std::string& base, Recorder& r,
                              std::stop_token stop = {}) {
  auto client = ai::http_client_for(base, 30);
  if (!client) return fail(client.error());
  auto p = provider(protocol, base);
  ai::AiConfig cfg;
  std::vector<ai::ChatMessage> msgs = {ai::ChatMessage::user("hi")};
  return ai::text_round(*client, {.protocol = ai::protocol_of(p), .provider = p, .cfg = cfg, .msgs = msgs,
                                  .stream = true, .stop = stop, .on_piece = r.callback()});
}

struct ChatStream : testing::Test {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  fakes::FakeProvider fake;
  Recorder rec;

  void SetUp() override { fake.start(); }

  std::string base_for(const std::string& protocol) {
    return fake.base_url() + (protocol == "claude" || protocol == "gemini" ? "" : "/v1") + "//";
  }
  void use(const std::string& protocol) {
    ctx->ai_config.lock()->providers = {provider(protocol, base_for(protocol))};
  }
  Result<ai::Answer> ask(std::vector<std::string> images = {}, std::stop_token stop = {}) {
    return ai::chat_stream_with_images(*ctx, {ai::ChatMessage::system("sys"), ai::ChatMessage::user("hi")}, images,
                                       rec.callback(), stop);
  }
};

// Answers every streamed request of the three families with the body set last.
struct Canned {
  fakes::FakeServer srv;
  std::mutex mu;
  std::string body;
  Canned() {
    auto reply = [this](net::ServerRequest&) {
      std::lock_guard lock(mu);
      return net::ServerResponse::text(body);
    };
    srv.on("POST", "/v1/chat/completions", reply);
    srv.on("POST", "/v1/messages", reply);
    srv.on("POST", "/v1beta/models/{model}", reply);
    srv.start();
  }
  void set(std::string b) {
    std::lock_guard lock(mu);
    body = std::move(b);
  }
  std::string base(const std::string& protocol) { return srv.base_url() + (protocol == "openai" ? "/v1" : ""); }
};

}  // namespace

// --- the three families against the fake provider ----------------------------------------------

TEST_F(ChatStream, EachFamilyStreamsPiecesInOrderWithUsageAlsoWhenSplit) {
  for (std::string proto : {"openai", "claude", "gemini"}) {
    SCOPED_TRACE(proto);
    use(proto);
    fakes::FakeReply reply = fakes::FakeReply::with_text("Hello there, wörld ✓");
    reply.reasoning = "think hard";
    reply.media = {kImage, kVideo};
    reply.usage.cached_tokens = 3;
    std::string want = "R:think|R: hard|T:Hello|T: there,|T: wörld|T: ✓";
    if (proto != "claude") want += "|I:" + kImage + "|V:" + kVideo;  // that API generates no media

    std::string first;
    // Whole events, three bytes of each event at a time, and random cuts across events.
    for (auto [split, seed] : {std::pair<size_t, uint32_t>{0, 0}, {3, 0}, {7, 42}}) {
      SCOPED_TRACE(fmt::format("split {} seed {}", split, seed));
      reply.split_bytes = split;
      reply.split_seed = seed;
      reply.split_delay = 0ms;
      fake.set_default(reply);
      rec = {};
      auto r = ask();
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->text, "Hello there, wörld ✓");
      EXPECT_EQ(show(rec.pieces, true), want);
      EXPECT_EQ(r->usage.prompt_tokens, 11u);
      EXPECT_EQ(r->usage.completion_tokens, 7u);
      EXPECT_EQ(r->usage.cache_read_tokens, 3u);
      EXPECT_TRUE(r->usage.cache_known);
      std::string all = show(rec.pieces) + "#" + r->text;
      if (split == 0) first = all;
      else EXPECT_EQ(all, first);  // split chunks give exactly the same pieces and answer
    }
    EXPECT_EQ(fake.requests().size(), 3u);  // streamed every time, no fallback
    fake.clear_requests();
  }
}

TEST_F(ChatStream, EachFamilySendsItsStreamedRequest) {
  fake.set_default(fakes::FakeReply::with_text("pong"));
  ctx->ai_config.lock()->max_output_tokens = 4000;
  for (std::string proto : {"openai", "claude", "gemini"}) {
    SCOPED_TRACE(proto);
    use(proto);
    fake.clear_requests();
    auto r = ask({kImage});
    ASSERT_TRUE(r) << r.error();
    auto req = fake.last_request();
    ASSERT_TRUE(req);
    json body = req->json();
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    if (proto == "openai") {
      EXPECT_EQ(req->path, "/v1/chat/completions");
      EXPECT_EQ(req->header("authorization"), "Bearer sk-test");
      EXPECT_EQ(keys, (std::vector<std::string>{"messages", "model", "stream", "stream_options"}));
      EXPECT_EQ(body["stream_options"], json({{"include_usage", true}}));
      EXPECT_EQ(body["messages"][1]["content"][1]["image_url"]["url"], kImage);
    } else if (proto == "claude") {
      EXPECT_EQ(req->path, "/v1/messages");
      EXPECT_EQ(req->header("x-api-key"), "sk-test");
      EXPECT_EQ(req->header("anthropic-version"), "2023-06-01");
      EXPECT_EQ(keys, (std::vector<std::string>{"max_tokens", "messages", "model", "stream", "system"}));
      EXPECT_EQ(body["max_tokens"], 4000);
      EXPECT_EQ(body["system"][0]["text"], "sys");
      EXPECT_EQ(body["messages"][0]["content"][1]["type"], "image");
    } else {
      EXPECT_EQ(req->path, "/v1beta/models/m1:streamGenerateContent");
      EXPECT_EQ(req->query.at("alt"), "sse");
      EXPECT_EQ(req->header("x-goog-api-key"), "sk-test");
      EXPECT_EQ(keys, (std::vector<std::string>{"contents", "systemInstruction"}));
      EXPECT_EQ(body["systemInstruction"]["parts"], json::array({{{"text", "sys"}}}));
      EXPECT_EQ(body["contents"][0]["parts"][1]["inlineData"]["mimeType"], "image/png");
    }
    EXPECT_TRUE(req->header("content-type").starts_with("application/json"));
  }
}

TEST_F(ChatStream, NativeToolCallsBecomeOneTextLine) {
  auto reply = fakes::FakeReply::with_tool("shell", {{"cmd", "ls -l"}, {"n", 2}}, "let me look");
  reply.tool_calls.push_back({"", "read", {{"path", "a.txt"}}, {}});
  fake.set_default(reply);
  for (std::string proto : {"openai", "claude", "gemini"}) {
    use(proto);
    auto r = ask();
    ASSERT_TRUE(r) << proto << ": " << r.error();
    EXPECT_EQ(r->text, R"(let me look
[{"params":{"cmd":"ls -l","n":2},"tool":"shell"},{"params":{"path":"a.txt"},"tool":"read"}])")
        << proto;
  }
}

TEST_F(ChatStream, CutOffStreamsAreTransientAndTruncatedAnswersGetTheNotice) {
  const std::pair<std::string, std::string> limits[] = {{"openai", "length"}, {"claude", "max_tokens"},
                                                        {"gemini", "MAX_TOKENS"}};
  for (const auto& [proto, limit] : limits) {
    SCOPED_TRACE(proto);
    auto cut = fakes::FakeReply::with_text("half an answer");
    cut.cut_off = true;
    fake.set_default(cut);
    Recorder r1;
    auto r = run_stream(proto, base_for(proto), r1);
    EXPECT_EQ(show(r), "ERR:" + std::string(ai::kMissingMarker));
    EXPECT_TRUE(ai::is_transient_net_error(r.error()));
    EXPECT_EQ(show(r1.pieces, true), "T:half|T: an|T: answer");

    auto full = fakes::FakeReply::with_text("cut at the limit");
    full.finish_reason = limit;
    fake.set_default(full);
    Recorder r2;
    EXPECT_EQ(show(run_stream(proto, base_for(proto), r2)), "cut at the limit" + kNotice);
  }
}

// --- wire details, one family stream at a time --------------------------------------------------

TEST(ChatStreamWire, EventsOfEachFamily) {
  struct Case {
    std::string name, proto;
    std::vector<std::string> payloads;
    std::string pieces, result;
    int stop_at = 0;
  };
  const std::string missing = "ERR:" + std::string(ai::kMissingMarker);
  const Case cases[] = {
      // OpenAI-compatible
      {"openai text, nothing read after [DONE]", "openai",
       {R"({"choices":[{"delta":{"role":"assistant","content":""}}]})", "not json",
        R"({"choices":[{"delta":{"content":"Hel"}}]})", R"({"choices":[{"delta":{"content":"lo"},"finish_reason":"stop"}]})",
        "[DONE]", R"({"choices":[{"delta":{"content":"late"}}]})"},
       "T:|T:Hel|T:lo", "Hello"},
      {"openai reasoning", "openai",
       {R"({"choices":[{"delta":{"content":null,"reasoning_content":"hmm"}}]})",
        R"({"choices":[{"delta":{"reasoning_content":null,"reasoning":"no"}}]})",
        R"({"choices":[{"delta":{"reasoning":"yes"}}]})", R"({"choices":[{"delta":{"content":"ok"}}]})", "[DONE]"},
       "R:hmm|R:yes|T:ok", "ok"},
      {"openai content parts", "openai",
       {R"({"choices":[{"delta":{"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}}]})", "[DONE]"},
       "T:ab", "ab"},
      {"openai first choice only", "openai",
       {R"({"choices":[{"index":1,"delta":{"content":"first"}},{"index":0,"delta":{"content":"second"}}]})", "[DONE]"},
       "T:first", "first"},
      {"openai tool calls", "openai",
       {R"({"choices":[{"delta":{"content":"look"}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"c1","function":{"name":"second","arguments":"{\"b\":"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"first","arguments":" "}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"2}"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"bad","arguments":"{\"x\":"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":7,"function":{"arguments":"{}"}}]}}]})",
        R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})", "[DONE]"},
       "T:look",
       "look\n" R"([{"params":{"b":2},"tool":"second"},{"params":{},"tool":"first"},{"params":{"__invalid_arguments":"{\"x\":"},"tool":"bad"}])"},
      {"openai finish reason kept over a later null", "openai",
       {R"({"choices":[{"delta":{"content":"cut"},"finish_reason":"length"}]})",
        R"({"choices":[{"delta":{},"finish_reason":null}]})", "[DONE]"},
       "T:cut", "cut" + kNotice},
      {"openai error object after text", "openai",
       {R"({"choices":[{"delta":{"content":"par"}}]})", R"({"error":{"message":"boom","type":"server_error"}})",
        R"({"choices":[{"delta":{"content":"never"}}]})"},
       "T:par", "ERR:上游返回错误: boom"},
      {"openai error object with an empty message", "openai",
       {R"({"choices":[{"delta":{"content":"par"}}]})", R"({"error":{"message":"","code":1}})"},
       "T:par", R"(ERR:上游返回错误: {"code":1,"message":""})"},
      {"openai error object without a message", "openai", {R"({"error":{"code":500}})"}, "",
       R"(ERR:上游返回错误: {"code":500})"},
      {"openai error member that is a string", "openai",
       {R"({"error":"just text"})", R"({"choices":[{"delta":{"content":"fine"}}]})", "[DONE]"}, "T:fine", "fine"},
      {"openai media", "openai",
       {R"({"choices":[{"delta":{"content":"data:image/png;base64,AAAA"}}]})",
        R"({"choices":[{"delta":{"images":[{"type":"image_url","image_url":{"url":"data:video/mp4;base64,BBBB"}}]}}]})",
        "[DONE]"},
       "I:data:image/png;base64,AAAA|T:data:image/png;base64,AAAA|V:data:video/mp4;base64,BBBB",
       "data:image/png;base64,AAAA"},
      {"openai cut off", "openai", {R"({"choices":[{"delta":{"content":"half"}}]})"}, "T:half", missing},
      {"openai nothing", "openai", {R"({"choices":[{"delta":{"content":null}}]})", "[DONE]"}, "", "ERR:流式无内容"},
      {"openai stop", "openai",
       {R"({"choices":[{"delta":{"content":"a"}}]})", R"({"choices":[{"delta":{"content":"b"}}]})", "[DONE]"}, "T:a",
       "ERR:__QAV_STREAM_STOP__", 1},
      // Anthropic-style
      {"claude text, nothing read after message_stop", "claude",
       {R"({"type":"message_start","message":{"usage":{"input_tokens":3}}})",
        R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":""}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})",
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":2}})",
        R"({"type":"message_stop"})", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"late"}})"},
       "T:Hel|T:|T:lo", "Hello"},
      {"claude thinking", "claude",
       {R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hmm"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":""}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sig"}})",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"ok"}})", R"({"type":"message_stop"})"},
       "R:hmm|T:ok", "ok"},
      {"claude tool calls", "claude",
       {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"look"}})",
        R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1","name":"shell","input":{"no":1}}})",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"cmd\":"}})",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"\"ls\"}"}})",
        R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","name":""}})",
        R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{}"}})",
        R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","name":"broken"}})",
        R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"{\"x\":"}})",
        R"({"type":"content_block_delta","index":9,"delta":{"type":"input_json_delta","partial_json":"{}"}})",
        R"({"type":"content_block_start","index":4,"content_block":{"type":"tool_use","name":"noargs"}})",
        R"({"type":"message_stop"})"},
       "T:look",
       "look\n" R"([{"params":{"cmd":"ls"},"tool":"shell"},{"params":{"__invalid_arguments":"{\"x\":"},"tool":"broken"},{"params":{},"tool":"noargs"}])"},
      {"claude cut at the output limit", "claude",
       {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"cut"}})",
        R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"},"usage":{"output_tokens":9}})",
        R"({"type":"message_stop"})"},
       "T:cut", "cut" + kNotice},
      {"claude error event, then the end", "claude",
       {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"par"}})",
        R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"},
       "T:par", missing},
      {"claude nothing", "claude", {R"({"type":"ping"})", R"({"type":"message_stop"})"}, "", "ERR:流式无内容"},
      {"claude stop", "claude",
       {R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"a"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"b"}})"},
       "R:a", "ERR:__QAV_STREAM_STOP__", 1},
      // Gemini-style
      {"gemini text", "gemini",
       {R"({"candidates":[{"content":{"parts":[{"text":"Hel"}],"role":"model"}}]})",
        R"({"candidates":[{"content":{"parts":[{"text":"lo"},{"text":""}]},"finishReason":"STOP"},{"content":{"parts":[{"text":"x"}]}}]})"},
       "T:Hel|T:lo", "Hello"},
      {"gemini thoughts", "gemini",
       {R"({"candidates":[{"content":{"parts":[{"text":"hmm","thought":true},{"text":"ok","thought":"true"}]},"finishReason":"STOP"}]})"},
       "R:hmm|T:ok", "ok"},
      {"gemini media", "gemini",
       {R"({"candidates":[{"content":{"parts":[{"inlineData":{"mimeType":"video/mp4","data":"AA"}},{"inline_data":{"mime_type":"image/jpeg","data":"BB"}},{"inlineData":{"data":"CC"}},{"inlineData":{"mimeType":"","data":"DD"}},{"inlineData":{"mimeType":"Video/mp4","data":"EE"}},{"inlineData":{"mimeType":"video","data":"FF"}},{"inlineData":{"mimeType":"image/png"},"text":"as text"}]},"finishReason":"STOP"}]})"},
       "V:data:video/mp4;base64,AA|I:data:image/jpeg;base64,BB|I:data:image/png;base64,CC|I:data:;base64,DD|"
       "I:data:Video/mp4;base64,EE|I:data:video;base64,FF|T:as text",
       "as text"},
      {"gemini function calls", "gemini",
       {R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"a"}},{"functionCall":{"name":"b","args":null}}]}}]})",
        R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"","args":{}},"text":"ignored"},{"functionCall":{"name":"c","args":{"k":1}}}]},"finishReason":"STOP"}]})"},
       "", R"([{"params":{},"tool":"a"},{"params":null,"tool":"b"},{"params":{"k":1},"tool":"c"}])"},
      {"gemini only an image", "gemini",
       {R"({"candidates":[{"content":{"parts":[{"inlineData":{"mimeType":"image/png","data":"AA"}}]},"finishReason":"STOP"}]})"},
       "I:data:image/png;base64,AA", "ERR:流式无内容"},
      {"gemini without a finish reason", "gemini", {R"({"candidates":[{"content":{"parts":[{"text":"half"}]}}]})"},
       "T:half", missing},
      {"gemini cut at the output limit", "gemini",
       {R"({"candidates":[{"content":{"parts":[{"text":"cut"}]},"finishReason":"MAX_TOKENS"}]})"}, "T:cut",
       "cut" + kNotice},
      {"gemini answer of another shape", "gemini", {R"({"text":"  raw  "})", R"({"candidates":[{"finishReason":"STOP"}]})"},
       "T:  raw  ", "  raw  "},
      {"gemini error payload", "gemini", {R"({"error":{"code":500,"message":"boom","status":"INTERNAL"}})"}, "",
       "ERR:流式无内容"},
      {"gemini stop inside one payload", "gemini",
       {R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":"b"}]},"finishReason":"STOP"}]})"}, "T:a",
       "ERR:__QAV_STREAM_STOP__", 1},
  };
  Canned canned;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    canned.set(sse(c.payloads));
    Recorder rec;
    rec.stop_at = c.stop_at;
    auto r = run_stream(c.proto, canned.base(c.proto), rec);
    EXPECT_EQ(show(rec.pieces), c.pieces);
    EXPECT_EQ(show(r), c.result);
  }
}

TEST(ChatStreamWire, UsageOfEachFamily) {
  struct Case {
    std::string proto;
    std::vector<std::string> payloads;
    ai::TokenUsage want;
  };
  const Case cases[] = {
      {"openai",
       {R"({"choices":[{"delta":{"content":"a"}}],"usage":{"prompt_tokens":9,"completion_tokens":9}})",
        R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2,"prompt_cache_hit_tokens":4}})", "[DONE]"},
       {5, 4, 0, 2, true}},
      {"openai",
       {R"({"choices":[{"delta":{"content":"a"}}],"usage":{"prompt_tokens":9,"completion_tokens":9}})",
        R"({"choices":[],"usage":null})", "[DONE]"},
       {}},
      {"claude",
       {R"({"type":"message_start","message":{"usage":{"input_tokens":50,"cache_read_input_tokens":7}}})",
        R"({"type":"message_start","message":{"usage":{"input_tokens":5,"cache_read_input_tokens":null,"output_tokens":1}}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})",
        R"({"type":"message_delta","usage":{"output_tokens":3}})", R"({"type":"message_delta","usage":{"output_tokens":8}})",
        R"({"type":"message_delta","usage":{"output_tokens":"9"}})", R"({"type":"message_stop"})"},
       {5, 0, 0, 8, true}},
      {"claude",
       {R"({"type":"message_start","message":{"usage":{"input_tokens":5,"cache_creation_input_tokens":6}}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})", R"({"type":"message_stop"})"},
       {5, 0, 6, 0, true}},
      {"gemini",
       {R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}],"usageMetadata":{"promptTokenCount":9,"candidatesTokenCount":9,"cachedContentTokenCount":9}})",
        R"({"candidates":[{"content":{"parts":[]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":4,"totalTokenCount":6}})"},
       {4, 0, 0, 6, false}},
  };
  Canned canned;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payloads.front());
    canned.set(sse(c.payloads));
    Recorder rec;
    auto r = run_stream(c.proto, canned.base(c.proto), rec);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->usage.prompt_tokens, c.want.prompt_tokens);
    EXPECT_EQ(r->usage.cache_read_tokens, c.want.cache_read_tokens);
    EXPECT_EQ(r->usage.cache_write_tokens, c.want.cache_write_tokens);
    EXPECT_EQ(r->usage.completion_tokens, c.want.completion_tokens);
    EXPECT_EQ(r->usage.cache_known, c.want.cache_known);
  }
}

// --- the driver ----------------------------------------------------------------------------------

TEST_F(ChatStream, ProviderChoice) {
  EXPECT_EQ(show(ask()), "ERR:未配置任何 AI 提供方，请先在「AI 设置」中添加并启用一个");
  ctx->ai_config.lock()->providers = {{"a", "无钥匙", "openai", base_for("openai"), "", "m1", false},
                                      {"b", "有钥匙", "openai", base_for("openai"), "k", "m2", false}};
  EXPECT_EQ(show(ask()), "ERR:提供方「无钥匙」未填写 API Key");
  EXPECT_TRUE(fake.requests().empty());

  fake.set_default(fakes::FakeReply::with_text("pong"));
  fake.set_require_auth(false);
  ctx->ai_config.lock()->providers = {{"a", "A", "openai", base_for("openai"), "k", "m1", false},
                                      {"b", "B", "Claude", base_for("openai"), "   ", "m2", true},
                                      {"c", "C", "claude", base_for("claude"), "k", "m3", true}};
  ASSERT_EQ(show(ask()), "pong");
  auto req = fake.last_request();
  EXPECT_EQ(req->path, "/v1/chat/completions");  // "Claude" is not "claude"
  EXPECT_TRUE(req->header("authorization").starts_with("Bearer"));  // a blank key is still a key
  EXPECT_EQ(req->json()["model"], "m2");
}

TEST_F(ChatStream, FallsBackToOneRequestWithoutStreamingOnlyBeforeAnyText) {
  struct Case {
    std::string name, proto;
    fakes::FakeReply first;
    std::string result;
    size_t requests;
  };
  auto reasoning_only = fakes::FakeReply::with_text("");
  reasoning_only.reasoning = "thinking only";
  auto cut_after_text = fakes::FakeReply::with_text("streamed part");
  cut_after_text.cut_off = true;
  auto error_after_text = fakes::FakeReply::with_text("streamed part");
  error_after_text.stream_error = "boom";
  const Case cases[] = {
      {"server error", "openai", fakes::FakeReply::error(500), "whole answer", 2},
      {"not found", "claude", fakes::FakeReply::error(404), "whole answer", 2},
      {"unavailable", "gemini", fakes::FakeReply::error(503), "whole answer", 2},
      {"no text, only reasoning", "openai", reasoning_only, "whole answer", 2},
      {"unauthorized", "openai", fakes::FakeReply::error(401), "ERR:HTTP 401 Unauthorized: ", 1},
      {"forbidden", "gemini", fakes::FakeReply::error(403), "ERR:HTTP 403 Forbidden: ", 1},
      {"rate limited", "claude", fakes::FakeReply::error(429), "ERR:HTTP 429 Too Many Requests: ", 1},
      {"cut off after text", "claude", cut_after_text, "ERR:" + std::string(ai::kMissingMarker), 1},
      {"error event after text", "openai", error_after_text, "ERR:上游返回错误: boom", 1},
  };
  fake.set_default(fakes::FakeReply::with_text("whole answer"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use(c.proto);
    fake.clear_requests();
    fake.push(c.first);
    rec = {};
    auto r = ask({kImage});
    EXPECT_TRUE(show(r).starts_with(c.result)) << show(r);
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), c.requests);
    if (c.requests == 2) {
      // The same request once more, without streaming, images included; its answer is one piece.
      EXPECT_FALSE(reqs[1].json().contains("stream"));
      EXPECT_FALSE(reqs[1].path.ends_with(":streamGenerateContent"));
      EXPECT_NE(reqs[1].body.find("iVBORw0KGgo="), std::string::npos);
      EXPECT_EQ(rec.pieces.back(), ai::Piece(TokenKind::Text, "whole answer"));
      EXPECT_EQ(r->usage.completion_tokens, 7u);  // the usage of the request that answered
    } else {
      for (const auto& [kind, text] : rec.pieces) EXPECT_NE(text, "whole answer");
    }
  }
}

TEST_F(ChatStream, FailedFallbackReportsItsOwnError) {
  use("openai");
  fake.push(fakes::FakeReply::error(500));
  fake.push(fakes::FakeReply::error(502));
  auto r = ask();
  EXPECT_TRUE(show(r).starts_with("ERR:HTTP 502 Bad Gateway: ")) << show(r);
  EXPECT_TRUE(rec.pieces.empty());
}

TEST_F(ChatStream, CallbackStopEndsTheCallWithoutFallback) {
  auto slow = fakes::FakeReply::with_text("one two three four five six");
  slow.chunk_delay = 20ms;
  fake.set_default(slow);
  for (std::string proto : {"openai", "claude", "gemini"}) {
    SCOPED_TRACE(proto);
    use(proto);
    fake.clear_requests();
    rec = {};
    ai::StreamCallback cb = [&](TokenKind kind, std::string_view text) {
      rec.pieces.emplace_back(kind, std::string(text));
      return text.empty();  // stops at the first real piece
    };
    auto r = ai::chat_stream(*ctx, {ai::ChatMessage::user("hi")}, cb);
    EXPECT_EQ(show(r), "ERR:__QAV_STREAM_STOP__");
    EXPECT_EQ(show(rec.pieces, true), "T:one");
    EXPECT_EQ(fake.requests().size(), 1u);
  }
}

// A stream that sends two events at once and then waits for the client to go away.
struct HangingStream {
  std::promise<bool> closed;
  fakes::RawServer srv{[this](fakes::RawConnection& c) {
    if (!c.read_request()) return;
    c.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n"
            "data: {\"choices\":[{\"delta\":{\"content\":\"one\"}}]}\n\n"
            "data: {\"choices\":[{\"delta\":{\"content\":\"two\"}}]}\n\n");
    closed.set_value(c.wait_closed(10s));
  }};
};

TEST_F(ChatStream, StopTokenClosesTheConnectionAndHandsOutNothingMore) {
  for (bool from_callback : {true, false}) {
    SCOPED_TRACE(from_callback ? "stop asked inside the callback" : "stop asked while waiting");
    HangingStream hang;
    ctx->ai_config.lock()->providers = {provider("openai", hang.srv.url(""))};
    std::stop_source stop;
    std::promise<void> first;
    std::vector<std::string> got;
    ai::StreamCallback cb = [&](TokenKind, std::string_view text) {
      got.emplace_back(text);
      if (from_callback) stop.request_stop();  // "two", in the same chunk, must not come out
      if (got.size() == (from_callback ? 1u : 2u)) first.set_value();  // else the client now waits for bytes
      return true;
    };
    Result<ai::Answer> r;
    std::thread caller([&] { r = ai::chat_stream(*ctx, {ai::ChatMessage::user("hi")}, cb, stop.get_token()); });
    first.get_future().wait();
    stop.request_stop();
    caller.join();
    EXPECT_EQ(show(r), "ERR:__QAV_STREAM_STOP__");
    EXPECT_EQ(got.size(), from_callback ? 1u : 2u);
    EXPECT_TRUE(hang.closed.get_future().get());
    EXPECT_EQ(hang.srv.requests().size(), 1u);  // no fallback after a stop
  }
}
