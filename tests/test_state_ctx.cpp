#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/approval_table.hpp"
#include "ai/settings_store.hpp"
#include "ai/usage.hpp"
#include "config/config.hpp"
#include "events/bus.hpp"
#include "goal/store.hpp"
#include "memory/store.hpp"
#include "registry/builtin_table.hpp"
#include "registry/tool_store.hpp"
#include "session/session.hpp"
#include "session/sync.hpp"
#include "state/ctx.hpp"
#include "support/process.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"

namespace {

std::string file(const qav_test::TempDir& d, const char* name) { return util::read_file(d.path() / name).value_or("<missing>"); }

}  // namespace

TEST(Ctx, FreshDirectoryYieldsDefaultStores) {
  qav_test::TempDir dir;
  auto data = dir.path() / "data";
  auto ctx = state::Ctx::load_from(data);
  struct stat st{};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* f : {"memories.json", "skills.json", "goals.json", "todos.json"})
    EXPECT_EQ(util::read_file(data / f), "[]") << f;
  // The tool list holds the built-in table alone.
  auto tools = ctx->tools.get();
  ASSERT_EQ(tools.size(), registry::builtin_tools().size());
  for (const auto& t : tools) EXPECT_TRUE(t.is_builtin()) << t.id;
  EXPECT_EQ(util::read_file(data / "tools.json"), util::json::to_text(tools, 2));
  EXPECT_TRUE(std::filesystem::exists(data / "config.json"));
  EXPECT_FALSE(std::filesystem::exists(data / "sessions.json"));  // the load writes no sessions
  auto store = ctx->sessions.get();
  ASSERT_EQ(store.sessions.size(), 1u);
  EXPECT_EQ(store.sessions[0].title, "默认对话");
  EXPECT_EQ(store.active, store.sessions[0].id);
  EXPECT_TRUE(ctx->approvals.lock()->empty());
  EXPECT_FALSE(ctx->auto_approve_all.load());
}

TEST(Ctx, RenumbersGoalsTodosMemoriesAndSkills) {
  qav_test::TempDir dir;
  const auto& d = dir.path();
  ASSERT_TRUE(util::write_atomic(d / "goals.json",
      R"([{"id":"7","ts":"t","updated_ts":"t","title":"a","detail":"","status":"active","source":"user","session_id":null},)"
      R"({"id":"3","ts":"t","updated_ts":"t","title":"b","detail":"","status":"active","source":"user"}])"));
  ASSERT_TRUE(util::write_atomic(d / "todos.json",
      R"([{"id":"9","ts":"t","goal_id":"3","content":"x","status":"pending","source":"user"},)"
      R"({"id":"4","ts":"t","goal_id":"42","content":"y","status":"pending","source":"user","session_id":"s"}])"));
  ASSERT_TRUE(util::write_atomic(d / "memories.json",
      R"([{"id":"x","ts":"t","kind":"raw","content":"c","source":"user"},["z","t","raw","d","ai"]])"));
  auto ctx = state::Ctx::load_from(d);
  EXPECT_EQ(file(dir, "goals.json"),
            R"([{"id":"1","ts":"t","updated_ts":"t","title":"a","detail":"","status":"active","source":"user","session_id":null},)"
            R"({"id":"2","ts":"t","updated_ts":"t","title":"b","detail":"","status":"active","source":"user","session_id":null}])");
  EXPECT_EQ(file(dir, "todos.json"),
            R"([{"id":"1","ts":"t","goal_id":"2","content":"x","status":"pending","source":"user","session_id":null},)"
            R"({"id":"2","ts":"t","goal_id":"42","content":"y","status":"pending","source":"user","session_id":"s"}])");
  EXPECT_EQ(file(dir, "memories.json"),
            R"([{"id":"1","ts":"t","kind":"raw","content":"c","source":"user"},{"id":"2","ts":"t","kind":"raw","content":"d","source":"ai"}])");
}

TEST(Ctx, GoalsAlreadyInOrderLeaveTodoGoalIdsAlone) {
  qav_test::TempDir dir;
  ASSERT_TRUE(util::write_atomic(dir.path() / "goals.json",
      R"([{"id":"1","ts":"t","updated_ts":"t","title":"a","detail":"","status":"active","source":"user"}])"));
  ASSERT_TRUE(util::write_atomic(dir.path() / "todos.json",
      R"([{"id":"5","ts":"t","goal_id":"9","content":"x","status":"pending","source":"user"}])"));
  auto ctx = state::Ctx::load_from(dir.path());
  EXPECT_EQ(ctx->todos.get()[0].goal_id, "9");
  EXPECT_EQ(ctx->todos.get()[0].id, "1");
}

TEST(Ctx, ToolMergeDropsStoredBuiltinsAndKeepsUserToolsInOrder) {
  qav_test::TempDir dir;
  ASSERT_TRUE(util::write_atomic(dir.path() / "tools.json", R"j([
    {"id":"builtin.gone","name":"gone","description":"","parameters":{},"kind":{"kind":"builtin","handler":"gone"},"created_by":"system","created_at":"t"},
    {"id":"tool-b","name":"b","description":"d","parameters":{"type":"object"},"kind":{"kind":"remote","url":"http://x"},"created_by":"local-user","created_at":"t","enabled":false},
    {"id":"tool-a","name":"a","description":"d","parameters":null,"kind":["interpreter","py","print(1)"],"created_by":"ai","created_at":"t"}
  ])j"));
  auto ctx = state::Ctx::load_from(dir.path());
  auto all = ctx->tools.get();
  const size_t builtins = registry::builtin_tools().size();
  ASSERT_EQ(all.size(), builtins + 2);
  EXPECT_EQ(all[0].id, "builtin.shell");
  EXPECT_EQ(file(dir, "tools.json"), util::json::to_text(all, 2));
  const std::vector<registry::ToolDef> tools(all.begin() + static_cast<std::ptrdiff_t>(builtins), all.end());
  EXPECT_EQ(tools[0].id, "tool-b");
  EXPECT_FALSE(tools[0].enabled);
  EXPECT_EQ(tools[1].id, "tool-a");
  EXPECT_TRUE(tools[1].enabled);
  EXPECT_NE(file(dir, "tools.json").find(R"j("kind": {
      "kind": "interpreter",
      "runtime": "py",
      "code": "print(1)"
    })j"), std::string::npos);
}

// The tool list is built at its first use: the start writes nothing, and the first use merges
// the built-in table with the file as the start read it, or as another process wrote it since
// (read again, not overwritten), and writes the list back.
TEST(Ctx, ToolListIsBuiltAtItsFirstUse) {
  const auto tool = [](const char* id) {
    return fmt::format(R"j([{{"id":"{}","name":"{}","description":"d","parameters":{{"type":"object"}},)j"
                       R"j("kind":{{"kind":"remote","url":"http://x"}},"created_by":"local-user","created_at":"t"}}])j",
                       id, id);
  };
  struct Case {
    const char* what;
    bool written_since;
    const char* listed;
  };
  const Case cases[] = {{"unchanged since the start", false, "tool-a"}, {"written by another process since", true, "tool-b"}};
  for (const auto& c : cases) {
    qav_test::TempDir dir;
    ASSERT_TRUE(util::write_atomic(dir.path() / "tools.json", tool("tool-a")));
    auto ctx = state::Ctx::load_from(dir.path());
    EXPECT_EQ(file(dir, "tools.json"), tool("tool-a")) << c.what;
    if (c.written_since) {
      ASSERT_TRUE(util::write_atomic(dir.path() / "tools.json", tool("tool-b")));
    }
    const auto all = ctx->tools.get();
    ASSERT_EQ(all.size(), registry::builtin_tools().size() + 1) << c.what;
    EXPECT_EQ(all.back().id, c.listed) << c.what;
    EXPECT_EQ(file(dir, "tools.json"), util::json::to_text(all, 2)) << c.what;
  }
}

TEST(Ctx, ToolKindReaderRules) {
  using registry::ToolKind;
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"kind":"remote"})", "missing field `url`"},
      {R"({"url":"u"})", "missing field `kind`"},
      {R"({"kind":"Remote","url":"u"})", "unknown variant `Remote`, expected one of `builtin`, `remote`, `script`, `interpreter`, `mcp`"},
      {R"({"kind":"remote","kind":"remote","url":"u"})", "duplicate field `kind`"},
      {R"({"kind":"mcp","server_id":"s","tool":1})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = util::json::from_text<ToolKind>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  auto ok = util::json::from_text<ToolKind>(R"({"tool":"t","extra":1,"kind":"mcp","server_id":"s"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(util::json::to_text(*ok), R"({"kind":"mcp","server_id":"s","tool":"t"})");
}

TEST(Ctx, UnreadableStoresAreMovedAsideNotReplaced) {
  qav_test::TempDir dir;
  const auto& d = dir.path();
  ASSERT_TRUE(util::write_atomic(d / "memories.json", R"([{"id":"1"}])"));
  ASSERT_TRUE(util::write_atomic(d / "sessions.json", R"({"sessions":[{"id":"x"}]})"));
  ASSERT_TRUE(util::write_atomic(d / "ai_config.json", "{not json"));
  testing::internal::CaptureStderr();
  auto ctx = state::Ctx::load_from(d);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("memories.json"), std::string::npos);
  std::set<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(d)) {
    auto n = e.path().filename().string();
    if (auto p = n.find(".corrupt-"); p != std::string::npos) aside.insert(n.substr(0, p));
  }
  EXPECT_EQ(aside, (std::set<std::string>{"memories.json", "sessions.json", "ai_config.json"}));
  EXPECT_EQ(file(dir, "memories.json"), "[]");
  EXPECT_TRUE(ctx->ai_config.get().providers.empty());
}

TEST(Ctx, SaversWriteTheirFormsAndSecretsArePrivate) {
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  ASSERT_TRUE(ctx->change_ai_config(
      [](ai::AiConfig& c) { c.providers.push_back({"p1", "n", "openai", "http://x", "sk-secret", "m", true}); }));
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() / "ai_config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(file(dir, "ai_config.json").starts_with("{\n  \"providers\": [\n    {\n      \"id\": \"p1\","));
  session::persist(*ctx);
  EXPECT_TRUE(file(dir, "sessions.json").starts_with(R"({"sessions":[{"id":")"));
  EXPECT_TRUE(ctx->sessions_mtime.get().has_value());
  auto img = ctx->image_dir();
  EXPECT_TRUE(std::filesystem::is_directory(img));
}

TEST(Ctx, ToolSaveEmitsEventAndReloadOnlyWhenHosting) {
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  std::vector<std::string> events;
  int reloads = 0;
  auto sub = ctx->events.subscribe_all([&](const std::string& n, const nlohmann::json&) { events.push_back(n); });
  ctx->set_worker_reload([&] { ++reloads; });
  ctx->worker_active = true;
  ctx->worker_port = 4000;
  ctx->save_tools();
  ctx->role = state::Role::Worker;
  ctx->save_tools();
  EXPECT_EQ(events, (std::vector<std::string>{"tools-updated", "tools-updated"}));
  EXPECT_EQ(reloads, 1);
}

TEST(Ctx, UsageCounters) {
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  auto z = state::record_usage(*ctx, "s", {});
  EXPECT_EQ(z.requests, 0u);
  EXPECT_TRUE(ctx->usage_stats.get().empty());
  state::record_usage(*ctx, "s", {0, 0, 0, 5, false});
  auto c = state::record_usage(*ctx, "s", {10, 4, 1, 2, true});
  EXPECT_EQ(c.requests, 2u);
  EXPECT_EQ(c.prompt_tokens, 10u);
  EXPECT_EQ(c.cache_read, 4u);
  EXPECT_EQ(c.cache_write, 1u);
  EXPECT_EQ(c.completion_tokens, 7u);
  EXPECT_EQ(c.known, 1u);
}

TEST(Ctx, DataDirectoryFromEnvironment) {
  const char* old = std::getenv("QAV_DATA_DIR");
  std::string saved = old ? old : "";
  ::setenv("QAV_DATA_DIR", " /tmp/x ", 1);
  EXPECT_EQ(state::data_dir_from_env()->string(), " /tmp/x ");
  ::setenv("QAV_DATA_DIR", "  ", 1);
  ::setenv("XDG_CONFIG_HOME", "/tmp/cfg", 1);
  EXPECT_EQ(state::data_dir_from_env()->string(), "/tmp/cfg/org.qav.app");
  ::unsetenv("XDG_CONFIG_HOME");
  if (old) ::setenv("QAV_DATA_DIR", saved.c_str(), 1); else ::unsetenv("QAV_DATA_DIR");
}

// The other process of the test below: tells what it loaded on standard output.
TEST(CtxChild, TellsWhatItLoaded) {
  const char* dir = std::getenv("QAV_CTX_CHILD_DIR");
  if (!dir) GTEST_SKIP() << "run as a child of Ctx.TwoProcessesSeeTheSameStores";
  auto second = state::Ctx::load_from(dir);
  auto c = second->config.get();
  const auto providers = second->ai_config.get().providers;
  ASSERT_EQ(providers.size(), 1u);
  std::printf("loaded: %s|%s\n", c.client_key.c_str(), providers[0].protocol.c_str());
}

TEST(Ctx, TwoProcessesSeeTheSameStores) {
  qav_test::TempDir dir;
  auto first = state::Ctx::load_from(dir.path());
  ASSERT_TRUE(first->change_ai_config([](ai::AiConfig& c) { c.providers.push_back({"p", "n", "claude", "u", "k", "m", true}); }));
  const auto r = testsupport::run_child_test("CtxChild.TellsWhatItLoaded", {{"QAV_CTX_CHILD_DIR", dir.path().string()}});
  ASSERT_TRUE(testsupport::child_test_passed(r)) << r.out << r.err;
  EXPECT_NE(r.out.find("loaded: " + first->config.get().client_key + "|claude\n"), std::string::npos) << r.out;
}

TEST(Ctx, LoadClosesTheFolderAndClearsLeftoversOfDeadWriters) {
  qav_test::TempDir dir;
  const auto& d = dir.path();
  ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  // A writer that is gone (a child that has exited) and one that still runs (a child that waits).
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  pid_t alive = ::fork();
  if (alive == 0) {
    ::close(hold[1]);
    char c;
    (void)!::read(hold[0], &c, 1);
    ::_exit(0);
  }
  ::close(hold[0]);
  const std::string stale[] = {fmt::format("sessions.json.tmp-{}-0", dead), fmt::format("config.json.tmp.{}.3", dead)};
  const std::string kept[] = {fmt::format("sessions.json.tmp-{}-0", alive), "notes.tmp-x-1", "config.json.tmp"};
  for (const auto& n : stale) ASSERT_TRUE(util::write_file(d / n, "x"));
  for (const auto& n : kept) ASSERT_TRUE(util::write_file(d / n, "x"));
  ASSERT_TRUE(util::write_file(d / "memories.json", "[]", 0644));

  auto ctx = state::Ctx::load_from(d);
  session::persist(*ctx);
  (void)ctx->tools.get();  // the tool list is written back at its first use
  ::close(hold[1]);
  ::waitpid(alive, nullptr, 0);

  struct stat st{};
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& n : stale) EXPECT_FALSE(std::filesystem::exists(d / n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(std::filesystem::exists(d / n)) << n;
  for (const char* f : {"memories.json", "skills.json", "goals.json", "todos.json", "tools.json", "sessions.json",
                        "config.json"}) {
    ASSERT_EQ(::stat((d / f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
}

TEST(Ctx, StoresNestedTooDeeplyAreSetAside) {
  qav_test::TempDir dir;
  const auto& d = dir.path();
  const std::string deep = R"([{"id":"1","ts":"t","kind":"k","content":"c","later":)" + std::string(80000, '[') +
                           std::string(80000, ']') + R"(,"source":"s"}])";
  ASSERT_TRUE(util::write_atomic(d / "memories.json", deep));
  ASSERT_TRUE(util::write_atomic(d / "sessions.json", R"({"sessions":[{"id":"a","title":"t","created":"c","updated":"u","messages":[{"role":"user","content":"x","diagram":)" +
                                                          std::string(600, '[') + std::string(600, ']') + "}]}]}"));
  testing::internal::CaptureStderr();
  auto ctx = state::Ctx::load_from(d);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("nested deeper than 512 levels"), std::string::npos) << err;
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(d)) aside += e.path().filename().string().find(".corrupt-") != std::string::npos;
  EXPECT_EQ(aside, 2);
  EXPECT_TRUE(ctx->memories.get().empty());
  EXPECT_EQ(ctx->sessions.get().sessions.at(0).title, "默认对话");
}
