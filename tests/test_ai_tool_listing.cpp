#include <gtest/gtest.h>

#include "ai/tool_listing.hpp"
#include "config/config.hpp"
#include "registry/tool_store.hpp"
#include "state/ctx.hpp"
#include "support/tools.hpp"
#include "test_support.hpp"

using nlohmann::json;

namespace {

using qav_test::tool;

const json kReadSchema = json::parse(
    R"({"type":"object","properties":{"path":{"type":"string"},"limit":{"type":"integer"}},"required":["path"]})");

struct ListingFixture {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  explicit ListingFixture(std::vector<registry::ToolDef> tools) { ctx->tools.set(std::move(tools)); }
};

constexpr const char* kTextClosing =
    "- run_script: run a piece of code temporarily with a local interpreter (not persisted). Params "
    "{\"runtime\":string,\"code\":string,\"params\":object}\n"
    "- add_memory: store a long-term memory. Params {\"content\":string,\"kind\":string}\n"
    "- memory: fetch full memory text by id. Params {\"id\":string}";
constexpr const char* kNativeClosing =
    "- run_script: run a piece of code temporarily with a local interpreter (not persisted)\n"
    "- add_memory: store a long-term memory\n"
    "- memory: fetch full memory text by id (see Memories topics)";

}  // namespace

TEST(CompactSchema, Signatures) {
  struct Case {
    const char* schema;
    const char* want;
  };
  const Case cases[] = {
      {R"({"type":"object","properties":{"path":{"type":"string"},"limit":{"type":"integer"}},"required":["path"]})",
       R"({"limit:integer(optional),path:string"})"},
      {R"({"type":"object","properties":{}})", ""},
      {R"({"type":"object"})", ""},
      {R"("not a schema")", ""},
      {R"({"properties":[1,2]})", ""},
      // "required" as a string: everything optional; a required name that is no property: no effect.
      {R"({"properties":{"a":{"type":"string"}},"required":"a"})", R"J({"a:string(optional)"})J"},
      {R"({"properties":{"a":{"type":"string"}},"required":["zz",1]})", R"J({"a:string(optional)"})J"},
      // Keys sorted byte by byte, written unescaped even when they hold the separators.
      {R"({"properties":{"b":{},"a,b:c":{"type":"x"}},"required":["b"]})", R"({"a,b:c:x(optional),b:any"})"},
      {R"({"properties":{"x":{"type":""}},"required":["x"]})", R"({"x:"})"},
      {R"({"properties":{"opts":{"type":"object","properties":{"x":{"type":"number"}},"required":["x"]}}})",
       R"J({"opts:{"x:number"}(optional)"})J"},
      {R"({"properties":{"l":{"type":"array","items":{"type":"object","properties":{"name":{"type":"string"}},"required":["name"]}}},"required":["l"]})",
       R"({"l:[{"name:string"}]"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ai::compact_schema(json::parse(c.schema)), c.want) << c.schema;
}

TEST(CompactSchema, TypeHints) {
  struct Case {
    const char* schema;
    const char* want;
  };
  const Case cases[] = {
      {R"({"type":"array","items":{"type":"string"}})", "[string]"},
      {R"({"type":"array"})", "[any]"},
      {R"({"type":"array","items":5})", "[any]"},
      {R"({"enum":["low","high",3]})", "enum[low|high]"},
      {R"({"enum":[3]})", "enum"},
      {R"({"enum":[]})", "enum"},
      {R"({"enum":"low"})", "any"},
      {R"({"type":["string","null"]})", "any"},
      {R"({"type":["string"],"enum":["a"]})", "enum[a]"},
      {R"({"type":"string","enum":["a","b"]})", "string"},
      {R"({"type":"object"})", "object"},
      {R"({"type":"object","properties":{}})", "object"},
      {R"({})", "any"},
      {R"(null)", "any"},
      {R"([1])", "any"},
  };
  for (const auto& c : cases) EXPECT_EQ(ai::schema_type_hint(json::parse(c.schema)), c.want) << c.schema;
}

TEST(CompactSchema, DeepSchemasStopAtTheDepthCap) {
  // Arrays nested far deeper than the cap: the first kSchemaDepthCap levels render, the rest is "any".
  json deep = {{"type", "string"}};
  for (int i = 0; i < 1000; ++i) deep = json{{"type", "array"}, {"items", std::move(deep)}};
  const std::string open(ai::kSchemaDepthCap, '['), close(ai::kSchemaDepthCap, ']');
  EXPECT_EQ(ai::schema_type_hint(deep), open + "any" + close);

  // Within the cap nothing is lost.
  json shallow = {{"type", "string"}};
  for (std::size_t i = 0; i + 1 < ai::kSchemaDepthCap; ++i) shallow = json{{"type", "array"}, {"items", shallow}};
  EXPECT_EQ(ai::schema_type_hint(shallow), std::string(ai::kSchemaDepthCap - 1, '[') + "string" +
                                               std::string(ai::kSchemaDepthCap - 1, ']'));

  // Nested objects count their levels the same way, and the signature stays one line.
  json obj = {{"type", "integer"}};
  for (int i = 0; i < 1000; ++i) obj = json{{"type", "object"}, {"properties", {{"a", std::move(obj)}}}};
  std::string want = "any";
  for (std::size_t i = 0; i + 1 < ai::kSchemaDepthCap; ++i) want = "{\"a:" + want + "(optional)\"}";
  EXPECT_EQ(ai::compact_schema(obj), "{\"a:" + want + "(optional)\"}");
}

TEST(ToolsManifest, OfferedToolsInRegistryOrder) {
  ListingFixture f({tool("zeta", "z", kReadSchema), tool("screen", "s"),
                    tool("off", "o", {}, registry::kind::Remote{"u"}, false),
                    tool("alpha", "a", json("not an object"), registry::kind::Mcp{"srv", "t"})});
  EXPECT_EQ(ai::tools_manifest(*f.ctx),
            json::parse(R"([{"description":"z","id":"id-zeta","name":"zeta","parameters":)" + kReadSchema.dump() +
                        R"(},{"description":"a","id":"id-alpha","name":"alpha","parameters":"not an object"}])"));
  // Keys come out sorted.
  EXPECT_EQ(ai::tools_manifest(*f.ctx)[0].dump().substr(0, 16), R"({"description":")");

  f.ctx->config.lock()->tool_screen = true;
  EXPECT_EQ(ai::tools_manifest(*f.ctx).size(), 3u);
  f.ctx->tools.set({tool("x", "x", {}, registry::kind::Builtin{"h"}, false)});
  EXPECT_EQ(ai::tools_manifest(*f.ctx), json::array());
}

TEST(ToolsAtAGlance, TextFormExample) {
  ListingFixture f({tool("demo_search", "Web search", json::object(), registry::kind::Mcp{"srv", "search"}),
             tool("demo_read", "Read a text file", kReadSchema)});
  EXPECT_EQ(ai::dynamic_tools_at_a_glance(*f.ctx, false),
            std::string("- demo_read: Read a text file. Params {\"limit:integer(optional),path:string\"}\n"
                        "- demo_search (MCP): Web search\n") +
                kTextClosing);
  EXPECT_EQ(ai::dynamic_tools_at_a_glance(*f.ctx, true),
            std::string("- demo_read: Read a text file\n- demo_search (MCP): Web search\n") + kNativeClosing);
}

TEST(ToolsAtAGlance, NoOfferedToolLeavesTheFixedLines) {
  ListingFixture f({tool("a", "a", kReadSchema, registry::kind::Builtin{"h"}, false), tool("screen", "s"),
             tool("view_image", "v")});
  EXPECT_EQ(ai::dynamic_tools_at_a_glance(*f.ctx, false), kTextClosing);
  EXPECT_EQ(ai::dynamic_tools_at_a_glance(*f.ctx, true), kNativeClosing);
  f.ctx->config.lock()->tool_screen = true;
  EXPECT_EQ(ai::dynamic_tools_at_a_glance(*f.ctx, true), std::string("- screen: s\n") + kNativeClosing);
}

TEST(ToolsAtAGlance, OrderLabelsAndShell) {
  const json bare = {{"type", "object"}, {"properties", json::object()}};
  ListingFixture f({
      tool("Zeta", "upper z"),
      tool("shell", "own shell text", {{"type", "object"}, {"properties", {{"command", {{"type", "string"}}}}}, {"required", {"command"}}}),
      tool("alpha", "second alpha", bare, registry::kind::Script{"c"}),
      tool("Shell", "capital shell", {}, registry::kind::Remote{"u"}),
      tool("Alpha", "first Alpha", {}, registry::kind::Interpreter{"py", "c"}),
      tool("empty", ""),
      tool("multi", "line one\nline two", kReadSchema, registry::kind::Mcp{"s", "t"}),
      tool("Ölsen", "non-ASCII sorts after ASCII"),
  });
  // 'alpha' and 'Alpha' are equal after lower-casing and keep their registry order.
  EXPECT_EQ(ai::dynamic_tools_at_a_glance(*f.ctx, false),
            std::string("- alpha (self-added): second alpha\n"
                        "- Alpha (self-added): first Alpha\n"
                        "- empty: \n"
                        "- multi (MCP): line one\nline two. Params {\"limit:integer(optional),path:string\"}\n"
                        "- shell: run command lines (POSIX shell syntax; use / style paths, e.g. /Users/xxx and "
                        "/home/xxx). Params {\"command:string\"}\n"
                        "- Shell (remote): capital shell\n"
                        "- Zeta: upper z\n"
                        "- Ölsen: non-ASCII sorts after ASCII\n") +
                kTextClosing);
  EXPECT_EQ(ai::dynamic_tools_at_a_glance(*f.ctx, true),
            std::string("- alpha (self-added): second alpha\n"
                        "- Alpha (self-added): first Alpha\n"
                        "- empty: \n"
                        "- multi (MCP): line one\nline two\n"
                        "- shell: own shell text\n"
                        "- Shell (remote): capital shell\n"
                        "- Zeta: upper z\n"
                        "- Ölsen: non-ASCII sorts after ASCII\n") +
                kNativeClosing);
}
