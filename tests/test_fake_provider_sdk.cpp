// The fake model provider against the official SDKs of the three provider families
// (tests/node/sdk_check.mjs, run with Node.js as a child process).
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "fakes/fake_provider.hpp"
#include "support/process.hpp"
#include "test_paths.hpp"

namespace {

// Keep in step with the constants of tests/node/sdk_check.mjs.
constexpr const char* kText = "Hello from the fake provider, with ünïcödé ✓.";
constexpr const char* kReasoning = "The user greets me; I should greet back.";
constexpr const char* kThinkText = "Hi there!";
constexpr const char* kMediaUrl = "data:image/png;base64,iVBORw0KGgo=";

void script(fakes::FakeProvider& fake) {
  fakes::FakeReply text = fakes::FakeReply::with_text(kText);
  text.usage = {.input_tokens = 11, .output_tokens = 7, .cached_tokens = 0, .cache_write_tokens = 0,
                .reasoning_tokens = 0};
  fake.set_for_model("fake-text", text);

  fakes::FakeReply tool = fakes::FakeReply::with_tool(
      "get_weather", {{"city", "Paris"}, {"unit", "celsius"}, {"days", {1, 2}}});
  fake.set_for_model("fake-tool", tool);

  fakes::FakeReply think = fakes::FakeReply::with_text(kThinkText);
  think.reasoning = kReasoning;
  fake.set_for_model("fake-think", think);

  fakes::FakeReply split = text;
  split.split_bytes = 3;
  split.split_delay = std::chrono::milliseconds(0);
  fake.set_for_model("fake-split", split);

  fakes::FakeReply media = fakes::FakeReply::with_text(kText);
  media.media = {kMediaUrl};
  fake.set_for_model("fake-media", media);

  fake.set_for_model("fake-error", fakes::FakeReply::error(429));
}

}  // namespace

TEST(FakeProviderSdk, OfficialSdksParseTheFakesAnswers) {
  const std::filesystem::path node_dir = std::filesystem::path(QAV_SOURCE_DIR) / "tests" / "node";
  ASSERT_TRUE(std::filesystem::exists(node_dir / "node_modules" / "openai"))
      << "the SDKs are not installed: run `npm ci` in " << node_dir.string()
      << " (scripts/test.sh does)";

  fakes::FakeProvider fake;
  script(fake);
  fake.start();

  auto r = testsupport::run_process({"node", (node_dir / "sdk_check.mjs").string(), fake.base_url()}, {},
                                    std::chrono::seconds(120), node_dir.string());
  std::cout << r.out;  // one line per check
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;

  // What the SDKs sent.
  auto openai = fake.requests_to("/v1/chat/completions");
  ASSERT_FALSE(openai.empty());
  bool saw_usage_option = false, saw_tools = false;
  for (const auto& req : openai) {
    EXPECT_EQ(req.header("authorization"), "Bearer test-openai-key");
    auto body = req.json();
    EXPECT_TRUE(body.contains("model") && body.contains("messages")) << req.body;
    if (body.value("stream", false) && body.contains("stream_options")) saw_usage_option = true;
    if (body.contains("tools")) {
      saw_tools = true;
      EXPECT_EQ(body["tools"][0]["function"]["name"], "get_weather");
    }
  }
  EXPECT_TRUE(saw_usage_option);
  EXPECT_TRUE(saw_tools);

  auto anthropic = fake.requests_to("/v1/messages");
  ASSERT_FALSE(anthropic.empty());
  for (const auto& req : anthropic) {
    // Older SDKs send the key as "x-api-key", newer ones as a bearer token.
    EXPECT_TRUE(req.header("x-api-key") == "test-anthropic-key" ||
                req.header("authorization") == "Bearer test-anthropic-key")
        << req.header("authorization");
    EXPECT_FALSE(req.header("anthropic-version").empty());
    EXPECT_EQ(req.json()["max_tokens"], 256);
  }

  auto gemini = fake.requests_to("/v1beta/models/fake-text:streamGenerateContent");
  ASSERT_FALSE(gemini.empty());
  EXPECT_EQ(gemini[0].header("x-goog-api-key"), "test-gemini-key");
  EXPECT_EQ(gemini[0].query.at("alt"), "sse");
  EXPECT_EQ(gemini[0].json()["contents"][0]["parts"][0]["text"], "Hi");
  EXPECT_FALSE(fake.requests_to("/v1beta/models/fake-tool:generateContent").empty());
}
