#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <thread>

#include "util/json_reader.hpp"
#include "util/json_writer.hpp"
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
  const char* text = R"({"id":"a","port":1,"items":[{"tool":"t","n":1},{"tool":5,"n":1}]})";
  auto doc = util::json::parse_doc(text);
  ASSERT_TRUE(doc);
  for (const auto& r : {util::json::read_doc<Rec>(*doc), util::json::read_text<Rec>(util::json::Text::copy(text))}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().path, "items[1].tool");
    EXPECT_EQ(r.error().message, "invalid type: integer `5`, expected a string");
  }
}

TEST(Json, ParseFailuresAreMessagesAndDumpNeverThrows) {
  EXPECT_FALSE(util::json::parse("{"));
  EXPECT_FALSE(util::json::parse("{} x"));
  util::json::Json bad = std::string("a\xff");
  EXPECT_EQ(util::json::dump(bad), "\"a\xEF\xBF\xBD\"");
  EXPECT_EQ(util::json::dump(util::json::Json{{"中", "文"}}), R"({"中":"文"})");
}

namespace {

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string nested_objects(size_t depth) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += "{\"a\":";
  s += "1";
  s += std::string(depth, '}');
  return s;
}

}  // namespace

TEST(Record, TextReaderAndTreeReaderAgree) {
  // The same texts through the pull reader (from_text) and through a tree (read): the same
  // records, or the same error messages and paths.
  const char* texts[] = {
      R"({"id":"a","port":8080,"items":[{"tool":"t","n":2},["u",3]],"sizes":{"k":1},"extra":{"z":[1,{"y":null}]}})",
      R"(["a",1,"note",[],{},false,[1.5,-2,"x"]])",
      R"({"id":"a","port":1,"items":[{"tool":"t"}]})",
      R"({"id":"a","port":1,"items":[{"tool":5,"n":1}]})",
      R"({"id":"a","port":1,"items":[["t",1,2]]})",
      R"({"id":"a","port":1,"note":null})",
      R"({"id":"a","port":1,"sizes":{"k":-1}})",
      R"({"id":"a","port":1,"active":"yes"})",
      R"({"id":"a","port":18446744073709551615})",
      R"({"id":"a","port":1,"unknown":{"deep":[[[]]]},"extra":12345678901234567890123})",
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    auto tree = util::json::parse(t);
    ASSERT_TRUE(tree) << tree.error();
    auto via_tree = util::json::Codec<Rec>::read(util::json::Node(*tree, nullptr));
    auto via_text = util::json::read_text<Rec>(util::json::Text::copy(t));
    ASSERT_EQ(via_tree.has_value(), via_text.has_value());
    if (via_text) {
      EXPECT_EQ(util::json::to_text(*via_text), util::json::to_text(*via_tree));
    } else {
      EXPECT_EQ(via_text.error().message, via_tree.error().message);
      EXPECT_EQ(via_text.error().path, via_tree.error().path);
    }
  }
}

TEST(Record, WriterMatchesTheTreeDump) {
  // Records streamed into text give the bytes of dumping their tree, compact and pretty.
  Rec rec;
  rec.id = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f 中文 ") + "\xF0\x9F\x98\x80";
  rec.note = std::string("bad \xff\xfe utf8 \xe4\xb8");
  rec.items = {{"a", 1}, {"", 0}};
  rec.sizes = {{"z", 3}, {"a", 18446744073709551615ull}};
  rec.extra = util::json::Json::parse(R"({"b":[1,2.5,-3,1e300,[],{}],"a":{"x":null,"y":[{"q":true}]},"c":"\u00e9"})");
  Rec empty;
  for (const Rec* r : {&rec, &empty}) {
    for (int indent : {-1, 2, 4}) {
      EXPECT_EQ(util::json::to_text(*r, indent), util::json::dump(util::json::to_ojson(*r), indent)) << indent;
    }
  }
  std::vector<Rec> list{rec, empty};
  EXPECT_EQ(util::json::to_text(list, 2), util::json::dump(util::json::to_ojson(list), 2));
}

TEST(Json, CompactDumpMatchesTheTreeDumper) {
  // dump() and Writer::value write compact text themselves: the tree dumper's bytes, escapes,
  // replaced invalid UTF-8 (in keys too), number forms and key orders included.
  using util::json::Json;
  using util::json::OJson;
  const std::string odd = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f 中文 ") + "\xF0\x9F\x98\x80";
  const std::string bad = std::string("bad \xff\xfe utf8 \xe4\xb8");
  Json tree = Json::parse(R"({"b":[1,2.5,-3,1e300,[],{},0.1,-0.0,1e-7],"a":{"x":null,"y":[{"q":true,"r":false}]},"c":"\u00e9"})");
  tree["odd"] = odd;
  tree[bad] = Json::array({bad, odd, std::string(40, 'x') + "\"" + std::string(40, 'y')});
  tree["n"] = Json::array({std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max(), 0, -1});
  const Json values[] = {tree, Json(), Json(true), Json(odd), Json(bad), Json::object(), Json::array(), Json(3.25)};
  for (const auto& v : values) {
    EXPECT_EQ(util::json::dump(v), v.dump(-1, ' ', false, Json::error_handler_t::replace));
    const OJson o = OJson::parse(v.dump(-1, ' ', false, Json::error_handler_t::replace));
    EXPECT_EQ(util::json::dump(o), o.dump(-1, ' ', false, OJson::error_handler_t::replace));
    std::string streamed;
    util::json::Writer w(streamed);
    w.begin_array();
    w.value(v);
    w.value(o);
    w.end_array();
    EXPECT_EQ(streamed, Json::array({v, v}).dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

TEST(Json, LiteralsWriteWhatTheirTreeDumps) {
  // A literal written straight to text against the tree of the same literal: key order, the
  // first of a repeated key, number forms, escapes, replaced invalid UTF-8 and trees inside.
  using util::json::Arr;
  using util::json::Json;
  using util::json::Obj;
  const auto text = [](const Obj& o) {
    std::string s;
    o.write(s);
    return s;
  };
  const auto dumped = [](const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); };
  const std::string odd = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f 中文 ") + "\xF0\x9F\x98\x80";
  const std::string bad = std::string("bad \xff\xfe utf8 \xe4\xb8");
  const Json tree = Json::parse(R"({"b":[1,2.5,{}],"a":{"x":null,"y":[]}})");
  const std::string_view view = "viewed";
  const int64_t lo = std::numeric_limits<int64_t>::min();
  const uint64_t hi = std::numeric_limits<uint64_t>::max();
  const size_t count = 7;

  EXPECT_EQ(text(Obj{{"ok", true}, {"service", "bench"}, {"items", Arr{1, 2, 3}}}),
            dumped(Json{{"ok", true}, {"service", "bench"}, {"items", {1, 2, 3}}}));
  EXPECT_EQ(text(Obj{{"b", 1}, {"a", 2}, {"b", 3}, {"", nullptr}, {"a", false}}),
            dumped(Json{{"b", 1}, {"a", 2}, {"b", 3}, {"", nullptr}, {"a", false}}));
  EXPECT_EQ(text(Obj{{"n", Arr{lo, hi, 0, -1, count, -0.0, 0.1, 1e300, 3.25f, 1e-7}}}),
            dumped(Json{{"n", {lo, hi, 0, -1, count, -0.0, 0.1, 1e300, 3.25f, 1e-7}}}));
  EXPECT_EQ(text(Obj{{odd, odd}, {bad, bad}, {"v", view}, {"t", std::string(40, 'x') + "\"" + odd}}),
            dumped(Json{{odd, odd}, {bad, bad}, {"v", view}, {"t", std::string(40, 'x') + "\"" + odd}}));
  EXPECT_EQ(text(Obj{{"tree", tree}, {"o", Json::object()}, {"a", Json::array()}, {"e", Obj{}}, {"f", Arr{}},
                     {"in", Obj{{"z", Arr{Obj{{"q", 1}}, Arr{}, "s"}}, {"y", 2}}}}),
            dumped(Json{{"tree", tree}, {"o", Json::object()}, {"a", Json::array()}, {"e", Json::object()},
                        {"f", Json::array()}, {"in", {{"z", {{{"q", 1}}, Json::array(), "s"}}, {"y", 2}}}}));
  EXPECT_EQ(text(Obj{}), "{}");
  // Past the fields sorted on the stack.
  const std::string k[40] = {"39", "38", "37", "36", "35", "34", "33", "32", "31", "30", "29", "28", "27", "26",
                             "25", "24", "23", "22", "21", "20", "19", "18", "17", "16", "15", "14", "13", "12",
                             "11", "10", "09", "08", "07", "06", "05", "04", "03", "02", "01", "00"};
  Json many;
  for (int i = 0; i < 40; ++i) many[k[i]] = i;
  EXPECT_EQ(text(Obj{{k[0], 0},  {k[1], 1},  {k[2], 2},  {k[3], 3},  {k[4], 4},  {k[5], 5},  {k[6], 6},
                     {k[7], 7},  {k[8], 8},  {k[9], 9},  {k[10], 10}, {k[11], 11}, {k[12], 12}, {k[13], 13},
                     {k[14], 14}, {k[15], 15}, {k[16], 16}, {k[17], 17}, {k[18], 18}, {k[19], 19}, {k[20], 20},
                     {k[21], 21}, {k[22], 22}, {k[23], 23}, {k[24], 24}, {k[25], 25}, {k[26], 26}, {k[27], 27},
                     {k[28], 28}, {k[29], 29}, {k[30], 30}, {k[31], 31}, {k[32], 32}, {k[33], 33}, {k[34], 34},
                     {k[35], 35}, {k[36], 36}, {k[37], 37}, {k[38], 38}, {k[39], 39}, {k[0], -1}}),
            dumped(many));
}

TEST(Json, SplicedStringsWriteWhatTheirTreeDumps) {
  // Strings kept out of a tree and written in where their markers stand give the bytes of the
  // tree that holds them: escapes, replaced invalid UTF-8, a string made of parts (one cut inside
  // a character), markers in objects and arrays, and a string of the tree that looks like a
  // marker of another set.
  using util::json::Json;
  const std::string odd = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f 中文 ") + "\xF0\x9F\x98\x80";
  const std::string bad = std::string("bad \xff\xfe utf8 \xe4\xb8");
  const std::string big = "data:image/png;base64," + std::string(100000, 'Q');
  const std::string cut = "中文";  // e4 b8 ad e6 96 87, cut after its fourth byte below
  const std::string lookalike = "\x01" + std::string(24, 'a') + ":0\x01";
  const std::string_view halves[] = {std::string_view(cut).substr(0, 4), std::string_view(cut).substr(4)};
  util::json::Spliced spliced;
  Json marked = {{"a", spliced.mark({big})},
                 {"b", Json::array({spliced.mark({odd}), 1, spliced.mark({bad}), spliced.mark({})})},
                 {"c", {{"url", spliced.mark({"data:image/png;base64,", "QUJD"})}, {"cut", spliced.mark({halves[0], halves[1]})}}},
                 {"d", {{"bad", spliced.mark({"ok ", bad})}, {"same", lookalike}}},
                 {"e", "plain"}};
  const Json whole = {{"a", big},
                      {"b", Json::array({odd, 1, bad, ""})},
                      {"c", {{"url", "data:image/png;base64,QUJD"}, {"cut", cut}}},
                      {"d", {{"bad", "ok " + bad}, {"same", lookalike}}},
                      {"e", "plain"}};
  EXPECT_EQ(spliced.write(marked), util::json::dump(whole));
  // A set without markers writes the tree as it is.
  EXPECT_EQ(util::json::Spliced().write(whole), util::json::dump(whole));
}

TEST(Json, ReaderAcceptsAndRejectsLikeTheTreeParser) {
  // parse_limited against nlohmann's own parser: the same verdict and, when both accept, the
  // same value (repeated keys keep the last value in both).
  const std::string texts[] = {
      "{}", "[]", " \t\r\n[1] ", "\xEF\xBB\xBF{\"bom\":1}", "0", "-0", "1.0", "-1.5e-3", "1E3", "18446744073709551615",
      "18446744073709551616", "-9223372036854775808", "-9223372036854775809", "true", "null", "\"\"",
      R"("\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\")", R"({"a":1,"a":2})", R"({"a":{"b":[1,{"c":"d"}]},"e":[]})",
      "1e-400", "[3.5e-47877777777777777777777777,1]", "3.5e-47877777777777777777777777", R"({"a":-1E-0000000000000000000000001})",
      "100000007341810300232", "-100000007341810300232", "  -12 ", " false ", "\nnull", "true\t",
      "[1,-0.19255555555555555555555555555555555555555500055555550000003215483575348966483]",
      "[0.1e1,1E+2,-0.0,123456789012345678901234567890e-10,4.9406564584124654e-324,1.7976931348623157e308]",
      // rejected
      "", " ", "01", "1.", ".5", "-", "+1", "1e", "1e400", "tru", "nul", "truex", "[1 2]", "[1,]", "[,1]", "{\"a\" 1}",
      "{\"a\":1,}", "{a:1}", "{\"a\":1", "[1", "[1]]", "{} {}", "\"abc", "\"a\x01b\"", "\"\\x\"", "\"\\u12\"",
      "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"", "\"\xff\"", "[\"\xc3\"]", "'a'", "[1]x", "NaN", "[-]",
      "{\"a\":tru}", "{\"x\":[1,,2]}", "{\"a\":1 \"b\":2}", "[1e99999999999999999999]", "3.5e-4787777777777777777 x",
      "[3.5e-47877777777777777777777777e]", "falseM", "trueM", "nullM", "[falseM]", " false x", "true1", "\"a\"x",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(testing::PrintToString(t));
    auto mine = util::json::parse_limited(t, util::json::kStoreDepth);
    util::json::Json theirs = util::json::Json::parse(t, nullptr, false);
    ASSERT_EQ(mine.has_value(), !theirs.is_discarded()) << (mine ? "" : mine.error());
    if (mine) {
      EXPECT_EQ(*mine, theirs);
      EXPECT_EQ(mine->type(), theirs.type());
    }
  }
  // Where the tree parser stops at a NUL byte and ignores the rest, the reader refuses the text.
  EXPECT_FALSE(util::json::parse_limited(std::string("6\0\0{", 4), util::json::kStoreDepth));
}

TEST(Json, QuickCheckAgreesWithTheReader) {
  // check_text against parse_limited: the same verdict, but for integers beyond 64 bits, which
  // the quick check refuses.
  const std::string texts[] = {"{}", " [1, {\"a\": [\"\\u00e9\\n\"]}] ", "-0", "1.5e-3", "\"\\ud83d\\ude00\"", "true",
                               "null", R"({"a":1,"a":2})", "", "[1,]", "01", "\"a\x01b\"", "\"\\ud800\"", "\"\xff\"",
                               "[1]x", "{\"a\":1", "falseM", "1e400", "{} {}"};
  for (const auto& t : texts) {
    SCOPED_TRACE(testing::PrintToString(t));
    const util::json::Text text = util::json::Text::copy(t);
    EXPECT_EQ(util::json::check_text(text, util::json::kOutsideDepth).has_value(),
              util::json::parse_limited(t, util::json::kOutsideDepth).has_value());
  }
  EXPECT_FALSE(util::json::check_text(util::json::Text::copy("[18446744073709551616]"), util::json::kOutsideDepth));
  auto deep = util::json::check_text(util::json::Text::copy(nested(util::json::kOutsideDepth + 1)), util::json::kOutsideDepth);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "JSON nested deeper than 128 levels");
  EXPECT_TRUE(util::json::check_text(util::json::Text::copy(nested(util::json::kOutsideDepth)), util::json::kOutsideDepth));
  // A large text is checked with a parser of its own, and the kept one still serves after it.
  EXPECT_TRUE(util::json::check_text(util::json::Text::copy("[\"" + std::string(1 << 20, 'x') + "\"]"), 4));
  EXPECT_TRUE(util::json::check_text(util::json::Text::copy("[1]"), 4));
}

TEST(Json, ItemCutterTakesItemsAsTheyStand) {
  util::json::ItemCutter cutter;
  using Members = std::vector<std::pair<std::string, std::string>>;
  auto members_of = [&](size_t item) {
    Members out;
    const auto& it = cutter.items()[item];
    for (uint32_t i = it.first; i < it.first + it.count; ++i)
      out.emplace_back(std::string(cutter.members()[i].key), std::string(cutter.members()[i].text));
    return out;
  };
  // Blanks around values, escaped keys, strings holding brackets, numbers as written.
  ASSERT_TRUE(cutter.cut(R"( [ {"name" : "a" , "p": {"b": "] } ,"} } , 7 ,{"x":-1.5e2 ,"y":[ 1 ,2 ] ,"z":true}, [], {}] )",
                         util::json::kOutsideDepth));
  ASSERT_EQ(cutter.items().size(), 5u);
  EXPECT_EQ(members_of(0), (Members{{"name", R"("a")"}, {"p", R"({"b": "] } ,"})"}}));
  EXPECT_FALSE(cutter.items()[1].object);
  EXPECT_EQ(members_of(2), (Members{{"x", "-1.5e2"}, {"y", "[ 1 ,2 ]"}, {"z", "true"}}));
  EXPECT_FALSE(cutter.items()[3].object);
  EXPECT_TRUE(cutter.items()[4].object);
  EXPECT_EQ(cutter.items()[4].count, 0u);
  // One value alone is one item.
  ASSERT_TRUE(cutter.cut(R"({"a":null})", util::json::kOutsideDepth));
  ASSERT_EQ(cutter.items().size(), 1u);
  EXPECT_EQ(members_of(0), (Members{{"a", "null"}}));
  ASSERT_TRUE(cutter.cut("5", util::json::kOutsideDepth));
  EXPECT_EQ(cutter.items().size(), 1u);
  EXPECT_FALSE(cutter.items()[0].object);
  // The whole text is checked, skipped values included, as check_text checks it.
  const std::string bad[] = {"", "[1,]", R"([{"a":1},{"b":tru}])", R"([{"a":{"b":01}}])", "[{\"a\":\"\x01\"}]",
                             R"([{"a":1}] x)", "[18446744073709551616]", "\"\xff\""};
  for (const auto& t : bad) EXPECT_FALSE(cutter.cut(t, util::json::kOutsideDepth)) << t;
  EXPECT_FALSE(cutter.cut(nested(util::json::kOutsideDepth + 1), util::json::kOutsideDepth));
  // A text beyond the kept room, then a small one again.
  const std::string big = R"([{"k":")" + std::string(util::json::ItemCutter::kKeptRoom, 'x') + R"("}])";
  ASSERT_TRUE(cutter.cut(big, util::json::kOutsideDepth));
  EXPECT_EQ(cutter.members()[0].text.size(), util::json::ItemCutter::kKeptRoom + 2);
  ASSERT_TRUE(cutter.cut(R"([{"k":1}])", util::json::kOutsideDepth));
  EXPECT_EQ(cutter.members()[0].text, "1");
}

TEST(Json, NestingLimitsHoldAtEveryEntryPoint) {
  using util::json::kOutsideDepth;
  using util::json::kStoreDepth;
  // At the limit is fine; one more level fails with a message that says so; a text 80,000
  // levels deep fails the same way, quickly and in little memory.
  EXPECT_TRUE(util::json::parse_limited(nested(kOutsideDepth), kOutsideDepth));
  EXPECT_TRUE(util::json::parse_limited(nested_objects(kOutsideDepth), kOutsideDepth));
  for (const std::string& deep : {nested(kOutsideDepth + 1), nested_objects(kOutsideDepth + 1), nested(80000),
                                  nested_objects(80000)}) {
    auto r = util::json::parse_limited(deep, kOutsideDepth);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("nested deeper than 128 levels"), std::string::npos) << r.error();
  }
  // Records: inside a free-form member, inside a skipped unknown member, and as a tree doc.
  const std::string extra_ok = R"({"id":"a","port":1,"extra":)" + nested(kStoreDepth - 1) + "}";
  EXPECT_TRUE(from_text<Rec>(extra_ok));
  for (const std::string& deep : {R"({"id":"a","port":1,"extra":)" + nested(kStoreDepth) + "}",
                                  R"({"id":"a","port":1,"zzz":)" + nested(80000) + "}",
                                  R"({"id":"a","port":1,"extra":)" + nested_objects(80000) + "}"}) {
    auto r = from_text<Rec>(deep);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("nested deeper than 512 levels"), std::string::npos) << r.error();
  }
  EXPECT_FALSE(util::json::parse_doc(nested(80000)));
  EXPECT_FALSE(util::json::parse(nested(kStoreDepth + 1)));
}

namespace {

// Everything the reading entry points make of `t`, as one string to compare across kernels.
std::string kernel_probe_readings(const std::string& t) {
  std::string out;
  auto tree = util::json::parse_limited(t, util::json::kStoreDepth);
  out += tree ? "tree " + util::json::dump(*tree) : "tree error " + tree.error();
  auto text = util::json::Text::copy(t);
  util::json::Reader reader(text, util::json::kOutsideDepth);
  util::json::Json value;
  auto st = reader.value(value);
  if (st) st = reader.finish();
  out += st ? "\nreader ok" : "\nreader error " + st.error().message;
  out += " at " + std::to_string(reader.text_offset());
  auto check = util::json::check_text(text, util::json::kOutsideDepth);
  out += check ? "\ncheck ok" : "\ncheck error " + check.error().message;
  // One cutter per thread, kept from text to text as a sink keeps it (a fresh one per text maps
  // and unmaps its room every time, which under AddressSanitizer takes minutes for these texts).
  thread_local util::json::ItemCutter cutter;
  auto cut = cutter.cut(t, util::json::kOutsideDepth);
  out += cut ? "\ncut" : "\ncut error " + cut.error().message;
  if (cut) {
    for (const auto& item : cutter.items()) {
      out += item.object ? " {" : " _";
      for (uint32_t i = item.first; i < item.first + item.count; ++i)
        out += std::string(cutter.members()[i].key) + "=" + std::string(cutter.members()[i].text) + ";";
    }
  }
  if (auto split = util::json::split_member_array(t, "m")) {
    out += "\nsplit " + std::to_string(split->open) + "-" + std::to_string(split->close);
    for (auto [from, to] : split->elements) out += " " + std::to_string(from) + ":" + std::to_string(to);
  } else {
    out += "\nno split";
  }
  return out;
}

std::vector<std::string> kernel_probe_texts() {
  std::vector<std::string> texts = {
      "{}", "[]", " \t\r\n[1] ", "\xEF\xBB\xBF{\"bom\":1}", "\xEF\xBB\xBF[\"x\"]", "0", "-0", "-1.5e-3", "18446744073709551615",
      "18446744073709551616", "-9223372036854775809", "123456789012345678901234567890e-10", "1e400", "1e-400", "true",
      "null", "falseM", "[falseM]", R"("\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\")", R"({"a":1,"a":2})",
      R"({"m":[{"a":"x]"},"y\"[",[1,{"b":"}"}]],"n":"\\"})", R"({"m":[]})", R"({"m":[1,2]x})", "", " ", "01", "[1,]",
      "{\"a\":1", "[1", "[1]]", "{} {}", "\"abc", "\"a\x01b\"", "\"\\x\"", "\"\\u12\"", "\"\\ud800\"", "\"\\udc00\"",
      "\"\\ud800\\u0041\"", "\"\xff\"", "[\"\xc3\"]", "{\"k\\u00e9\":1}", "{\"k\\q\":1}", "{\"k\x02\":1}", "[1]x",
      nested(util::json::kOutsideDepth), nested(util::json::kOutsideDepth + 1), nested_objects(util::json::kOutsideDepth + 1),
  };
  // Special bytes at every place against 16-, 32- and 64-byte blocks, in values and in keys,
  // whole and cut short.
  const std::string specials[] = {"\\\"", "\\\\", "\\n", "\\u00e9", "\\ud83d\\ude00", "\\ud800", "\\u12",
                                  "\\x",  "\x01", "\x1f", "\"",      "中文",           "\x7f",    "\xff"};
  for (size_t pad = 0; pad <= 70; ++pad) {
    const std::string a(pad, 'a');
    for (const auto& sp : specials) {
      texts.push_back("[\"" + a + sp + "bbbbb\",\"" + a + "\"]");
      texts.push_back("{\"" + a + sp + "\":\"" + sp + a + "\"}");
      texts.push_back("{\"m\":[\"" + a + sp + "]\",{\"" + sp + "\":[" + std::to_string(pad % 3 * 7) + "]}],\"z\":1}");
      // The split scan checks nothing else of its strings: a long tail keeps its vector loads going.
      texts.push_back("{\"m\":[\"" + a + sp + "]\",{\"k\":[" + std::to_string(pad) + "]}],\"z\":\"" + std::string(80, 'c') + "\"}");
    }
    texts.push_back("[\"" + a);
    texts.push_back("[\"" + a + "\\");
    texts.push_back("{\"m\":[\"" + a + "\"");
  }
  return texts;
}

}  // namespace

TEST(JsonKernels, EveryKernelReadsLikeTheScalarOne) {
  // The string scan and simdjson's index pass run on the kernel picked for the CPU; forced onto
  // each kernel the machine runs, every entry point gives what the scalar kernel gives. Each
  // kernel reads on a fresh thread, whose kept parsers are made on it.
  const std::string picked(util::json::kernel());
  ASSERT_FALSE(picked.empty());
  EXPECT_FALSE(util::json::force_kernel("no such kernel"));
  EXPECT_EQ(util::json::kernel(), picked);
  const auto texts = kernel_probe_texts();
  auto read_all = [&](const std::string& name) {
    std::vector<std::string> got;
    std::thread([&] {
      if (!util::json::force_kernel(name)) return;
      EXPECT_EQ(util::json::kernel(), name);
      for (const auto& t : texts) got.push_back(kernel_probe_readings(t));
    }).join();
    return got;
  };
  const auto scalar = read_all("fallback");
  ASSERT_EQ(scalar.size(), texts.size());
  // simdjson's scalar index pass lets some broken texts through that its vector ones refuse (a
  // stray quote leaves a string open), which then fail later as a bad structure, at a position:
  // its reason and that position are left out when comparing with it. The vector kernels agree
  // to the letter.
  auto without_reason = [](std::string s) {
    for (size_t at = 0; (at = s.find("invalid JSON (", at)) != std::string::npos;) {
      at += 14;
      s.erase(at, s.find(')', at) - at);
      if (s.compare(at + 1, 9, " at byte ") == 0) {
        size_t to = at + 10;
        while (to < s.size() && std::isdigit(static_cast<unsigned char>(s[to]))) ++to;
        s.erase(at + 1, to - at - 1);
      }
    }
    return s;
  };
  std::vector<std::string> vector_ref;
  size_t ran = 0;
  for (const char* name : {"westmere", "haswell", "icelake"}) {
    const auto got = read_all(name);
    if (got.empty()) continue;  // not on this CPU
    ++ran;
    ASSERT_EQ(got.size(), texts.size());
    if (vector_ref.empty()) vector_ref = got;
    for (size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(without_reason(got[i]), without_reason(scalar[i])) << name << " on " << testing::PrintToString(texts[i]);
      EXPECT_EQ(got[i], vector_ref[i]) << name << " on " << testing::PrintToString(texts[i]);
    }
  }
  util::json::force_kernel(picked);
  EXPECT_EQ(util::json::kernel(), picked);
#if defined(__x86_64__)
  EXPECT_GE(ran, 1u);  // SSE2 is always there
#endif
  // Spot checks that the table holds what it should.
  auto reading_of = [&](const std::string& t) { return scalar[std::find(texts.begin(), texts.end(), t) - texts.begin()]; };
  EXPECT_NE(reading_of("{}").find("tree {}\nreader ok at 2\ncheck ok\ncut {"), std::string::npos) << reading_of("{}");
  EXPECT_NE(reading_of("\"\\ud800\"").find("reader error invalid escape in a string at byte 1"), std::string::npos)
      << reading_of("\"\\ud800\"");
  EXPECT_NE(reading_of("[\"aaa").find("reader error"), std::string::npos) << reading_of("[\"aaa");
}
