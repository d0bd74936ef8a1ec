#include <gtest/gtest.h>

#include "ai/skill_search.hpp"
#include "memory/store.hpp"
#include "state/ctx.hpp"
#include "test_support.hpp"

using nlohmann::json;

namespace {

memory::Skill skill(std::string name, std::string summary, std::string ts = "2024-01-01 00:00:00") {
  memory::Skill s;
  s.id = "id-" + name;
  s.ts = std::move(ts);
  s.name = std::move(name);
  s.summary = std::move(summary);
  s.source = "src-" + s.name;
  return s;
}

struct Fixture {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  explicit Fixture(std::vector<memory::Skill> skills = {}) { ctx->skills.set(std::move(skills)); }

  json search(const json& params) { return ai::skill_search(*ctx, params); }
  std::vector<std::string> names(const json& params) {
    std::vector<std::string> out;
    const json r = search(params);
    for (const auto& s : r["skills"]) out.push_back(s["name"]);
    return out;
  }
};

using Names = std::vector<std::string>;

Fixture numbered_fixture(int n) {
  std::vector<memory::Skill> v;
  for (int i = 1; i <= n; ++i) v.push_back(skill("s" + std::to_string(i), "step " + std::to_string(i)));
  return Fixture(std::move(v));
}

}  // namespace

TEST(SkillSearch, WorkedExample) {
  Fixture f({skill("Build release", "run the release script", "2024-01-01 10:00:00"),
             skill("Write report", "collect the figures and build a table", "2024-01-02 10:00:00"),
             skill("Deploy", "copy the build to the server", "2024-01-03 10:00:00")});
  EXPECT_EQ(f.search({{"query", "BUILD"}}), json::parse(R"({"count":3,"skills":[
      {"name":"Deploy","summary":"copy the build to the server","ts":"2024-01-03 10:00:00"},
      {"name":"Write report","summary":"collect the figures and build a table","ts":"2024-01-02 10:00:00"},
      {"name":"Build release","summary":"run the release script","ts":"2024-01-01 10:00:00"}]})"));
  // Result and hits carry exactly these keys, sorted.
  EXPECT_EQ(f.search({{"query", "report"}}).dump(),
            R"({"count":1,"skills":[{"name":"Write report","summary":"collect the figures and build a table","ts":"2024-01-02 10:00:00"}]})");
  EXPECT_EQ(f.names({{"query", "release script"}}), Names{"Build release"});
  EXPECT_EQ(f.names({{"query", "script release"}}), Names{});
  // Not trimmed: a trailing space needs a space after the text; a lone space matches any space.
  EXPECT_EQ(f.names({{"query", "deploy "}}), Names{});
  EXPECT_EQ(f.names({{"query", "build "}}), (Names{"Deploy", "Write report", "Build release"}));
  EXPECT_EQ(f.names({{"query", " build"}}), (Names{"Deploy", "Write report"}));
  EXPECT_EQ(f.names({{"query", " "}}), (Names{"Deploy", "Write report", "Build release"}));
  // The timestamp, id and source are not searched.
  EXPECT_EQ(f.names({{"query", "2024"}}), Names{});
  EXPECT_EQ(f.names({{"query", "id-deploy"}}), Names{});
  EXPECT_EQ(f.names({{"query", "src-"}}), Names{});
}

TEST(SkillSearch, EmptyStoreAndNoMatchAreEmptyResults) {
  Fixture empty;
  EXPECT_EQ(empty.search(json::object()).dump(), R"({"count":0,"skills":[]})");
  Fixture f({skill("a", "b")});
  EXPECT_EQ(f.search({{"query", "zzz"}}).dump(), R"({"count":0,"skills":[]})");
}

TEST(SkillSearch, EmptyQueryListsTheNewestTwenty) {
  Fixture f = numbered_fixture(25);
  Names newest;
  for (int i = 25; i > 5; --i) newest.push_back("s" + std::to_string(i));
  for (const json& params : {json::object(), json{{"query", nullptr}}, json{{"query", 7}}, json{{"query", ""}},
                             json{{"action", "search"}}, json(nullptr), json::array()}) {
    const json r = f.search(params);
    EXPECT_EQ(r["count"], 20) << params.dump();
    EXPECT_EQ(f.names(params), newest) << params.dump();
  }
  EXPECT_TRUE(f.search(json::object())["count"].is_number_unsigned());
}

TEST(SkillSearch, ManyMatchesKeepTheNewestTwenty) {
  Fixture f = numbered_fixture(30);
  f.ctx->skills.lock()->push_back(skill("other", "nothing here"));
  const json r = f.search({{"query", "STEP"}});
  EXPECT_EQ(r["count"], 20);
  EXPECT_EQ(r["skills"].front()["name"], "s30");
  EXPECT_EQ(r["skills"].back()["name"], "s11");
}

TEST(SkillSearch, CaseIsIgnoredBeyondAscii) {
  const std::string long_summary(100000, 'z');
  Fixture f({skill("привет мир", "греческий: αβγ λόγος"), skill("Ölwechsel", "ΣΟΦΊΑ"), skill("long", long_summary)});
  EXPECT_EQ(f.names({{"query", "ПРИВЕТ"}}), Names{"привет мир"});
  EXPECT_EQ(f.names({{"query", "ΛΌΓΟΣ"}}), Names{"привет мир"});  // final capital sigma lowers to ς
  EXPECT_EQ(f.names({{"query", "öl"}}), Names{"Ölwechsel"});
  EXPECT_EQ(f.names({{"query", "σοφία"}}), Names{"Ölwechsel"});
  // Texts come back as stored, whole.
  const json r = f.search({{"query", "ölw"}});
  EXPECT_EQ(r["skills"][0]["summary"], "ΣΟΦΊΑ");
  EXPECT_EQ(f.search({{"query", "long"}})["skills"][0]["summary"], long_summary);
}

TEST(SkillSearch, MatchRule) {
  const auto s = skill("Name Here", "Summary Text");
  EXPECT_TRUE(ai::skill_search_match(s, ""));
  EXPECT_TRUE(ai::skill_search_match(s, "e h"));
  EXPECT_TRUE(ai::skill_search_match(s, "y t"));
  EXPECT_FALSE(ai::skill_search_match(s, "Name"));  // the query is expected in lower case already
  EXPECT_EQ(ai::skill_search_entry(s), (json{{"name", "Name Here"}, {"summary", "Summary Text"}, {"ts", s.ts}}));
}
