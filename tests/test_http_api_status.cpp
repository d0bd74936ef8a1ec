// The HTTP API's status routes against a real server (curl), each in its own data directory:
// health, the release check, the staged update and its download (against a fake update
// service), the pairing payload, the active session's context size and the audit log.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ai/records.hpp"
#include "ai/settings_store.hpp"
#include "app/version.hpp"
#include "config/config.hpp"
#include "http_api/router.hpp"
#include "net/http_server.hpp"
#include "session/session.hpp"
#include "state/ctx.hpp"
#include "support/curl.hpp"
#include "test_support.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

using util::json::Json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kStatusApiKey = "qav_statusroutes_key";

struct StatusApi {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  std::optional<net::Server> server;

  explicit StatusApi(http_api::RouteHooks hooks = {}) {
    {
      auto c = ctx->config.lock();
      c->client_key = kStatusApiKey;
      c->access_password = "pw";
    }
    server.emplace(http_api::build_router(ctx, std::move(hooks)));
    EXPECT_TRUE(server->start("127.0.0.1", 0));
  }
  ~StatusApi() { server->stop(); }

  testsupport::CurlResult call(const std::string& method, const std::string& path, bool with_key = true) {
    std::vector<std::string> args = {"-X", method};
    if (with_key)
      args.insert(args.end(), {"-H", "x-access-password: pw", "-H", std::string("Authorization: Bearer ") + kStatusApiKey});
    return testsupport::curl(server->base_url() + path, args, 60s);
  }
  static Json body_of(const testsupport::CurlResult& r) { return util::json::parse(r.body).value_or(Json()); }

  void write_state(const std::string& text) {
    std::filesystem::create_directories(dir.path() / "upgrade");
    std::ofstream(dir.path() / "upgrade" / "state.json") << text;
  }
};

TEST(StatusRoutes, HealthNeedsNoKeyAndTellsTheLocalTime) {
  StatusApi api;
  const std::string before = util::now_ts();
  auto r = api.call("GET", "/api/health", false);
  const std::string after = util::now_ts();
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.headers["content-type"], "application/json");
  auto j = StatusApi::body_of(r);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["service"], "QAV");
  const std::string t = j.value("time", "");
  EXPECT_TRUE(t == before || t == after) << t;
  EXPECT_EQ(j.size(), 3u);
}

TEST(StatusRoutes, ReleaseCheckAndDownloadPassTheServiceFailureOnAs502Text) {
  // No release feed in this build: the service's own failure.
  StatusApi api;
  for (auto [method, path] : {std::pair{"GET", "/api/update/check"}, std::pair{"POST", "/api/update/download"}}) {
    auto r = api.call(method, path);
    EXPECT_EQ(r.status, 502) << path;
    EXPECT_EQ(r.body, "暂时无法获取最新版本信息") << path;
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8") << path;
  }
}

TEST(StatusRoutes, ReleaseCheckComparesTheReleaseWithTheRunningVersion) {
  struct Case {
    std::string latest;
    bool has_update;
  } cases[] = {{std::string(app::kVersion), false}, {"0.0.1", false}, {"999.0.0", true}};
  for (const auto& c : cases) {
    http_api::RouteHooks hooks;
    hooks.update.fetch_latest = [v = c.latest]() -> Result<update::LatestInfo> {
      return update::LatestInfo{v, "notes " + v, "https://example.invalid/r/" + v};
    };
    StatusApi api(std::move(hooks));
    auto r = api.call("GET", "/api/update/check");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(StatusApi::body_of(r), (Json{{"current", app::kVersion},
                                           {"has_update", c.has_update},
                                           {"latest", c.latest},
                                           {"notes", "notes " + c.latest},
                                           {"url", "https://example.invalid/r/" + c.latest}}))
        << c.latest;
  }
}

TEST(StatusRoutes, ConcurrentDownloadsGetTheServiceBusyTextWhileTheFirstGoesOn) {
  // A fake service with the one-at-a-time rule of the real one; the first transfer waits for a
  // go from the test.
  std::atomic<bool> busy{false};
  std::atomic<int> started{0};
  std::promise<void> go;
  std::shared_future<void> go_f = go.get_future().share();
  http_api::RouteHooks hooks;
  hooks.update.download = [&](state::Ctx&) -> Result<Json> {
    if (busy.exchange(true)) return fail(std::string(update::kDownloadBusy));
    ++started;
    go_f.wait();
    busy = false;
    return Json{{"file", "/x/upgrade/QAV.zip"}, {"notes", "n"}, {"state", "downloaded"}, {"url", "u"}, {"version", "9.9.9"}};
  };
  StatusApi api(std::move(hooks));
  auto first = std::async(std::launch::async, [&] { return api.call("POST", "/api/update/download"); });
  while (started.load() == 0) std::this_thread::sleep_for(5ms);
  auto second = api.call("POST", "/api/update/download");
  EXPECT_EQ(second.status, 502);
  EXPECT_EQ(second.body, "更新已在下载中，请稍候");
  go.set_value();
  auto done = first.get();
  ASSERT_EQ(done.status, 200) << done.raw;
  EXPECT_EQ(StatusApi::body_of(done)["state"], "downloaded");
  EXPECT_EQ(StatusApi::body_of(done)["file"], "/x/upgrade/QAV.zip");
}

TEST(StatusRoutes, StagedUpdateStatusReadsTheStateFile) {
  StatusApi api;
  // No "upgrade" folder at all.
  auto none = api.call("GET", "/api/update/status");
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(StatusApi::body_of(none), (Json{{"current", app::kVersion}, {"downloaded", false}}));

  struct Case {
    std::string file;
    std::optional<bool> downloaded;  // none: read as nothing staged
  } cases[] = {
      {R"({"file":"QAV.zip","state":"downloaded","time":"2026-01-01 00:00:00","version":"9.0.0"})", true},
      {R"({"state":"downloading","version":"9.0.0"})", false},
      {R"({"state":true})", false},
      {R"({"version":"9.0.0"})", false},
      {R"(["downloaded"])", false},
      {R"({"state":"downloaded")", std::nullopt},
  };
  for (const auto& c : cases) {
    api.write_state(c.file);
    auto r = api.call("GET", "/api/update/status");
    ASSERT_EQ(r.status, 200);
    auto j = StatusApi::body_of(r);
    EXPECT_EQ(j["current"], app::kVersion);
    if (!c.downloaded) {
      EXPECT_EQ(j, (Json{{"current", app::kVersion}, {"downloaded", false}})) << c.file;
      continue;
    }
    EXPECT_EQ(j["downloaded"], *c.downloaded) << c.file;
    EXPECT_EQ(j["update"], Json::parse(c.file)) << c.file;
  }
}

TEST(StatusRoutes, ContextMetricsOfTheActiveSession) {
  StatusApi api;
  // No session at all.
  api.ctx->sessions.lock()->sessions.clear();
  api.ctx->sessions.lock()->active.clear();
  auto none = api.call("GET", "/api/context/metrics");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, "会话不存在");
  EXPECT_EQ(none.headers["content-type"], "text/plain; charset=utf-8");

  // An active id that names no session.
  {
    auto s = api.ctx->sessions.lock();
    s->sessions.push_back(session::Session::make("a"));
    s->active = "gone";
  }
  EXPECT_EQ(api.call("GET", "/api/context/metrics").body, "会话不存在");

  std::string id;
  {
    auto s = api.ctx->sessions.lock();
    s->sessions.front().messages.push_back(ai::ChatMessage::user(std::string(400, 'x')));
    id = s->active = s->sessions.front().id;
  }
  // A model whose context size is not known.
  api.ctx->ai_config.with([](ai::AiConfig& c) {
    ai::Provider p;
    p.id = "p1";
    p.name = "P";
    p.protocol = "openai";
    p.base_url = "http://127.0.0.1:9/v1";
    p.model = "m-unknown";
    p.api_key = "k";
    p.active = true;
    c.providers = {p};
  });
  auto r = api.call("GET", "/api/context/metrics");
  ASSERT_EQ(r.status, 200) << r.raw;
  auto j = StatusApi::body_of(r);
  EXPECT_EQ(j["session_id"], id);
  EXPECT_TRUE(j["max_context"].is_null());
  ASSERT_TRUE(j["est_tokens"].is_number_unsigned());
  EXPECT_GT(j["est_tokens"].get<uint64_t>(), 200u);  // the 400 characters alone count 200
  EXPECT_EQ(j.size(), 3u);

  api.ctx->ai_config.with([](ai::AiConfig& c) { c.model_context["http://127.0.0.1:9/v1|m-unknown"] = 32000; });
  EXPECT_EQ(StatusApi::body_of(api.call("GET", "/api/context/metrics"))["max_context"], 32000);
}

TEST(StatusRoutes, AuditLogOldestFirstWithEveryField) {
  StatusApi api;
  api.call("GET", "/api/health");
  auto r = api.call("GET", "/api/audit");
  ASSERT_EQ(r.status, 200);
  auto entries = StatusApi::body_of(r)["entries"];
  ASSERT_TRUE(entries.is_array());
  ASSERT_GE(entries.size(), 1u);
  // The gate's record of this very request is the newest one.
  const auto& last = entries.back();
  EXPECT_EQ(last["action"], "http.request");
  EXPECT_NE(last["target"].get<std::string>().find("/api/audit"), std::string::npos) << last;
  for (const char* k : {"action", "actor", "detail", "id", "ok", "target", "ts"}) EXPECT_TRUE(last.contains(k)) << k;
  EXPECT_EQ(last.size(), 7u);
  for (size_t i = 1; i < entries.size(); ++i) EXPECT_LE(entries[i - 1]["ts"], entries[i]["ts"]);
}

TEST(StatusRoutes, PairingPayloadIsServedUnchanged) {
  StatusApi api;
  // A STUN server on loopback that never answers: the probe stays on this machine.
  api.ctx->config.lock()->stun_servers = std::vector<std::string>{"127.0.0.1:9"};
  auto r = api.call("GET", "/api/qr");
  ASSERT_EQ(r.status, 200) << r.raw;
  auto j = StatusApi::body_of(r);
  EXPECT_TRUE(j.is_object());
  EXPECT_TRUE(j.contains("methods")) << j;
  // The first payload made the relay id and saved it.
  EXPECT_FALSE(api.ctx->config.lock()->relay_id.empty());
}

}  // namespace
