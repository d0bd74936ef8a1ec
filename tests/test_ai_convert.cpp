#include <gtest/gtest.h>

#include "ai/convert.hpp"

using ai::ChatMessage;
using nlohmann::json;

namespace {
const std::string kMarker(ai::kDynamicMarker);
}

TEST(Convert, ImagesGoToTheLastUserMessageOnly) {
  std::vector<ChatMessage> msgs = {{"user", "first"}, {"assistant", "ok"}, {"user", ""}, {"tool", "t"}};
  std::vector<std::string> imgs = {"data:image/jpeg;base64,AAA", "BBB"};
  EXPECT_EQ(ai::openai_messages(msgs, imgs), json::parse(R"([
    {"role":"user","content":"first"},{"role":"assistant","content":"ok"},
    {"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,AAA"}},
                              {"type":"image_url","image_url":{"url":"data:image/png;base64,BBB"}}]},
    {"role":"tool","content":"t"}])"));
  auto [csys, cmsgs] = ai::claude_messages(msgs, imgs);
  EXPECT_EQ(cmsgs[2], json::parse(R"({"role":"user","content":[
    {"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"AAA"}},
    {"type":"image","source":{"type":"base64","media_type":"image/png","data":"BBB"}}]})"));
  EXPECT_EQ(cmsgs[3], json::parse(R"({"role":"user","content":"t"})"));
  auto [gsys, gcontents] = ai::gemini_contents(msgs, imgs);
  EXPECT_EQ(gcontents[1], json::parse(R"({"role":"model","parts":[{"text":"ok"}]})"));
  EXPECT_EQ(gcontents[2], json::parse(R"({"role":"user","parts":[
    {"inlineData":{"mimeType":"image/jpeg","data":"AAA"}},{"inlineData":{"mimeType":"image/png","data":"BBB"}}]})"));
  // No user message: the images are dropped without error.
  std::vector<ChatMessage> none = {{"system", "s"}, {"assistant", "a"}};
  EXPECT_EQ(ai::openai_messages(none, imgs).dump(), R"([{"content":"s","role":"system"},{"content":"a","role":"assistant"}])");
}

TEST(Convert, SystemMessagesAndTheMarker) {
  std::vector<ChatMessage> msgs = {{"system", "static" + kMarker + "dyn"}, {"system", "more"}, {"user", "hi"}};
  auto o = ai::openai_messages(msgs, {});
  EXPECT_EQ(o[0]["content"], "staticdyn");
  EXPECT_EQ(o[1]["content"], "more");
  EXPECT_EQ(ai::claude_messages(msgs, {}).first, "static" + kMarker + "dyn\n\nmore");
  EXPECT_EQ(ai::gemini_contents(msgs, {}).first, "staticdyn\n\nmore");
}

TEST(Convert, ClaudeCacheMarks) {
  json mark = {{"type", "ephemeral"}};
  struct Case {
    std::string system;
    json want;
  };
  const Case cases[] = {
      {"static \n\n" + kMarker + "per turn", json::array({{{"type", "text"}, {"text", "static"}, {"cache_control", mark}},
                                                           {{"type", "text"}, {"text", "per turn"}}})},
      {"static\n" + kMarker, json::array({{{"type", "text"}, {"text", "static\n"}, {"cache_control", mark}}})},
      {"whole", json::array({{{"type", "text"}, {"text", "whole"}, {"cache_control", mark}}})},
  };
  for (const auto& c : cases) {
    json body = json::object();
    json msgs = json::array();
    ai::claude_apply_cache(body, c.system, msgs);
    EXPECT_EQ(body["system"], c.want) << c.system;
  }
  json body = json::object();
  json msgs = json::parse(R"([{"role":"user","content":"q"},{"role":"assistant","content":"a"}])");
  ai::claude_apply_cache(body, "", msgs);
  EXPECT_FALSE(body.contains("system"));
  EXPECT_EQ(msgs[1]["content"], json::parse(R"([{"type":"text","text":"a","cache_control":{"type":"ephemeral"}}])"));
  EXPECT_FALSE(msgs[0]["content"].is_array());
  json blocks = json::parse(R"([{"role":"user","content":[{"type":"text","text":"x"},{"type":"image"}]}])");
  ai::claude_apply_cache(body, "", blocks);
  EXPECT_EQ(blocks[0]["content"][1]["cache_control"], mark);
  EXPECT_FALSE(blocks[0]["content"][0].contains("cache_control"));
  json empty = json::parse(R"([{"role":"user","content":[]}])");
  ai::claude_apply_cache(body, "", empty);
  EXPECT_EQ(empty[0]["content"], json::array());
}

TEST(Convert, DataUrlsContentAndMedia) {
  EXPECT_EQ(ai::split_data_url("data:image/jpeg;base64,AB,C"), (std::pair<std::string, std::string>{"image/jpeg", "AB,C"}));
  EXPECT_EQ(ai::split_data_url("data:;base64,X"), (std::pair<std::string, std::string>{"", "X"}));
  EXPECT_EQ(ai::split_data_url("data:nocomma"), (std::pair<std::string, std::string>{"image/png", "data:nocomma"}));
  json parts = json::parse(R"([{"type":"text","text":"hi"},{"type":"image_url","image_url":{}}])");
  EXPECT_EQ(ai::content_str(&parts), "hi");
  json empty_str = "";
  EXPECT_EQ(ai::content_str(&empty_str), "");
  json empty_arr = json::array();
  EXPECT_EQ(ai::content_str(&empty_arr), std::nullopt);
  EXPECT_EQ(ai::content_str(nullptr), std::nullopt);

  std::vector<ai::Piece> media;
  ai::extract_media(json::parse(R"({"data":[{"b64_json":"AAAA"},{"b64_json":"data:image/png;base64,x"},{"b64_json":"BBBB"}],
    "link":"https://example.org/a.png","v":"data:video/mp4;base64,zz","short":"data:image"})"), media);
  ASSERT_EQ(media.size(), 3u);
  EXPECT_EQ(media[0], (ai::Piece{ai::TokenKind::Image, "data:image/png;base64,AAAA"}));
  EXPECT_EQ(media[1], (ai::Piece{ai::TokenKind::Image, "data:image/png;base64,BBBB"}));
  EXPECT_EQ(media[2].first, ai::TokenKind::Video);
}
