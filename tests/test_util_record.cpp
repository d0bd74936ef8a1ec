#include <gtest/gtest.h>

#include "util/record.hpp"

namespace {

struct Inner {
  std::string tool;
  uint32_t n = 0;
};

struct Rec {
  std::string id;
  uint16_t port = 0;
  std::optional<std::string> note;
  std::vector<Inner> items;
  std::map<std::string, uint64_t> sizes;
  bool active = true;
  util::json::Json extra;
};

}  // namespace

template <>
struct util::json::Record<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::tuple{field("tool", &Inner::tool), field("n", &Inner::n)};
};

template <>
struct util::json::Record<Rec> {
  static constexpr std::string_view name = "Rec";
  static constexpr auto fields =
      std::tuple{field("id", &Rec::id),
                 field("port", &Rec::port),
                 field("note", &Rec::note, kSkipIfNone),
                 field("items", &Rec::items, kDefault | kSkipIfEmpty),
                 field("sizes", &Rec::sizes, kDefault),
                 field("active", &Rec::active, kDefault),
                 field("extra", &Rec::extra, kDefault)};
};

using util::json::from_text;

TEST(Record, ReadsObjectsAndWritesInDeclarationOrder) {
  auto r = from_text<Rec>(R"({"zzz":1,"port":8080,"id":"a","items":[{"n":2,"tool":"t"}],"extra":{"b":1,"a":[]}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->id, "a");
  EXPECT_EQ(r->port, 8080);
  EXPECT_FALSE(r->note);
  EXPECT_TRUE(r->active);  // default kept
  ASSERT_EQ(r->items.size(), 1u);
  EXPECT_EQ(r->items[0].tool, "t");
  // Unknown keys are dropped; the free-form value keeps sorted keys.
  EXPECT_EQ(util::json::to_text(*r),
            R"({"id":"a","port":8080,"items":[{"tool":"t","n":2}],"sizes":{},"active":true,"extra":{"a":[],"b":1}})");
}

TEST(Record, PrettyOutputUsesTwoSpaceIndent) {
  Rec rec;
  rec.id = "x";
  rec.note = "n";
  EXPECT_EQ(util::json::to_text(rec, 2),
            "{\n  \"id\": \"x\",\n  \"port\": 0,\n  \"note\": \"n\",\n  \"sizes\": {},\n  \"active\": true,\n"
            "  \"extra\": null\n}");
}

TEST(Record, ArrayFormTakesFieldsByPosition) {
  auto r = from_text<Inner>(R"(["shell", 3])");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->tool, "shell");
  EXPECT_EQ(r->n, 3u);
  auto d = from_text<Rec>(R"(["id", 1])");  // trailing defaulted fields may be absent
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->port, 1);
}

TEST(Record, ErrorsHaveTheReaderTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"port":1})", "missing field `id`"},
      {R"({"id":"a","port":1,"id":"b"})", "duplicate field `id`"},
      {R"({"id":"a","port":"80"})", "invalid type: string \"80\", expected u16"},
      {R"({"id":"a","port":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"id":"a","port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"id":"a","port":1.5})", "invalid type: floating point `1.5`, expected u16"},
      {R"({"id":null,"port":1})", "invalid type: null, expected a string"},
      {R"({"id":"a","port":1,"active":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"id":"a","port":1,"items":{}})", "invalid type: map, expected a sequence"},
      {R"({"id":"a","port":1,"items":[{"tool":"t"}]})", "missing field `n`"},
      {R"({"id":"a","port":1,"items":[{"tool":"t","n":1,"n":2}]})", "duplicate field `n`"},
      {R"("text")", "invalid type: string \"text\", expected struct Rec"},
      {R"(["a"])", "invalid length 1, expected struct Rec with 7 elements"},
      {R"([])", "invalid length 0, expected struct Rec with 7 elements"},
  };
  for (const auto& c : cases) {
    auto r = from_text<Rec>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(Record, RepeatedKeysOutsideRecordFieldsAreAllowed) {
  // Unknown keys and keys of free-form maps may repeat; the map keeps the later value.
  auto r = from_text<Rec>(R"({"id":"a","port":1,"x":1,"x":2,"sizes":{"k":1,"k":2},"extra":{"q":1,"q":2}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->sizes.at("k"), 2u);
  EXPECT_EQ(r->extra["q"], 2);
}

TEST(Record, ErrorPathNamesTheOffendingValue) {
  auto doc = util::json::parse_doc(R"({"id":"a","port":1,"items":[{"tool":"t","n":1},{"tool":5,"n":1}]})");
  ASSERT_TRUE(doc);
  auto r = util::json::read_doc<Rec>(*doc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path, "items[1].tool");
  EXPECT_EQ(r.error().message, "invalid type: integer `5`, expected a string");
}

TEST(Json, ParseFailuresAreMessagesAndDumpNeverThrows) {
  EXPECT_FALSE(util::json::parse("{"));
  EXPECT_FALSE(util::json::parse("{} x"));
  util::json::Json bad = std::string("a\xff");
  EXPECT_EQ(util::json::dump(bad), "\"a\xEF\xBF\xBD\"");
  EXPECT_EQ(util::json::dump(util::json::Json{{"中", "文"}}), R"({"中":"文"})");
}
