// Provider commands, AI parameters and model lists through the window's dispatcher, against the
// fake provider servers and "ai_config.json" on disk.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ai/records.hpp"
#include "ai/settings_store.hpp"
#include "audit/audit.hpp"
#include "audit/log.hpp"
#include "commands/models.hpp"
#include "commands/providers.hpp"
#include "fakes/fake_provider.hpp"
#include "fakes/fake_server.hpp"
#include "ipc/bodies.hpp"
#include "ipc/dispatcher.hpp"
#include "state/ctx.hpp"
#include "state/store.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

using nlohmann::json;

namespace {

struct ProviderCmds : testing::Test {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  std::shared_ptr<ipc::Dispatcher> d = ipc::make_dispatcher(ctx);

  json ok(std::string_view name, const json& args) {
    ipc::Answer a = d->call(name, ipc::Payload::json(args));
    EXPECT_TRUE(a.ok) << name << ": " << a.value.dump();
    return a.value;
  }
  std::string err(std::string_view name, const json& args) {
    ipc::Answer a = d->call(name, ipc::Payload::json(args));
    EXPECT_FALSE(a.ok) << name << ": " << a.value.dump();
    return a.error();
  }
  std::string add(std::string name, std::string protocol, std::string base = "", std::string key = "",
                  std::string model = "") {
    return ok("add_provider", {{"name", name}, {"protocol", protocol}, {"baseUrl", base}, {"apiKey", key}, {"model", model}})["id"];
  }
  // "ai_config.json" as a fresh process reads it.
  ai::AiConfig on_disk() { return ai::SettingsStore(dir.path()).get(); }
  std::vector<bool> flags() {
    std::vector<bool> f;
    for (const auto& p : on_disk().providers) f.push_back(p.active);
    return f;
  }
  json last_audit() {
    auto all = util::json::to_value(ctx->audit.get().entries);
    return all.empty() ? json() : all.back();
  }
};

}  // namespace

TEST_F(ProviderCmds, AddNormalisesAndTheFirstBecomesActive) {
  const std::string a = add(" Mine ", "Gemini", "  example.org/api// ", " sk-1 ", "");
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string b = add("", "gemini");
  const std::string c = add("", "claude ", "", "", " m ");
  auto cfg = on_disk();
  ASSERT_EQ(cfg.providers.size(), 3u);
  const auto& p0 = cfg.providers[0];
  EXPECT_EQ(p0.name, "Mine");
  EXPECT_EQ(p0.protocol, "openai");  // letter case differs: not gemini
  EXPECT_EQ(p0.base_url, "example.org/api//");  // stored as typed
  EXPECT_EQ(p0.api_key, "sk-1");
  EXPECT_EQ(p0.model, "gpt-4o-mini");
  EXPECT_TRUE(p0.active);
  const auto& p1 = cfg.providers[1];
  EXPECT_EQ(p1.id, b);
  EXPECT_EQ(p1.name, "gemini");
  EXPECT_EQ(p1.base_url, "https://generativelanguage.googleapis.com");
  EXPECT_EQ(p1.model, "gemini-1.5-flash");
  EXPECT_FALSE(p1.active);
  EXPECT_EQ(cfg.providers[2].protocol, "openai");
  EXPECT_EQ(cfg.providers[2].base_url, "https://api.openai.com/v1");
  EXPECT_EQ(cfg.providers[2].model, "m");
  EXPECT_EQ(cfg.providers[2].name, "openai");
  auto rec = last_audit();
  EXPECT_EQ(rec["actor"], "local-user");
  EXPECT_EQ(rec["action"], "ai.provider.add");
  EXPECT_EQ(rec["target"], c);
  EXPECT_EQ(rec["detail"], json::object());
  // The listing answers the records with their keys, in order.
  json list = ok("list_providers", json::object())["providers"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["api_key"], "sk-1");
  EXPECT_EQ(list[1]["id"], b);
}

TEST_F(ProviderCmds, UpdateNormalisesTheBaseAndClearsTheKey) {
  const std::string a = add("x", "openai", "h", "sk-1", "m");
  struct Case {
    std::string base, protocol, stored;
  };
  const Case cases[] = {
      {" api.example.com/v1/// ", "openai", "https://api.example.com/v1"},
      {"http://127.0.0.1:9/", "claude", "http://127.0.0.1:9"},
      {"https://h/x", "gemini", "https://h/x"},
      {"///", "openai", "https://"},
      {"  ", "claude", "https://api.anthropic.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(ok("update_provider", {{"id", a}, {"name", ""}, {"protocol", c.protocol}, {"baseUrl", c.base},
                                     {"apiKey", " "}, {"model", ""}}),
              json({{"saved", true}}));
    auto p = on_disk().providers.at(0);
    EXPECT_EQ(p.base_url, c.stored);
    EXPECT_EQ(p.api_key, "");
    EXPECT_EQ(p.name, c.protocol);
    EXPECT_EQ(p.model, commands::default_model(c.protocol));
    EXPECT_TRUE(p.active);
    EXPECT_EQ(p.id, a);
  }
  const size_t audits = ctx->audit.get().entries.size();
  EXPECT_EQ(err("update_provider", {{"id", "nope"}, {"name", ""}, {"protocol", ""}, {"baseUrl", ""}, {"apiKey", ""},
                                    {"model", ""}}),
            "提供方不存在");
  EXPECT_EQ(ctx->audit.get().entries.size(), audits);
}

// "ai_config.json" is read up to 8 MiB: a provider that would take it past that is refused
// before anything changes, so the file stays one the program reads back.
TEST_F(ProviderCmds, AProviderTooLargeForTheFileIsRefusedWhole) {
  const std::string id = add("Kept", "openai", "", "sk-1");
  const std::string huge(9u << 20, 'k');
  EXPECT_NE(err("add_provider", {{"name", "Big"}, {"protocol", "openai"}, {"baseUrl", ""}, {"apiKey", huge}, {"model", ""}})
                .find("ai_config.json"),
            std::string::npos);
  EXPECT_NE(err("update_provider", {{"id", id}, {"name", "Kept"}, {"protocol", "openai"}, {"baseUrl", ""},
                                    {"apiKey", huge}, {"model", ""}})
                .find("ai_config.json"),
            std::string::npos);
  for (const auto& cfg : {ctx->ai_config.get(), on_disk()}) {
    ASSERT_EQ(cfg.providers.size(), 1u);
    EXPECT_EQ(cfg.providers[0].api_key, "sk-1");
  }
}

// The commands that switch providers or set the parameters go through the checked change too:
// with "ai_config.json" at its bound, a change that would grow it is refused with the same words
// as the other provider commands, and memory, the file and what the commands answer stay as
// they were. (They used to answer success while the file refused the save.)
TEST_F(ProviderCmds, ChangesAtTheFilesBoundAreRefusedAndKeepMemoryAndFile) {
  ctx->ai_config.with([](ai::AiConfig& c) {
    c.providers = {{"a", "A", "openai", "http://127.0.0.1:9/v1", "", "m", true},
                   {"b", "B", "openai", "http://127.0.0.1:9/v1", "", "m", false}};
    c.providers[0].api_key.assign(state::kSettingsFileLimit - util::json::to_text(c, 2).size(), 'k');
  });
  ctx->ai_config.write_unchecked();
  const auto file = dir.path() / "ai_config.json";
  const std::string before = util::read_file(file).value_or("");
  ASSERT_EQ(before.size(), state::kSettingsFileLimit);
  const std::string refusal = state::settings_too_large("ai_config.json");

  EXPECT_EQ(err("set_provider_active", {{"id", "a"}, {"active", false}}), refusal);  // "true" → "false"
  EXPECT_EQ(err("set_ai_params", {{"reasoningEffort", "medium"}}), refusal);
  EXPECT_EQ(util::read_file(file).value_or(""), before);
  EXPECT_EQ(util::json::to_text(ctx->ai_config.get(), 2), before);
  EXPECT_EQ(ok("get_ai_params", json::object()), json({{"reasoning_effort", ""}, {"temperature", nullptr}}));
  EXPECT_EQ(flags(), (std::vector<bool>{true, false}));
  EXPECT_EQ(last_audit(), json());
  // A change that makes the file smaller is never refused.
  EXPECT_EQ(ok("remove_provider", {{"id", "b"}}), json({{"removed", true}}));
  EXPECT_EQ(flags(), (std::vector<bool>{true}));
}

TEST_F(ProviderCmds, RemovalHandsTheFlagOnAndDeactivationLeavesNone) {
  const std::string a = add("a", "openai"), b = add("b", "openai"), c = add("c", "openai");
  EXPECT_EQ(flags(), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(ok("remove_provider", {{"id", b}}), json({{"removed", true}}));  // inactive: flags stay
  EXPECT_EQ(flags(), (std::vector<bool>{true, false}));
  EXPECT_EQ(ok("remove_provider", {{"id", a}}), json({{"removed", true}}));  // active: c takes over
  EXPECT_EQ(on_disk().providers.at(0).id, c);
  EXPECT_EQ(flags(), (std::vector<bool>{true}));
  EXPECT_EQ(ok("remove_provider", {{"id", "unknown"}}), json({{"removed", true}}));
  EXPECT_EQ(last_audit()["target"], "unknown");
  EXPECT_EQ(ok("set_provider_active", {{"id", c}, {"active", false}}), json({{"active", false}}));
  EXPECT_EQ(flags(), (std::vector<bool>{false}));
  EXPECT_EQ(last_audit()["detail"], json({{"active", false}}));
  EXPECT_EQ(err("set_provider_active", {{"id", "x"}, {"active", true}}), "提供方不存在");
  EXPECT_EQ(ok("remove_provider", {{"id", c}}), json({{"removed", true}}));
  EXPECT_TRUE(on_disk().providers.empty());
}

TEST_F(ProviderCmds, ActivationSwitchesOthersOffAndLearnsTheSizes) {
  fakes::FakeServer srv;
  srv.on("GET", "/v1/models", [](net::ServerRequest&) {
    return net::ServerResponse::json({{"data", json::array({{{"id", "m1"}, {"context_length", 32000}}})}});
  });
  srv.start();
  add("a", "openai");
  const std::string b = add("b", "openai", srv.base_url() + "/v1/", "k", "m1");
  EXPECT_EQ(commands::active_max_context(*ctx), std::nullopt);  // "gpt-4o-mini" of a: unknown
  EXPECT_EQ(ok("set_provider_active", {{"id", b}, {"active", true}}), json({{"active", true}}));
  EXPECT_EQ(flags(), (std::vector<bool>{false, true}));
  for (int i = 0; i < 200 && on_disk().model_context.empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(on_disk().model_context, (std::map<std::string, uint64_t>{{srv.base_url() + "/v1|m1", 32000}}));
  EXPECT_EQ(commands::active_max_context(*ctx), 32000u);
  ASSERT_EQ(srv.requests_to("/v1/models").size(), 1u);
  EXPECT_EQ(srv.requests_to("/v1/models")[0].header("authorization"), "Bearer k");
}

TEST_F(ProviderCmds, AiParamsClampAndAuditAsGiven) {
  struct Case {
    json temperature;
    std::string effort;
    json stored_t;
    std::string stored_e;
  };
  const Case cases[] = {
      {2, "high", 2.0, "high"},     {2.5, "low", nullptr, "low"}, {-0.1, "medium", nullptr, "medium"},
      {0, "High", 0.0, ""},         {nullptr, "", nullptr, ""},   {1.25, " low", 1.25, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.temperature.dump() + " " + c.effort);
    json args = {{"reasoningEffort", c.effort}};
    if (!c.temperature.is_null()) args["temperature"] = c.temperature;
    EXPECT_EQ(ok("set_ai_params", args), json({{"ok", true}}));
    EXPECT_EQ(ok("get_ai_params", json::object()), json({{"reasoning_effort", c.stored_e}, {"temperature", c.stored_t}}));
    auto cfg = on_disk();
    EXPECT_EQ(cfg.reasoning_effort, c.stored_e);
    EXPECT_EQ(cfg.temperature.has_value(), !c.stored_t.is_null());
    auto rec = last_audit();
    EXPECT_EQ(rec["actor"], "local-app");
    EXPECT_EQ(rec["action"], "ai.params");
    EXPECT_EQ(rec["target"], "set");
    EXPECT_EQ(rec["detail"]["reasoning_effort"], c.stored_e);
    EXPECT_EQ(rec["detail"]["temperature"], c.temperature);
  }
}

// ---- Model lists ---------------------------------------------------------------------------

TEST(ModelCandidates, OrderPerProtocolAndScheme) {
  using V = std::vector<std::string>;
  EXPECT_EQ(commands::model_list_candidates("openai", " 127.0.0.1:8/ "),
            (V{"https://127.0.0.1:8", "https://127.0.0.1:8/v1", "http://127.0.0.1:8", "http://127.0.0.1:8/v1"}));
  EXPECT_EQ(commands::model_list_candidates("x", "localhost/"),
            (V{"https://localhost", "https://localhost/v1", "http://localhost", "http://localhost/v1"}));
  // A remote host without a scheme is never tried in clear.
  EXPECT_EQ(commands::model_list_candidates("openai", "api.example.com/"),
            (V{"https://api.example.com", "https://api.example.com/v1"}));
  EXPECT_EQ(commands::model_list_candidates("openai", "http://h/v1//"), (V{"http://h/v1"}));
  EXPECT_EQ(commands::model_list_candidates("claude", "https://h/v1"), (V{"https://h"}));
  EXPECT_EQ(commands::model_list_candidates("gemini", "https://h/v1beta/"), (V{"https://h"}));
  EXPECT_EQ(commands::model_list_candidates("gemini", "[::1]:5"), (V{"https://[::1]:5", "http://[::1]:5"}));
  EXPECT_TRUE(commands::model_list_candidates("openai", " / ").empty());
}

TEST_F(ProviderCmds, SchemelessLoopbackTriesEachCandidateAndKeepsTheLastError) {
  fakes::FakeServer srv;
  srv.on("GET", "/models", [](net::ServerRequest&) {
    return net::ServerResponse::text("<!doctype html><p>home</p>", 200);
  });
  srv.on("GET", "/v1/models", [](net::ServerRequest&) {
    return net::ServerResponse::json({{"error", {{"message", "bad key"}}}}, 401);
  });
  srv.start();
  const std::string host = "127.0.0.1:" + std::to_string(srv.port());
  EXPECT_EQ(err("list_provider_models", {{"protocol", "openai"}, {"baseUrl", host + "/"}, {"apiKey", "sk-x"}}),
            "HTTP 401 Unauthorized: bad key");
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);  // the https candidates fail in transport first
  EXPECT_EQ(reqs[0].path, "/models");
  EXPECT_EQ(reqs[1].path, "/v1/models");
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer sk-x");
  // An explicit http base: the root and its "/v1", no https; an empty key sends no Authorization.
  srv.clear_requests();
  EXPECT_EQ(err("list_provider_models", {{"protocol", "openai"}, {"baseUrl", "http://" + host}, {"apiKey", ""}}),
            "HTTP 401 Unauthorized: bad key");
  ASSERT_EQ(srv.request_count(), 2u);
  EXPECT_FALSE(srv.requests()[0].headers.has("authorization"));
  EXPECT_FALSE(srv.requests()[1].headers.has("authorization"));
  EXPECT_EQ(err("list_provider_models", {{"protocol", "openai"}, {"baseUrl", " // "}, {"apiKey", ""}}),
            "Base URL 不能为空");
}

TEST_F(ProviderCmds, AnswersThatAreNoModelList) {
  struct Case {
    std::string body, ctype;
    int status;
    std::string error;
  };
  const std::string long_body(300, 'x');
  const Case cases[] = {
      {"  <html>hi</html>", "text/plain", 200, "web"},
      {"hello", "text/html; charset=utf-8", 200, "web"},
      {"{}", "text/html; charset=utf-8", 200,  // JSON: the type plays no part
       "响应里没有模型列表（缺少 data / models 字段），请确认这是 API 端点而非网页地址"},
      {R"({"object":"list","items":[]})", "application/json", 200,
       "响应里没有模型列表（缺少 data / models 字段），请确认这是 API 端点而非网页地址"},
      {"not json", "application/json", 200, "响应不是有效的模型列表 JSON（content-type: application/json）"},
      {"plain failure", "text/plain", 404, "HTTP 404 Not Found: plain failure"},
      {long_body, "text/plain", 500, "HTTP 500 Internal Server Error: " + std::string(200, 'x') + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 20));
    fakes::FakeServer srv;
    srv.on("GET", "/v1/models", [&](net::ServerRequest&) {
      net::ServerResponse r(c.status);
      r.headers.set("content-type", c.ctype);
      r.body = c.body;
      return r;
    });
    srv.start();
    auto e = err("list_provider_models", {{"protocol", "openai"}, {"baseUrl", srv.base_url() + "/v1"}, {"apiKey", "k"}});
    if (c.error == "web") {
      EXPECT_EQ(e, "该地址返回的是网页而非 API 响应：OpenAI 兼容端点的 Base URL 通常要以 /v1 结尾（例如 "
                   "https://api.example.com/v1）");
    } else {
      EXPECT_EQ(e, c.error);
    }
  }
}

// An "error" that is a text or a list, not an object with a message: the detail is the body, and
// the next candidate is still tried, in the window's command and in the background refresh alike.
TEST_F(ProviderCmds, ErrorMembersOfOtherShapesMoveOnToTheNextCandidate) {
  fakes::FakeServer srv;
  srv.on("GET", "/models", [](net::ServerRequest&) {
    return net::ServerResponse::json({{"error", "invalid api key"}}, 401);
  });
  srv.on("GET", "/v1/models", [](net::ServerRequest&) {
    return net::ServerResponse::json({{"error", json::array({"a", 1})}}, 400);
  });
  srv.start();
  EXPECT_EQ(err("list_provider_models", {{"protocol", "openai"}, {"baseUrl", srv.base_url()}, {"apiKey", "k"}}),
            R"(HTTP 400 Bad Request: {"error":["a",1]})");
  EXPECT_EQ(srv.request_count(), 2u);
  srv.clear_requests();
  EXPECT_NO_THROW(commands::refresh_model_context(*ctx, "openai", srv.base_url(), "k"));
  EXPECT_EQ(srv.request_count(), 2u);
}

TEST_F(ProviderCmds, ParsingSortsAndKeepsTheFirstOfEqualIds) {
  fakes::FakeServer srv;
  srv.on("GET", "/v1/models", [](net::ServerRequest&) {
    return net::ServerResponse::json(
        {{"data", json::array({{{"id", "B"}},
                               {{"id", "A"}, {"context_length", 8192}},
                               {{"id", "B"}, {"context_length", 4096}},
                               {{"name", "no id"}},
                               {{"id", "C"}, {"context_length", 1.5}, {"max_model_len", -3}, {"context_window", "9"},
                                {"top_provider", {{"context_length", 777}}}},
                               {{"id", "AB"}, {"max_input_tokens", 100}}})}});
  });
  srv.start();
  json a = ok("list_provider_models", {{"protocol", "anything"}, {"baseUrl", srv.base_url() + "/v1/"}, {"apiKey", ""}});
  EXPECT_EQ(a["base"], srv.base_url() + "/v1");
  EXPECT_EQ(a["models"], json::parse(R"([{"context_length":8192,"id":"A"},{"context_length":100,"id":"AB"},
      {"context_length":null,"id":"B"},{"context_length":777,"id":"C"}])"));
  EXPECT_EQ(on_disk().model_context,
            (std::map<std::string, uint64_t>{{srv.base_url() + "/v1|A", 8192},
                                             {srv.base_url() + "/v1|AB", 100},
                                             {srv.base_url() + "/v1|C", 777}}));
}

TEST_F(ProviderCmds, TheThreeFamiliesAgainstTheFakes) {
  fakes::FakeProvider fake;
  fake.set_models({"gpt-b", "claude-x", "gemini-y"});
  fake.start();
  // A key with query characters stays one parameter, percent-encoded.
  json g = ok("list_provider_models", {{"protocol", "gemini"}, {"baseUrl", fake.base_url() + "/v1beta"}, {"apiKey", "k&x=1#"}});
  EXPECT_EQ(g["base"], fake.base_url());
  EXPECT_EQ(g["models"][0], json({{"context_length", 1048576}, {"id", "claude-x"}}));
  auto greq = fake.server().requests_to("/v1beta/models").at(0);
  EXPECT_EQ(greq.target, "/v1beta/models?pageSize=200&key=k%26x%3D1%23");
  EXPECT_EQ(greq.query.at("key"), "k&x=1#");

  json c = ok("list_provider_models", {{"protocol", "claude"}, {"baseUrl", fake.base_url() + "/v1"}, {"apiKey", ""}});
  EXPECT_EQ(c["models"], json::parse(R"([{"context_length":200000,"id":"claude-x"},
      {"context_length":null,"id":"gemini-y"},{"context_length":null,"id":"gpt-b"}])"));
  auto creq = fake.server().last_request();
  EXPECT_EQ(creq->target, "/v1/models?limit=1000");
  EXPECT_TRUE(creq->headers.has("x-api-key"));
  EXPECT_EQ(creq->header("anthropic-version"), "2023-06-01");

  json o = ok("list_provider_models", {{"protocol", "openai"}, {"baseUrl", fake.base_url()}, {"apiKey", "sk"}});
  EXPECT_EQ(o["base"], fake.base_url() + "/v1");  // the bare root answered 404 first
  EXPECT_EQ(o["models"].size(), 3u);
}

TEST_F(ProviderCmds, NoErrorTextCarriesTheKey) {
  fakes::FakeServer srv;
  srv.on("GET", "/v1beta/models", [](net::ServerRequest& r) {
    return net::ServerResponse::text("rejected " + r.target, 400);
  });
  srv.start();
  const std::string key = "secret/key+1";
  auto e = err("list_provider_models", {{"protocol", "gemini"}, {"baseUrl", srv.base_url()}, {"apiKey", key}});
  EXPECT_EQ(e.find("secret"), std::string::npos) << e;
  EXPECT_NE(e.find("***"), std::string::npos) << e;
  const std::string gone = srv.base_url();
  srv.stop();
  e = err("list_provider_models", {{"protocol", "gemini"}, {"baseUrl", gone}, {"apiKey", key}});
  EXPECT_TRUE(e.starts_with("请求失败: ")) << e;
  EXPECT_EQ(e.find("secret"), std::string::npos) << e;
}

TEST_F(ProviderCmds, SizesLookupForTheProviderInUse) {
  EXPECT_EQ(commands::active_max_context(*ctx), std::nullopt);  // no provider
  auto set = [&](std::string base, std::string model, std::map<std::string, uint64_t> sizes) {
    auto cfg = ctx->ai_config.lock();
    cfg->providers = {{"p", "P", "openai", base, "", model, true}};
    cfg->model_context = std::move(sizes);
  };
  set("https://h/v1/ ", "m", {{"https://h/v1|m", 5}, {"https://h/v1|a", 1}});
  EXPECT_EQ(commands::active_max_context(*ctx), 5u);
  set("https://h/v1", "m", {{"https://h/v1|a", 8000}, {"https://h/v1|b", 4000}, {"https://h/v10|c", 10}});
  EXPECT_EQ(commands::active_max_context(*ctx), 4000u);
  set("https://h/v1", "", {{"https://h/v1|a", 8000}});
  EXPECT_EQ(commands::active_max_context(*ctx), std::nullopt);
  set("https://h/v1", "", {{"https://h/v1|a", 8000}, {"https://h/v1|", 300}});
  EXPECT_EQ(commands::active_max_context(*ctx), 300u);
  set("https://h", "claude-3", {});
  EXPECT_EQ(commands::active_max_context(*ctx), 200000u);
  set("https://h", "gpt", {{"https://other|gpt", 9}});
  EXPECT_EQ(commands::active_max_context(*ctx), std::nullopt);
}

TEST_F(ProviderCmds, SizesLearntUnderAnotherBaseAreAlsoKeptUnderTheProvidersOwn) {
  fakes::FakeServer srv;
  srv.on("GET", "/v1/models", [](net::ServerRequest&) {
    return net::ServerResponse::json({{"data", json::array({{{"id", "m"}, {"context_window", 64000}}})}});
  });
  srv.start();
  const std::string own = "127.0.0.1:" + std::to_string(srv.port());
  ctx->ai_config.lock()->providers = {{"p", "P", "openai", own + "/", "", "m", true}};
  commands::refresh_model_context(*ctx, "openai", own + "/", "");
  auto sizes = on_disk().model_context;
  EXPECT_EQ(sizes.at("http://" + own + "/v1|m"), 64000u);
  EXPECT_EQ(sizes.at(own + "|m"), 64000u);
  EXPECT_EQ(commands::active_max_context(*ctx), 64000u);
  // A failing refresh changes nothing.
  srv.stop();
  commands::refresh_model_context(*ctx, "openai", own, "");
  EXPECT_EQ(on_disk().model_context, sizes);
}
