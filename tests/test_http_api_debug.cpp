// The HTTP API's debug routes against a real server (curl), each in its own data directory:
// the process summary, sessions written by another process, goals, MCP servers and the system
// prompt; the interrupt, the runtime settings with their limits and list rules, and the quit.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai/records.hpp"
#include "ai/settings_store.hpp"
#include "ai/system_prompt.hpp"
#include "app/version.hpp"
#include "audit/audit.hpp"
#include "commands/remote.hpp"
#include "config/config.hpp"
#include "http_api/auth.hpp"
#include "http_api/router.hpp"
#include "mcp/server_store.hpp"
#include "net/http_server.hpp"
#include "registry/tool_store.hpp"
#include "registry/tooldef.hpp"
#include "session/session.hpp"
#include "session/sync.hpp"
#include "state/ctx.hpp"
#include "state/store.hpp"
#include "support/curl.hpp"
#include "util/fs.hpp"
#include "test_support.hpp"
#include "util/json.hpp"

using util::json::Json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDebugApiKey = "qav_debugroutes_key";

struct DebugApi {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  std::optional<net::Server> server;

  explicit DebugApi(http_api::RouteHooks hooks = {}) {
    {
      auto c = ctx->config.lock();
      c->client_key = kDebugApiKey;
      c->access_password = "pw";
    }
    server.emplace(http_api::build_router(ctx, std::move(hooks)));
    EXPECT_TRUE(server->start("127.0.0.1", 0));
  }
  ~DebugApi() { server->stop(); }

  testsupport::CurlResult call(const std::string& method, const std::string& path,
                               std::optional<std::string> body = {}) {
    std::vector<std::string> args = {"-X", method, "-H", "x-access-password: pw", "-H",
                                     std::string("Authorization: Bearer ") + kDebugApiKey};
    if (body) args.insert(args.end(), {"-H", "content-type: application/json", "--data-binary", *body});
    return testsupport::curl(server->base_url() + path, args, 60s);
  }
  Json get(const std::string& path) {
    auto r = call("GET", path);
    EXPECT_EQ(r.status, 200) << path << "\n" << r.raw;
    return util::json::parse(r.body).value_or(Json());
  }
  Json post(const std::string& path, const std::string& body, int want = 200) {
    auto r = call("POST", path, body);
    EXPECT_EQ(r.status, want) << path << " " << body << "\n" << r.raw;
    return util::json::parse(r.body).value_or(Json());
  }
  std::vector<audit::AuditEntry> audited(std::string_view action) {
    std::vector<audit::AuditEntry> out;
    auto log = ctx->audit.lock();  // held through the loop: the writer thread replaces the records
    for (const auto& e : log->entries)
      if (e.action == action) out.push_back(e);
    return out;
  }
};

ai::Provider debug_provider(std::string id, std::string key, bool active) {
  ai::Provider p;
  p.id = id;
  p.name = "name-" + id;
  p.protocol = "claude";
  p.base_url = "http://127.0.0.1:9/" + id;
  p.model = "model-" + id;
  p.api_key = std::move(key);
  p.active = active;
  return p;
}

// ---- inspection -------------------------------------------------------------------------------

TEST(DebugInspect, ProviderSummaryAndKeyHints) {
  DebugApi api;
  api.ctx->ai_config.with([](ai::AiConfig& c) {
    c.providers = {debug_provider("a", "abcdefghij", false)};
    c.reasoning_effort = "high";
  });
  auto none = api.get("/api/debug/state");
  EXPECT_TRUE(none["provider"].is_null()) << "no provider is marked active";
  EXPECT_EQ(none["reasoning_effort"], "high");

  struct Case {
    std::string key, hint;
  } cases[] = {
      {"", "***"},
      {"abcdef", "***"},
      {"abcdefg", "abcdef…(7)"},
      {"sk-1234567890abcdefXYZ", "sk-123…(22)"},
      {"密钥密钥密钥密钥", "密钥密钥密钥…(8)"},  // counted and cut in characters
      {"ключ-é", "***"},                         // six characters, eleven bytes
  };
  for (const auto& c : cases) {
    api.ctx->ai_config.with([&](ai::AiConfig& a) { a.providers = {debug_provider("a", "x", false), debug_provider("b", c.key, true)}; });
    auto p = api.get("/api/debug/state")["provider"];
    EXPECT_EQ(p, (Json{{"api_key_hint", c.hint},
                       {"base_url", "http://127.0.0.1:9/b"},
                       {"model", "model-b"},
                       {"name", "name-b"},
                       {"protocol", "claude"}}))
        << c.key;
  }
}

TEST(DebugInspect, StateCountsUsageAndGuardian) {
  // The variable is read at each request: each value gets a server of its own, started after
  // it is set and stopped before it changes again.
  for (const auto& [value, enabled] : {std::pair<std::optional<std::string>, bool>{std::nullopt, false},
                                       std::pair<std::optional<std::string>, bool>{"", true}}) {
    qav_test::ScopedEnv guardian("QAV_GUARDIAN", value);
    DebugApi alone;
    EXPECT_EQ(alone.get("/api/debug/state")["guardian_enabled"], enabled) << "an empty value counts";
  }
  DebugApi api;
  api.ctx->usage_stats.with([](auto& m) {
    m["s-hit"] = state::CacheStats{4, 1000, 250, 10, 77, 2};
    m["s-none"] = state::CacheStats{1, 0, 0, 0, 5, 0};
  });
  {
    auto s = api.ctx->sessions.lock();
    s->sessions.clear();
    auto a = session::Session::make("a");
    a.messages = {ai::ChatMessage::user("1"), ai::ChatMessage::assistant("2")};
    auto b = session::Session::make("b");
    b.messages = {ai::ChatMessage::user("3")};
    s->active = b.id;
    s->sessions = {a, b};
  }
  {
    auto c = api.ctx->config.lock();
    c->port = 8123;
    c->password_enabled = false;
  }
  api.ctx->mcp_servers.with([](auto& v) {
    mcp::McpServer s;
    s.id = "m1";
    s.name = "Files";
    s.url = "http://127.0.0.1:9/mcp";
    s.version = "1.0";
    s.protocol = "2025-03-26";
    s.enabled = false;
    v = {s};
  });

  auto j = api.get("/api/debug/state");

  ASSERT_EQ(j["cache_stats"].size(), 2u);
  for (const auto& e : j["cache_stats"]) {
    if (e["session"] == "s-hit") {
      EXPECT_EQ(e, (Json{{"cache_read", 250}, {"cache_write", 10}, {"completion_tokens", 77}, {"hit_rate", 0.25},
                         {"known", true}, {"prompt_tokens", 1000}, {"requests", 4}, {"session", "s-hit"}}));
    } else {
      EXPECT_EQ(e["hit_rate"], 0.0);
      EXPECT_TRUE(e["hit_rate"].is_number_float());
      EXPECT_EQ(e["known"], false);
    }
  }
  EXPECT_EQ(j["sessions"], (Json{{"active", api.ctx->sessions.lock()->active}, {"count", 2}, {"messages", 3}}));
  EXPECT_EQ(j["remote"], (Json{{"access_password_enabled", false}, {"port", 8123}}));
  EXPECT_EQ(j["mcp"], (Json{{"count", 1},
                            {"servers", Json::array({Json{{"enabled", false}, {"id", "m1"}, {"name", "Files"},
                                                          {"protocol", "2025-03-26"}, {"url", "http://127.0.0.1:9/mcp"},
                                                          {"version", "1.0"}}})}}));
  EXPECT_EQ(j["version"], app::kVersion);
  EXPECT_EQ(j["pid"], static_cast<uint64_t>(::getpid()));
  EXPECT_EQ(j["data_dir"], api.dir.path().string());
  EXPECT_EQ(j["tools"]["count"], api.ctx->tools.lock()->size());
  EXPECT_EQ(j["tools"]["names"].size(), api.ctx->tools.lock()->size());
  EXPECT_EQ(j["memories"], 0);
  EXPECT_EQ(j["skills"], 0);
}

TEST(DebugInspect, SessionsWrittenAndDeletedByAnotherProcess) {
  DebugApi api;
  // Another process on the same data directory (the worker, the terminal).
  auto other = state::Ctx::load_from(api.dir.path());
  std::string id;
  {
    auto s = other->sessions.lock();
    auto fresh = session::Session::make("from the worker");
    fresh.messages = {ai::ChatMessage::user("hello\nworld"), ai::ChatMessage::assistant(std::string(50, 'y'))};
    id = fresh.id;
    s->sessions.push_back(std::move(fresh));
  }
  session::persist(*other);

  auto list = api.get("/api/debug/sessions");
  Json found;
  for (const auto& s : list["sessions"])
    if (s["id"] == id) found = s;
  ASSERT_TRUE(found.is_object()) << list;
  EXPECT_EQ(found["title"], "from the worker");
  EXPECT_EQ(found["messages"], 2);
  EXPECT_EQ(found["preview"], std::string(40, 'y'));
  for (const char* k : {"created", "updated"}) EXPECT_FALSE(found[k].get<std::string>().empty());
  EXPECT_EQ(found.size(), 6u);
  EXPECT_TRUE(list.contains("active"));

  auto detail = api.get("/api/debug/sessions/" + id);
  EXPECT_EQ(detail["id"], id);
  ASSERT_EQ(detail["messages"].size(), 2u);
  EXPECT_EQ(detail["messages"][0]["content"], "hello\nworld");
  EXPECT_EQ(detail["messages"][0]["role"], "user");
  EXPECT_EQ(detail.size(), 5u);

  // Another letter case is another id.
  std::string upper = id;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto miss = api.call("GET", "/api/debug/sessions/" + upper);
  EXPECT_EQ(miss.status, 404);
  EXPECT_EQ(util::json::parse(miss.body).value_or(Json()), (Json{{"error", "session not found"}}));

  // Deleted on disk by the other process: gone from the listing and from memory.
  other->sessions.lock()->remove(id);
  session::persist(*other);
  // Kept in a name: a loop over a member of the temporary would read it after it was freed.
  const Json listed = api.get("/api/debug/sessions");
  for (const auto& s : listed["sessions"]) EXPECT_NE(s["id"], id);
  EXPECT_EQ(api.ctx->sessions.lock()->get_mut(id), nullptr);
  EXPECT_EQ(api.call("GET", "/api/debug/sessions/" + id).status, 404);
}

TEST(DebugInspect, GoalsAreReadFromDiskFirst) {
  DebugApi api;
  std::ofstream(api.dir.path() / "goals.json")
      << R"([{"id":"1","ts":"2026-01-01 00:00:00","updated_ts":"2026-01-01 00:00:00","title":"ship it","detail":"","status":"active","source":"user"}])";
  std::ofstream(api.dir.path() / "todos.json")
      << R"([{"id":"1","ts":"2026-01-01 00:00:00","goal_id":"1","content":"write tests","status":"pending","source":"user"}])";
  auto j = api.get("/api/debug/goals");
  ASSERT_EQ(j["goals"].size(), 1u) << j;
  EXPECT_EQ(j["goals"][0]["title"], "ship it");
  ASSERT_EQ(j["todos"].size(), 1u);
  EXPECT_EQ(j["todos"][0]["content"], "write tests");
  // A file that does not read leaves the lists as they were.
  std::ofstream(api.dir.path() / "goals.json") << "{not json";
  EXPECT_EQ(api.get("/api/debug/goals")["goals"].size(), 1u);
}

TEST(DebugInspect, McpServersListTheirImportedToolsByTheirNamesThere) {
  DebugApi api;
  api.ctx->mcp_servers.with([](auto& v) {
    mcp::McpServer a, b;
    a.id = "srv-a";
    a.name = "A";
    a.connected_at = "2026-01-01 00:00:00";
    b.id = "srv-b";
    b.name = "B";
    v = {a, b};
  });
  api.ctx->tools.with([](auto& v) {
    auto add = [&](std::string name, std::string server, std::string tool) {
      registry::ToolDef t;
      t.id = "mcp." + name;
      t.name = name;
      t.kind = registry::kind::Mcp{std::move(server), std::move(tool)};
      v.push_back(std::move(t));
    };
    add("a_read", "srv-a", "read");
    add("orphan", "srv-gone", "lost");
    add("a_write", "srv-a", "write");
  });
  auto servers = api.get("/api/debug/mcp")["servers"];
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0], (Json{{"connected_at", "2026-01-01 00:00:00"}, {"enabled", true}, {"id", "srv-a"}, {"name", "A"},
                              {"protocol", ""}, {"tools", Json::array({"read", "write"})}, {"url", ""}, {"version", ""}}));
  EXPECT_EQ(servers[1]["tools"], Json::array());
  EXPECT_EQ(servers[1]["connected_at"], "");
}

TEST(DebugInspect, SystemPromptIsTheTextProtocolFormWithTheIdTrimmed) {
  DebugApi api;
  ASSERT_FALSE(api.ctx->config.lock()->compat_mode);
  const std::string plain = ai::system_prompt_mode(*api.ctx, std::nullopt, false);
  ASSERT_NE(plain, ai::system_prompt_mode(*api.ctx, std::nullopt, true)) << "the two forms differ";
  EXPECT_EQ(api.get("/api/debug/system_prompt")["system_prompt"], plain);
  EXPECT_EQ(api.get("/api/debug/system_prompt?session_id=%20%20")["system_prompt"], plain);
  // A session that does not exist gets its prompt all the same.
  auto j = api.get("/api/debug/system_prompt?session_id=%20no-such%20");
  EXPECT_EQ(j["system_prompt"], ai::system_prompt_mode(*api.ctx, std::string("no-such"), false));
  EXPECT_EQ(j.size(), 1u);
  EXPECT_EQ(api.call("GET", "/api/debug/system_prompt?session_id=%FF").status, 400);
}

// ---- control ----------------------------------------------------------------------------------

TEST(DebugControl, InterruptNeedsASessionIdAndRecordsWhatItDid) {
  DebugApi api;
  for (const char* body : {"{}", R"({"session_id":5})", R"({"session_id":""})", "[]"})
    EXPECT_EQ(api.post("/api/debug/interrupt", body, 400), (Json{{"error", "lose session_id"}})) << body;
  EXPECT_TRUE(api.audited("chat.interrupt").empty());

  EXPECT_EQ(api.post("/api/debug/interrupt", R"({"session_id":" "})"), (Json{{"id", " "}, {"interrupted", false}}));
  auto rec = api.audited("chat.interrupt");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].target, " ");
  EXPECT_EQ(rec[0].detail, (Json{{"was_running", false}}));
  EXPECT_EQ(api.call("POST", "/api/debug/interrupt").status, 415) << "a body that is not JSON";
}

TEST(DebugControl, ConfigLimitsTypesAndValues) {
  DebugApi api;
  struct Case {
    std::string body;
    uint32_t config::Config::*field;
    uint32_t want;
  } cases[] = {
      {R"({"word_repeat_max":50000})", &config::Config::word_repeat_max, 10000},
      {R"({"word_repeat_max":0})", &config::Config::word_repeat_max, 0},
      {R"({"word_repeat_max":-1})", &config::Config::word_repeat_max, 0},
      {R"({"word_repeat_max":3.5})", &config::Config::word_repeat_max, 0},
      {R"({"word_repeat_max":"7"})", &config::Config::word_repeat_max, 0},
      {R"({"word_repeat_max":1e2})", &config::Config::word_repeat_max, 0},
      {R"({"word_repeat_max":30})", &config::Config::word_repeat_max, 30},
      {R"({"tool_loop_max":99999})", &config::Config::tool_loop_max, 10000},
      {R"({"chat_rpm_max":100001})", &config::Config::chat_rpm_max, 100000},
      {R"({"relay_kbps_per_user":18446744073709551615})", &config::Config::relay_kbps_per_user, 1000000},
      {R"({"relay_max_text_chars":20000000})", &config::Config::relay_max_text_chars, 10000000},
      {R"({"max_active_per_ip":5000})", &config::Config::max_active_per_ip, 1000},
      {R"({"max_active_per_ip":18446744073709551616})", &config::Config::max_active_per_ip, 1000},
  };
  for (const auto& c : cases) {
    auto reply = api.post("/api/debug/config", c.body);
    EXPECT_EQ(api.ctx->config.get().*c.field, c.want) << c.body;
    auto cfg = api.ctx->config.get();
    EXPECT_EQ(reply, (Json{{"tool_loop_max", cfg.tool_loop_max}, {"word_repeat_max", cfg.word_repeat_max}})) << c.body;
    // Saved to "config.json" each time.
    std::ifstream in(api.dir.path() / "config.json");
    auto disk = Json::parse(in, nullptr, false);
    EXPECT_EQ(disk["word_repeat_max"], cfg.word_repeat_max) << c.body;
  }

  api.post("/api/debug/config", R"({"tool_approval":"ASK","compat_mode":1,"moderation_enabled":false,"channel_guard":false})");
  auto cfg = api.ctx->config.get();
  EXPECT_EQ(cfg.tool_approval, "allow_all");
  EXPECT_FALSE(cfg.compat_mode);
  EXPECT_FALSE(cfg.moderation_enabled);
  EXPECT_FALSE(cfg.channel_guard);
  api.post("/api/debug/config", R"({"tool_approval":"ask"})");
  EXPECT_EQ(api.ctx->config.get().tool_approval, "ask");

  api.post("/api/debug/config", R"({"cloud_relay_url":" https://relay.example"})");
  EXPECT_EQ(api.ctx->config.get().cloud_relay_url, " https://relay.example") << "kept as sent";
  api.post("/api/debug/config", R"({"cloud_relay_url":"   "})");
  EXPECT_FALSE(api.ctx->config.get().cloud_relay_url.has_value());

  // Bodies that are not objects change nothing and still save.
  std::filesystem::remove(api.dir.path() / "config.json");
  EXPECT_EQ(api.post("/api/debug/config", "[1,2]"), (Json{{"tool_loop_max", 10000}, {"word_repeat_max", 30}}));
  EXPECT_TRUE(std::filesystem::exists(api.dir.path() / "config.json"));
  api.post("/api/debug/config", "7");

  // Each request leaves one record naming what it changed.
  auto rec = api.audited("debug.config");
  ASSERT_FALSE(rec.empty());
  EXPECT_EQ(rec.back().detail, (Json{{"changed", Json::array()}}));
  EXPECT_EQ(rec.back().actor, http_api::actor_of(kDebugApiKey));
  bool guards_named = false;
  for (const auto& e : rec)
    if (e.detail["changed"] == Json::array({"moderation_enabled", "channel_guard"})) guards_named = true;
  EXPECT_TRUE(guards_named);
}

// The relay address goes through the remote-settings command's own check: plain http only to
// this machine. A refused address saves nothing of the request.
TEST(DebugControl, ConfigRelayAddressHasTheCommandsChecks) {
  DebugApi api;
  struct Case {
    std::string url;
    std::string error;  // empty: stored
  } cases[] = {
      {"http://relay.example", "云中继地址需以 https:// 开头（http:// 仅限本机地址）"},
      {" HTTP://10.0.0.5:8080/ ", "云中继地址需以 http:// 或 https:// 开头"},
      {"http://user@127.0.0.1.example", "云中继地址需以 https:// 开头（http:// 仅限本机地址）"},
      {"ftp://relay.example", "云中继地址需以 http:// 或 https:// 开头"},
      {"http://127.0.0.1:9000", ""},
      {"http://[::1]:9000/", ""},
      {"https://relay.example", ""},
  };
  for (const auto& c : cases) {
    api.post("/api/debug/config", R"({"cloud_relay_url":"   "})");
    const std::string body = Json{{"cloud_relay_url", c.url}, {"chat_rpm_max", 77}}.dump();
    auto reply = api.post("/api/debug/config", body, c.error.empty() ? 200 : 400);
    const auto cfg = api.ctx->config.get();
    if (c.error.empty()) {
      EXPECT_EQ(cfg.cloud_relay_url, c.url);
    } else {
      EXPECT_EQ(reply, (Json{{"error", c.error}})) << c.url;
      EXPECT_FALSE(cfg.cloud_relay_url.has_value()) << c.url;
      EXPECT_NE(cfg.chat_rpm_max, 77u) << c.url;
    }
    // The command answers the same.
    auto command = commands::save_cloud_relay(*api.ctx, c.url);
    EXPECT_EQ(command ? std::string() : command.error(), c.error) << c.url;
  }
}

TEST(DebugControl, ConfigListRules) {
  DebugApi api;
  using List = std::optional<std::vector<std::string>>;
  struct Case {
    std::string body;
    std::optional<std::vector<std::string>> config::Config::*field;
    List want;
  } cases[] = {
      {R"({"stun_servers":" a.example:3478 ；b.example:19302,"})", &config::Config::stun_servers,
       List({"a.example:3478", "b.example:19302"})},
      {R"({"stun_servers":["a:1, b:2", 7, " c:3 "]})", &config::Config::stun_servers, List({"a:1", "b:2", "c:3"})},
      {R"({"stun_servers":null})", &config::Config::stun_servers, std::nullopt},
      {R"({"stun_servers":"x"})", &config::Config::stun_servers, List({"x"})},
      {R"({"stun_servers":7})", &config::Config::stun_servers, std::nullopt},
      {R"({"stun_servers":" , ;"})", &config::Config::stun_servers, std::nullopt},
      {R"({"blocked_words":"坏，词;坏"})", &config::Config::blocked_words, List({"坏", "词", "坏"})},
      {R"({"ip_blocklist":["10.0.0.1, 10.0.0.2"]})", &config::Config::ip_blocklist, List({"10.0.0.1, 10.0.0.2"})},
      {R"({"ip_blocklist":"10.0.0.1，10.0.0.2；"})", &config::Config::ip_blocklist, List({"10.0.0.1", "10.0.0.2"})},
      {R"({"ip_blocklist":{"a":"1"}})", &config::Config::ip_blocklist, std::nullopt},
  };
  for (const auto& c : cases) {
    api.post("/api/debug/config", c.body);
    EXPECT_EQ(api.ctx->config.get().*c.field, c.want) << c.body;
  }
}

TEST(DebugControl, ActiveProviderSwitchAndUnknownIdStillSaves) {
  DebugApi api;
  api.ctx->ai_config.with([](ai::AiConfig& c) {
    c.providers = {debug_provider("a", "k", true), debug_provider("b", "k", false)};
  });
  api.post("/api/debug/config", R"({"active_provider":"b"})");
  auto actives = [&] {
    std::vector<bool> v;
    for (const auto& p : api.ctx->ai_config.get().providers) v.push_back(p.active);
    return v;
  };
  EXPECT_EQ(actives(), (std::vector<bool>{false, true}));
  EXPECT_EQ(api.audited("debug.config").back().detail, (Json{{"changed", Json::array({"active_provider"})}}));

  const auto file = api.dir.path() / "ai_config.json";
  std::filesystem::remove(file);
  api.post("/api/debug/config", R"({"active_provider":"nobody"})");
  EXPECT_EQ(actives(), (std::vector<bool>{false, true}));
  ASSERT_TRUE(std::filesystem::exists(file)) << "rewritten although no id matched";
  std::filesystem::remove(file);
  api.post("/api/debug/config", R"({"active_provider":5})");
  EXPECT_FALSE(std::filesystem::exists(file)) << "only a string asks for the provider settings";

  // With the file at its bound, a switch that would grow it is refused as the settings are:
  // 413, and neither memory nor the file changes (two flags go "false", one goes "true").
  api.ctx->ai_config.with([](ai::AiConfig& c) {
    c.providers = {debug_provider("a", "", true), debug_provider("b", "", true), debug_provider("c", "", false)};
    c.providers[0].api_key.assign(state::kSettingsFileLimit - util::json::to_text(c, 2).size(), 'k');
  });
  api.ctx->ai_config.write_unchecked();
  const std::string full = util::read_file(file).value_or("");
  ASSERT_EQ(full.size(), state::kSettingsFileLimit);
  EXPECT_EQ(api.post("/api/debug/config", R"({"active_provider":"c"})", 413),
            (Json{{"error", state::settings_too_large("ai_config.json")}}));
  EXPECT_EQ(actives(), (std::vector<bool>{true, true, false}));
  EXPECT_EQ(util::read_file(file).value_or(""), full);
}

TEST(DebugControl, RateResetLetsALimitedClientThrough) {
  DebugApi api;
  api.post("/api/debug/config", R"({"chat_rpm_max":1})");
  // The chat route checks the rate window before it reads the message.
  EXPECT_EQ(api.call("POST", "/api/chat", "{}").status, 400);
  EXPECT_EQ(api.call("POST", "/api/chat", "{}").status, 429);
  api.post("/api/debug/config", R"({"chat_rate_reset":false})");
  EXPECT_EQ(api.call("POST", "/api/chat", "{}").status, 429);
  api.post("/api/debug/config", R"({"chat_rate_reset":true})");
  EXPECT_EQ(api.call("POST", "/api/chat", "{}").status, 400);
  EXPECT_EQ(api.call("POST", "/api/chat", "{}").status, 429);
}

TEST(DebugControl, QuitRecordsThenHandsOverToTheDesktop) {
  {
    DebugApi api;  // no desktop behind this API
    EXPECT_EQ(api.call("POST", "/api/debug/quit").status, 501);
    EXPECT_TRUE(api.audited("app.quit").empty());
  }
  // The hook runs on a thread of the server; the lock orders what it and this thread share.
  std::mutex mu;
  std::vector<std::string> seen;
  http_api::RouteHooks hooks;
  DebugApi* self = nullptr;
  hooks.quit = [&] {
    std::lock_guard g(mu);
    // By now the record is written.
    seen.push_back(self->audited("app.quit").size() == 1 ? "quit after record" : "quit before record");
  };
  DebugApi api(hooks);
  {
    std::lock_guard g(mu);
    self = &api;
  }
  auto r = api.call("POST", "/api/debug/quit", R"({"ignored":true})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(util::json::parse(r.body).value_or(Json()), (Json{{"quitting", true}}));
  std::lock_guard g(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"quit after record"}));
  auto rec = api.audited("app.quit");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].actor, "remote");
  EXPECT_EQ(rec[0].target, "QAV");
  EXPECT_EQ(rec[0].detail, (Json{{"via", "debug_api"}}));
  EXPECT_TRUE(rec[0].ok);
}

}  // namespace
