#include <gtest/gtest.h>

#include "ai/records.hpp"

using util::json::from_text;
using util::json::to_text;

TEST(ChatMessage, WritesOnlyWhatItHas) {
  ai::ChatMessage m{"user", "hi"};
  EXPECT_EQ(to_text(m), R"({"role":"user","content":"hi"})");
  auto r = from_text<ai::ChatMessage>(R"({"role":"assistant","content":"x","ts":null,"thinking":null,"extra":1})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->ts);
  EXPECT_EQ(to_text(*r), R"({"role":"assistant","content":"x"})");
  auto d = from_text<ai::ChatMessage>(R"({"role":"a","content":"x","diagram":[1,{"b":2,"a":1}],"tool_calls":[{"tool":"t","params":null,"ok":true,"result":"r"}]})");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(to_text(*d), R"({"role":"a","content":"x","tool_calls":[{"tool":"t","params":null,"ok":true,"result":"r"}],"diagram":[1,{"a":1,"b":2}]})");
}

TEST(ChatMessage, ReaderRules) {
  struct Case {
    const char* text;
    const char* error;  // empty: reads
  };
  const Case cases[] = {
      {R"({"role":"user"})", "missing field `content`"},
      {R"({"role":"user","role":"x","content":"c"})", "duplicate field `role`"},
      {R"(["user","hello"])", ""},
      {R"(["user"])", "invalid length 1, expected struct ChatMessage with 6 elements"},
      {R"(["user","c",[],null,null,null,1])", "invalid length 7, expected fewer elements in array"},
      {R"({"role":"u","content":"c","tool_calls":[{"tool":"t","params":{},"result":1}]})", "missing field `ok`"},
      {R"({"role":"u","content":null})", "invalid type: null, expected a string"},
      {R"(5)", "invalid type: integer `5`, expected struct ChatMessage"},
  };
  for (const auto& c : cases) {
    auto r = from_text<ai::ChatMessage>(c.text);
    if (*c.error == 0) {
      EXPECT_TRUE(r) << c.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(ChatMessage, ConstructorsStampTime) {
  EXPECT_TRUE(ai::ChatMessage::user("a").ts);
  EXPECT_TRUE(ai::ChatMessage::assistant("a").ts);
  EXPECT_FALSE(ai::ChatMessage::system("a").ts);
  EXPECT_EQ(ai::ChatMessage::system("a").role, "system");
}

TEST(AiConfig, EmptyObjectReadsAsDefaultAndWritesAllKeys) {
  auto r = from_text<ai::AiConfig>("{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(to_text(*r, 2),
            "{\n  \"providers\": [],\n  \"reasoning_effort\": \"\",\n  \"temperature\": null,\n"
            "  \"model_context\": {},\n  \"max_output_tokens\": null\n}");
}

TEST(AiConfig, OneBadProviderOrContextValueFailsTheWhole) {
  EXPECT_FALSE(from_text<ai::AiConfig>(
      R"({"providers":[{"id":"1","name":"n","protocol":"openai","base_url":"u","api_key":"k","model":"m"}]})"));
  EXPECT_FALSE(from_text<ai::AiConfig>(R"({"model_context":{"a|b":1.5}})"));
  EXPECT_FALSE(from_text<ai::AiConfig>(R"({"model_context":{"a|b":-1}})"));
  auto dup = from_text<ai::AiConfig>(R"({"model_context":{"k":1,"k":2}})");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->model_context.at("k"), 2u);
}

TEST(AiConfig, ActiveProviderRule) {
  ai::AiConfig c;
  EXPECT_FALSE(c.active_provider());
  c.providers = {{"a", "", "openai", "", "", "", false}, {"b", "", "claude", "", "", "", false}};
  EXPECT_EQ(c.active_provider()->id, "a");
  c.providers[1].active = true;
  c.providers.push_back({"c", "", "openai", "", "", "", true});
  EXPECT_EQ(c.active_provider()->id, "b");
}

TEST(AiConfig, ModelContextKeyAndMasking) {
  EXPECT_EQ(ai::model_context_key("  https://api.x.com/v1// ", " m "), "https://api.x.com/v1| m ");
  EXPECT_EQ(ai::model_context_key("https://api.x.com/v1", " m "), "https://api.x.com/v1| m ");
  EXPECT_EQ(ai::mask_api_key("sk-1234567890abcdef"), "****cdef");
  EXPECT_EQ(ai::mask_api_key("short"), "****");
  EXPECT_EQ(ai::mask_api_key(""), "");
}
