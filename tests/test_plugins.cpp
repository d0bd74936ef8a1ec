// Plug-ins: the manifest reader, the scan of the plug-ins folder, the synchronisation into the
// tool, skill and memory stores (read back with jq), the listing, the prompt fragment, the
// window's three commands, and plug-in tools at work in the registry and in a native turn.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "config/config.hpp"
#include "fakes/fake_provider.hpp"
#include "commands/plugins.hpp"
#include "ipc/bodies.hpp"
#include "ipc/dispatcher.hpp"
#include "agent/turn.hpp"
#include "ai/settings_store.hpp"
#include "audit/log.hpp"
#include "memory/store.hpp"
#include "plugins/plugin.hpp"
#include "plugins/schedule.hpp"
#include "plugins/sync.hpp"
#include "plugins/table.hpp"
#include "events/bus.hpp"
#include "registry/dispatch.hpp"
#include "registry/registry.hpp"
#include "registry/tool_store.hpp"
#include "runtime/store.hpp"
#include "script_runtime/script_runtime.hpp"
#include "session/session.hpp"
#include "state/ctx.hpp"
#include "support/process.hpp"
#include "test_paths.hpp"
#include "worker/host.hpp"
#include "test_support.hpp"
#include "trace/trace.hpp"
#include "util/json.hpp"

namespace fs = std::filesystem;
using util::json::Json;

namespace {

void plg_write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// jq's compact output for `filter` over a file, without the final line feed.
std::string plg_jq(const fs::path& file, const std::string& filter) {
  auto r = testsupport::run_process({"jq", "-c", filter, file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

std::string plg_python() {
  if (fs::exists("/usr/bin/python3")) return "/usr/bin/python3";
  return qav_test::find_program("python3");
}

std::vector<std::string> plg_split(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    const size_t at = s.find(sep, from);
    out.push_back(s.substr(from, at - from));
    if (at == std::string::npos) return out;
    from = at + sep.size();
  }
}

}  // namespace

TEST(PluginManifest, StrictReadingTable) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {R"({})", ""},
      {R"({"name":"x","name":"y"})", "duplicate field `name`"},
      {R"({"tools":[{"name":"t","kind":"script","kind":"script"}]})", "duplicate field `kind` at tools[0]"},
      {R"({"name":null})", "invalid type: null, expected a string at name"},
      {R"({"tools":[{"description":"d"}]})", "missing field `name` at tools[0]"},
      {R"({"tools":[[]]})", "invalid length 0, expected struct PluginTool with 7 elements at tools[0]"},
      {R"({"skills":[[]]})", "invalid length 0, expected struct PluginSkill with 2 elements at skills[0]"},
      {R"({"jobs":[["j"]]})", "invalid length 1, expected struct PluginJob with 6 elements at jobs[0]"},
      {R"({"tools":[5]})", "invalid type: integer `5`, expected struct PluginTool at tools[0]"},
      {R"(7)", "invalid type: integer `7`, expected struct Plugin"},
      {R"({"tools":[{"name":"t","code":null,"file":null,"parameters":[1,"x"]}],"Tools":5,"extra":{}})", ""},
      {R"({"jobs":[{"name":"j","schedule":"every 5m","session":null}]})", ""},
      {R"({"version":1})", "invalid type: integer `1`, expected a string at version"},
  };
  for (const auto& c : cases) {
    auto r = plugins::read_manifest(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text << " -> " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
  // Defaults, positional records, null as absent and any value for the parameters.
  auto p = plugins::read_manifest(
      R"(["ignored","N","1","D",[["t","",null,"script","",null,"f.py"],{"name":"u","parameters":[]}],["p"],[["s"]],["m"],[["j","daily 9:00"]]])");
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->name, "N");
  ASSERT_EQ(p->tools.size(), 2u);
  EXPECT_EQ(p->tools[0].kind, "script");
  EXPECT_FALSE(p->tools[0].code.has_value());
  EXPECT_EQ(p->tools[0].file, "f.py");
  EXPECT_TRUE(p->tools[0].parameters.is_null());
  EXPECT_EQ(p->tools[1].kind, "interpreter");
  EXPECT_EQ(p->tools[1].parameters, Json::array());
  EXPECT_EQ(p->skills[0].summary, "");
  EXPECT_EQ(p->jobs[0].schedule, "daily 9:00");
  EXPECT_FALSE(p->jobs[0].session.has_value());
}

TEST(PluginManifest, SanitizeAndNames) {
  EXPECT_EQ(plugins::sanitize("fetch.page"), "fetch_page");
  EXPECT_EQ(plugins::sanitize("中文"), "__");
  EXPECT_EQ(plugins::sanitize("aZ9-é😀"), "aZ9___");
  EXPECT_EQ(plugins::tool_id("my-plug", "fetch.page"), "plugin::my-plug::fetch_page");
  EXPECT_EQ(plugins::tool_name("my-plug", "fetch.page"), "p_my_plug_fetch_page");
  EXPECT_EQ(plugins::tool_id("x", ""), "plugin::x::");
  EXPECT_EQ(plugins::tool_name("x", ""), "p_x_");
}

TEST(PluginManifest, CodeFilesStayInsideTheirFolder) {
  qav_test::TempDir dir;
  const fs::path folder = dir.path() / "plugins" / "p";
  plg_write(folder / "ok.py", "print(1)");
  plg_write(folder / "empty.py", "");
  plg_write(folder / "sub" / "deep.py", "deep");
  plg_write(dir.path() / "plugins" / "x", "SECRET");
  plg_write(dir.path() / "secret.txt", "SECRET");
  fs::create_symlink(dir.path() / "secret.txt", folder / "link.txt");
  fs::create_symlink(folder / "ok.py", folder / "inner-link.py");

  struct Case {
    std::optional<std::string> file;
    std::optional<std::string> code;
    std::optional<std::string> want;
    bool refused;
  };
  const std::string abs_secret = (dir.path() / "secret.txt").string();
  const std::string abs_inside = (folder / "ok.py").string();
  const Case cases[] = {
      {"ok.py", "inline", "print(1)", false},
      {"empty.py", "inline", "", false},
      {"sub/deep.py", std::nullopt, "deep", false},
      {"sub/../ok.py", std::nullopt, "print(1)", false},
      {"inner-link.py", std::nullopt, "print(1)", false},
      {abs_inside, std::nullopt, "print(1)", false},
      {"missing.py", "  code  ", "  code  ", false},
      {"missing.py", "   ", std::nullopt, false},
      {std::nullopt, "\n\t", std::nullopt, false},
      {"sub", "fallback", "fallback", false},
      {"../x", "fallback", "fallback", true},
      {"../x", std::nullopt, std::nullopt, true},
      {abs_secret, std::nullopt, std::nullopt, true},
      {"link.txt", "c", "c", true},
      {"..", std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    std::string refused;
    EXPECT_EQ(plugins::resolve_code(folder, c.file, c.code, &refused), c.want) << c.file.value_or("-");
    EXPECT_EQ(!refused.empty(), c.refused) << c.file.value_or("-") << " " << refused;
  }
}

// Files that are no regular files, or are huge, neither hold the synchronisation nor swell the
// tool list: a FIFO manifest and job state file, a manifest linked to an endless device, a code
// file over the cap, and more code in all than one synchronisation registers.
TEST(PluginFiles, FifosDevicesAndHugeFilesNeitherHangNorSwell) {
  qav_test::TempDir dir;
  const fs::path pdir = dir.path() / "toolhomes" / "plugins";
  fs::create_directories(pdir / "fifo");
  ASSERT_EQ(::mkfifo((pdir / "fifo" / "plugin.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((pdir / "_jobs.json").c_str(), 0600), 0);
  fs::create_directories(pdir / "zero");
  fs::create_symlink("/dev/zero", pdir / "zero" / "plugin.json");
  plg_write(pdir / "big" / "plugin.json", R"({"tools":[{"name":"t1","kind":"script","file":"big.js"},
    {"name":"t2","kind":"script","file":"big.js","code":"small"}]})");
  plg_write(pdir / "big" / "big.js", "");
  fs::resize_file(pdir / "big" / "big.js", size_t{16} << 20);
  std::string many = R"({"tools":[)";
  for (int i = 0; i < 17; ++i) many += (i ? "," : "") + fmt::format(R"({{"name":"m{}","kind":"script","file":"mib.js"}})", i);
  plg_write(pdir / "many" / "plugin.json", many + "]}");
  plg_write(pdir / "many" / "mib.js", std::string(plugins::kMaxCodeFileBytes, 'x'));

  auto ctx = state::Ctx::load_from(dir.path());
  std::packaged_task<plugins::SyncReport()> work([ctx] {
    EXPECT_TRUE(plugins::load_job_state(ctx->data_dir).empty());
    return plugins::sync(*ctx);
  });
  auto done = work.get_future();
  std::thread(std::move(work)).detach();  // left behind only when the test fails
  // About ten seconds on a loaded machine; a sanitizer build reads and hashes several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr std::chrono::seconds bound{120};
#else
  constexpr std::chrono::seconds bound{30};
#endif
  ASSERT_EQ(done.wait_for(bound), std::future_status::ready);
  auto report = done.get();
  std::ranges::sort(report.errors);
  EXPECT_EQ(report.errors, (std::vector<std::string>{
                               "big: tool `t1`: file `big.js` is larger than 1 MiB",
                               "big: tool `t2`: file `big.js` is larger than 1 MiB",
                               "fifo: plugin.json missing or unreadable",
                               "many: tool `m15` skipped: plug-in tools hold more than 16 MiB of code in all",
                               "many: tool `m16` skipped: plug-in tools hold more than 16 MiB of code in all",
                               "zero: plugin.json missing or unreadable",
                           }));
  EXPECT_EQ(report.tools, 16u);  // t2 with its inline code, and m0..m14 beside it
  EXPECT_LT(fs::file_size(dir.path() / "tools.json"), size_t{17} << 20);
  // A manifest over its cap is named as such.
  plg_write(pdir / "fat" / "plugin.json", "{}" + std::string(plugins::kMaxManifestBytes, ' '));
  const auto scanned = plugins::scan(pdir).errors;
  EXPECT_NE(std::ranges::find(scanned, "fat: plugin.json is larger than 1 MiB"), scanned.end());
}

namespace {

// A data directory with a plug-ins folder of many kinds of plug-ins, and a context on it.
struct PluginSync : testing::Test {
  qav_test::TempDir dir;
  fs::path pdir = dir.path() / "toolhomes" / "plugins";
  std::shared_ptr<state::Ctx> ctx;
  trace::Tracer tracer;

  void SetUp() override {
    plg_write(pdir / "B" / "plugin.json", R"({"name":"  ","prompts":["  Use B.  ","   "]})");
    plg_write(pdir / "a" / "plugin.json", R"({"name":"Alpha","version":"1.0","description":"first",
      "tools":[{"name":"hello","runtime":" python3 ","file":"hello.py","description":"Says hello."}],
      "skills":[{"name":" s1 ","summary":" sum "}],
      "memories":["","  padded  "],
      "jobs":[{"name":"j","schedule":"every 1h"}]})");
    plg_write(pdir / "a" / "hello.py", "import json,sys\nprint(json.dumps({'hi': json.load(sys.stdin)}))\n");
    fs::create_directories(pdir / "broken");
    plg_write(pdir / "bad" / "plugin.json", "{not json");
    plg_write(pdir / "demo" / "plugin.json", R"({"id":"other","prompts":["First rule.","  Second rule.\n"]})");
    plg_write(pdir / "x", "SECRET-X");
    plg_write(dir.path() / "secret.txt", "SECRET-ABS");
    plg_write(pdir / "my-plug" / "empty.py", "");
    plg_write(pdir / "my-plug" / "plugin.json", R"J({"tools":[
      {"name":"fetch.page","kind":"script","code":"return 1"},
      {"name":"中文","runtime":"python3","code":"print(1)","parameters":[]},
      {"name":"a-b","kind":"script","code":"ab1"},
      {"name":"a_b","kind":"script","code":"ab2"},
      {"name":"","kind":"script","code":"empty name","description":"   "},
      {"name":"outside","kind":"script","file":"../x","code":"inline wins"},
      {"name":"absolute","kind":"script","file":")J" + (dir.path() / "secret.txt").string() + R"J("},
      {"name":"noruntime","code":"print(1)"},
      {"name":"capital","kind":"Script","code":"print(1)"},
      {"name":"capital-rt","kind":"Script","runtime":"python3","code":"print(1)"},
      {"name":"missingfile","kind":"script","file":"nope.py","code":"fallback"},
      {"name":"emptyfile","kind":"script","file":"empty.py","code":"unused"},
      {"name":"blank","kind":"script","file":"nope.py","code":"  "}]})J");
    fs::create_directories(dir.path() / "elsewhere" / "target");
    plg_write(dir.path() / "elsewhere" / "target" / "plugin.json",
              R"({"tools":[{"name":"t","kind":"script","code":"linked code"}]})");
    fs::create_directory_symlink(dir.path() / "elsewhere" / "target", pdir / "linked");
    plg_write(pdir / "positional" / "plugin.json",
              R"(["", "Positional", "2.0", "by position", [["tool1", "", null, "script", "", "code1"]], [], [["skill-p"]], [], [["job1","every 5m"]]])");
    plg_write(pdir / "dup" / "plugin.json", R"({"name":"x","name":"y"})");
    ctx = state::Ctx::load_from(dir.path());
    tracer.init(dir.path());
  }

  std::vector<std::string> trace_lines() {
    std::ifstream in(dir.path() / "trace.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      if (line.find("| plugins |") != std::string::npos) out.push_back(line.substr(line.find("| plugins | ") + 12));
    return out;
  }
};

}  // namespace

TEST_F(PluginSync, StoresListingPromptAndTraceOfAFixtureTree) {
  auto report = plugins::sync(*ctx, tracer);

  // Plug-ins sorted bytewise, disabled ones included; the manifest's id never counts.
  std::vector<std::string> ids;
  for (const auto& p : ctx->plugins.list.get()) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "demo", "linked", "my-plug", "positional"}));

  const fs::path tools = dir.path() / "tools.json";
  EXPECT_EQ(plg_jq(tools, R"([.[] | select(.created_by|startswith("plugin:")) | [.id, .name, .kind.kind, (.kind.runtime // "-"), .kind.code, .created_by, .enabled]])"),
            R"J([["plugin::a::hello","p_a_hello","interpreter","python3","import json,sys\nprint(json.dumps({'hi': json.load(sys.stdin)}))\n","plugin:a",true],)J"
            R"J(["plugin::linked::t","p_linked_t","script","-","linked code","plugin:linked",true],)J"
            R"J(["plugin::my-plug::fetch_page","p_my_plug_fetch_page","script","-","return 1","plugin:my-plug",true],)J"
            R"J(["plugin::my-plug::__","p_my_plug___","interpreter","python3","print(1)","plugin:my-plug",true],)J"
            R"J(["plugin::my-plug::a_b","p_my_plug_a_b","script","-","ab1","plugin:my-plug",true],)J"
            R"J(["plugin::my-plug::","p_my_plug_","script","-","empty name","plugin:my-plug",true],)J"
            R"J(["plugin::my-plug::outside","p_my_plug_outside","script","-","inline wins","plugin:my-plug",true],)J"
            R"J(["plugin::my-plug::capital_rt","p_my_plug_capital_rt","interpreter","python3","print(1)","plugin:my-plug",true],)J"
            R"J(["plugin::my-plug::missingfile","p_my_plug_missingfile","script","-","fallback","plugin:my-plug",true],)J"
            R"J(["plugin::my-plug::emptyfile","p_my_plug_emptyfile","script","-","","plugin:my-plug",true],)J"
            R"J(["plugin::positional::tool1","p_positional_tool1","script","-","code1","plugin:positional",true]])J");
  EXPECT_EQ(plg_jq(tools, R"([.[] | select(.id=="plugin::a::hello" or .id=="plugin::my-plug::__" or .id=="plugin::my-plug::") | [.description, .parameters]])"),
            R"([["Says hello.",{"properties":{},"type":"object"}],["Plugin `my-plug` tool `中文`",[]],["   ",{"properties":{},"type":"object"}]])");
  // Nothing outside a plug-in's folder reached the tool list.
  EXPECT_EQ(plg_jq(tools, R"([.[] | select(.kind.code // "" | test("SECRET"))] | length)"), "0");

  EXPECT_EQ(plg_jq(dir.path() / "skills.json", R"([.[] | select(.source|startswith("plugin:")) | [.id, .name, .summary, .source]])"),
            R"([["1"," s1 "," sum ","plugin:a"],["2","skill-p","","plugin:positional"]])");
  EXPECT_EQ(plg_jq(dir.path() / "memories.json", R"([.[] | [.id, .kind, .content, .source]])"),
            R"([["1","raw","","plugin:a"],["2","raw","  padded  ","plugin:a"]])");

  // Both trace lines; the scan errors in the folder listing's order, whatever that is.
  const auto lines = trace_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "sync: 6 plugin(s), 11 plugin tool(s), 2 memory(ies), 2 skill(s), 6 err(s)");
  ASSERT_TRUE(lines[1].starts_with("scan errors: "));
  auto errors = plg_split(lines[1].substr(13), "; ");
  EXPECT_EQ(errors, report.errors);
  std::ranges::sort(errors.begin(), errors.begin() + 3);
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "bad: invalid JSON (JSON document ended early in the middle of an object or array.) at byte 0",
                        "broken: plugin.json missing or unreadable",
                        "dup: duplicate field `name`",
                        "my-plug: tool `a_b` skipped: id `plugin::my-plug::a_b` or name `p_my_plug_a_b` is taken",
                        "my-plug: tool `outside`: file `../x` is outside the plug-in folder",
                        "my-plug: tool `absolute`: file `" + (dir.path() / "secret.txt").string() +
                            "` is outside the plug-in folder",
                    }))
      << lines[1];

  // The listing and the prompt fragment, byte for byte.
  const Json listed = plugins::list(*ctx);
  EXPECT_EQ(listed["dir"], pdir.string());
  EXPECT_EQ(listed["plugins"][0].dump(),
            R"({"description":"","enabled":true,"id":"B","jobs":[],"memories":0,"name":"B","prompts":2,"skills":0,"tools":[],"version":""})");
  EXPECT_EQ(listed["plugins"][1].dump(),
            R"({"description":"first","enabled":true,"id":"a","jobs":[{"name":"j","schedule":"every 1h"}],"memories":2,"name":"Alpha","prompts":0,"skills":1,"tools":["hello"],"version":"1.0"})");
  EXPECT_EQ(listed["plugins"][4]["tools"].size(), 13u);  // skipped tools are listed too
  EXPECT_EQ(plugins::prompt_fragment(*ctx),
            "\n## Plugin instructions\n### Plugin `B`\nUse B.\n### Plugin `demo`\nFirst rule.\n### Plugin `demo`\nSecond rule.\n");
}

TEST_F(PluginSync, RepeatedSyncsReplaceAndKeepWhatTheUserOwns) {
  // A user's own skill and memory, and the ids they hold.
  ctx->skills.lock()->push_back(memory::Skill{"7", "t", "mine", "", "user"});
  ctx->memories.lock()->push_back(memory::Memory{"3", "t", "raw", "my memory", "agent"});
  plugins::sync(*ctx, tracer);
  ASSERT_TRUE(registry::set_enabled(*ctx, "plugin::a::hello", false).has_value());
  plugins::sync(*ctx, tracer);
  plugins::sync(*ctx, tracer);

  auto tools = ctx->tools.get();
  size_t marked = 0;
  for (const auto& t : tools) {
    if (!t.created_by.starts_with("plugin:")) continue;
    ++marked;
    EXPECT_EQ(t.enabled, t.id != "plugin::a::hello") << t.id;  // the paused tool stays paused
  }
  EXPECT_EQ(marked, 11u);
  EXPECT_EQ(plg_jq(dir.path() / "skills.json", "[.[] | [.id, .name]]"), R"([["7","mine"],["8"," s1 "],["9","skill-p"]])");
  EXPECT_EQ(plg_jq(dir.path() / "memories.json", "[.[] | [.id, .content]]"),
            R"([["3","my memory"],["4",""],["5","  padded  "]])");

  // Without the folder every contribution goes, and the counts are all 0.
  fs::remove_all(pdir);
  auto report = plugins::sync(*ctx, tracer);
  EXPECT_EQ(report.plugins + report.tools + report.memories + report.skills + report.errors.size(), 0u);
  EXPECT_EQ(trace_lines().back(), "sync: 0 plugin(s), 0 plugin tool(s), 0 memory(ies), 0 skill(s), 0 err(s)");
  EXPECT_EQ(plg_jq(dir.path() / "tools.json", R"([.[] | select(.created_by|startswith("plugin:"))] | length)"), "0");
  EXPECT_EQ(plg_jq(dir.path() / "skills.json", "[.[] | .name]"), R"(["mine"])");
  EXPECT_EQ(plg_jq(dir.path() / "memories.json", "[.[] | .content]"), R"(["my memory"])");
  EXPECT_TRUE(ctx->plugins.list.get().empty());
  EXPECT_EQ(plugins::prompt_fragment(*ctx), "");
}

TEST_F(PluginSync, WindowCommandsToggleRefreshAndList) {
  auto d = ipc::make_dispatcher(ctx);
  auto call = [&](std::string_view name, std::string_view args) {
    auto a = d->call(name, args);
    EXPECT_TRUE(a.ok) << name << " " << a.value.dump();
    return a.value;
  };
  EXPECT_EQ(call("list_plugins", "{}"), (Json{{"dir", pdir.string()}, {"plugins", Json::array()}}));
  EXPECT_EQ(call("refresh_plugins", "{}"), (Json{{"count", 6}, {"ok", true}}));
  auto has = [&](std::string_view id) {
    for (const auto& t : ctx->tools.get())
      if (t.id == id) return true;
    return false;
  };
  ASSERT_TRUE(has("plugin::a::hello"));

  EXPECT_EQ(call("toggle_plugin", R"({"id":"a","enabled":false})"), (Json{{"ok", true}}));
  EXPECT_EQ(call("toggle_plugin", R"({"id":"a","enabled":false})"), (Json{{"ok", true}}));
  EXPECT_EQ(call("toggle_plugin", R"({"id":"demo","enabled":false})"), (Json{{"ok", true}}));
  EXPECT_EQ(plg_jq(dir.path() / "config.json", ".disabled_plugins"), R"(["a","demo"])");
  EXPECT_FALSE(has("plugin::a::hello"));
  EXPECT_EQ(plg_jq(dir.path() / "tools.json", R"([.[] | select(.created_by=="plugin:a")] | length)"), "0");
  EXPECT_EQ(plg_jq(dir.path() / "skills.json", R"([.[] | select(.source=="plugin:a")] | length)"), "0");
  EXPECT_EQ(plg_jq(dir.path() / "memories.json", R"([.[] | select(.source=="plugin:a")] | length)"), "0");
  EXPECT_EQ(plugins::prompt_fragment(*ctx), "\n## Plugin instructions\n### Plugin `B`\nUse B.\n");
  const Json listed = call("list_plugins", "{}");
  EXPECT_EQ(listed["plugins"][1]["enabled"], false);
  EXPECT_EQ(listed["plugins"].size(), 6u);

  // A paused tool stays paused across a refresh; switching back brings everything back.
  ASSERT_TRUE(registry::set_enabled(*ctx, "plugin::my-plug::fetch_page", false).has_value());
  EXPECT_EQ(call("toggle_plugin", R"({"id":"a","enabled":true})"), (Json{{"ok", true}}));
  EXPECT_EQ(call("toggle_plugin", R"({"id":"nobody","enabled":false})"), (Json{{"ok", true}}));
  EXPECT_EQ(call("refresh_plugins", "{}"), (Json{{"count", 6}, {"ok", true}}));
  EXPECT_EQ(plg_jq(dir.path() / "config.json", ".disabled_plugins"), R"(["demo","nobody"])");
  EXPECT_TRUE(has("plugin::a::hello"));
  EXPECT_EQ(plg_jq(dir.path() / "tools.json", R"([.[] | select(.id=="plugin::my-plug::fetch_page") | .enabled])"),
            "[false]");
  EXPECT_EQ(plg_jq(dir.path() / "skills.json", R"([.[] | select(.source=="plugin:a") | .name])"), R"([" s1 "])");
  EXPECT_EQ(plg_jq(dir.path() / "memories.json", R"([.[] | select(.source=="plugin:a")] | length)"), "2");

  // Every change audited by the user, in order.
  audit::Store log(dir.path());
  std::vector<std::string> seen;
  for (const auto& e : log.get().entries)
    if (e.action.starts_with("plugin."))
      seen.push_back(e.action + " " + e.target + " " + e.detail.dump() + (e.actor == "local-user" ? "" : " ?"));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(plugin.refresh plugins {"count":6})", R"(plugin.toggle a {"enabled":false})",
                      R"(plugin.toggle a {"enabled":false})", R"(plugin.toggle demo {"enabled":false})",
                      R"(plugin.toggle a {"enabled":true})", R"(plugin.toggle nobody {"enabled":false})",
                      R"(plugin.refresh plugins {"count":6})"}));

  // No folder: an empty list and count 0.
  fs::remove_all(pdir);
  EXPECT_EQ(call("refresh_plugins", "{}"), (Json{{"count", 0}, {"ok", true}}));
  EXPECT_EQ(call("list_plugins", "{}")["plugins"], Json::array());
}

TEST_F(PluginSync, InterpreterToolRunsThroughTheRegistryWithPython) {
  const std::string python = plg_python();
  if (python.empty()) GTEST_SKIP() << "python3 is not installed";
  ctx->runtimes.lock()->push_back(runtime::Runtime{"python3", "Python", python, "3", "py", "interpret", {}, false, true});
  script_runtime::install_interpreter_runner(*ctx);
  plugins::sync(*ctx, tracer);
  auto r = registry::invoke(*ctx, "plugin::a::hello", Json{{"x", 1}}, "test");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, (Json{{"hi", {{"x", 1}}}}));
}

TEST_F(PluginSync, NativeTurnOffersEachPluginToolNameOnce) {
  fakes::FakeProvider fake;
  fake.start();
  ctx->ai_config.lock()->providers = {{"p1", "Fake", "openai", fake.base_url() + "/v1", "sk-test", "m1", true}};
  ctx->config.lock()->compat_mode = false;
  auto s = session::Session::make("plug-ins");
  const std::string sid = s.id;
  ctx->sessions.lock()->sessions.push_back(std::move(s));
  events::Subscription front_end = ctx->events.subscribe_all([](const std::string&, const Json&) {});
  plugins::sync(*ctx, tracer);

  auto outcome = agent::run_turn(ctx, sid, "hello", {}, nullptr, {});
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  const auto requests = fake.requests();
  ASSERT_FALSE(requests.empty());
  const Json body = Json::parse(requests.front().body);
  std::set<std::string> names;
  size_t plugin_tools = 0;
  for (const auto& t : body["tools"]) {
    const std::string name = t["function"]["name"];
    EXPECT_TRUE(names.insert(name).second) << "offered twice: " << name;
    plugin_tools += name.starts_with("p_");
  }
  EXPECT_EQ(plugin_tools, 11u);
  EXPECT_TRUE(names.contains("p_my_plug_a_b"));
}

TEST_F(PluginSync, RealWorkerHoldsNewPluginSkillsAndInstructionsAfterARefresh) {
  fakes::FakeProvider fake;
  fake.start();
  ASSERT_TRUE(ctx->change_ai_config(
      [&](ai::AiConfig& c) { c.providers = {{"p1", "Fake", "openai", fake.base_url() + "/v1", "sk-test", "m1", true}}; }));
  ctx->role = state::Role::Desktop;
  worker::HostOptions options;
  options.executable = QAV_BINARY;
  options.ping_interval = std::chrono::milliseconds(300);
  options.delay_unit = std::chrono::milliseconds(50);
  auto task = worker::start_supervision(ctx, options);
  // As long as the program allows a start and its first ping (seconds for a sanitizer build).
  const auto until = std::chrono::steady_clock::now() + options.ready_timeout + options.ping_timeout;
  while (!worker::active(*ctx) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(worker::active(*ctx));

  // A skill only the refresh brings; the worker re-reads the stores when asked to.
  auto before = worker::post_worker(*ctx, "/w/chat_single", Json{{"session_id", "w1"}, {"message", "hi"}}, options);
  ASSERT_TRUE(before.has_value()) << before.error();
  EXPECT_EQ(fake.requests().back().body.find("fresh-plugin-skill"), std::string::npos);
  plg_write(pdir / "B" / "plugin.json", R"({"skills":[{"name":"fresh-plugin-skill"}],"prompts":["Fresh plug-in rule."]})");
  EXPECT_EQ(commands::refresh_plugins(*ctx)["count"], 6);
  std::string system;
  for (int attempt = 0; attempt < 50 && system.find("- fresh-plugin-skill") == std::string::npos; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto r = worker::post_worker(*ctx, "/w/chat_single", Json{{"session_id", "w1"}, {"message", "hi"}}, options);
    ASSERT_TRUE(r.has_value()) << r.error();
    const Json body = Json::parse(fake.requests().back().body);
    system = body["messages"][0]["content"].get<std::string>();
  }
  EXPECT_NE(system.find("- fresh-plugin-skill"), std::string::npos) << system;
  // The plug-ins' instructions reach the worker's turns too.
  EXPECT_NE(system.find("### Plugin `B`\nFresh plug-in rule."), std::string::npos) << system;
  worker::kill_child(*ctx);
  task.request_stop();
  task.wait();
}
