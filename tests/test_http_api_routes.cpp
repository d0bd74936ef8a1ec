// The HTTP API's route table behind its gate (real server, curl), every route over HTTP/2 with
// prior knowledge (curl and python3-httpx) answering as over HTTP/1.1, and the typed body and
// query readers of its routes.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ai/settings_store.hpp"
#include "config/config.hpp"
#include "fakes/fake_provider.hpp"
#include "http_api/records.hpp"
#include "http_api/router.hpp"
#include "net/http_server.hpp"
#include "state/ctx.hpp"
#include "support/curl.hpp"
#include "support/process.hpp"
#include "test_support.hpp"
#include "util/json.hpp"

using util::json::Json;

namespace {

struct RoutesFixture {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  std::optional<net::Server> server;
  RoutesFixture() {
    {
      auto c = ctx->config.lock();
      c->client_key = "qav_routeskey";
      c->access_password = "pw";
    }
    server.emplace(http_api::build_router(ctx));
    EXPECT_TRUE(server->start("127.0.0.1", 0));
  }
  ~RoutesFixture() { server->stop(); }
  testsupport::CurlResult call(const std::string& method, const std::string& path, std::vector<std::string> args = {}) {
    std::vector<std::string> all = {"-H", "Authorization: Bearer qav_routeskey", "-H", "x-access-password: pw"};
    if (method == "HEAD") all.push_back("-I");
    else all.insert(all.end(), {"-X", method});
    all.insert(all.end(), args.begin(), args.end());
    return testsupport::curl(server->base_url() + path, all);
  }
};

net::ServerRequest json_request(std::string body, std::string type = "application/json") {
  net::ServerRequest req;
  req.method = "POST";
  req.path = "/v1/chat/completions";
  req.headers.add("content-type", std::move(type));
  req.body = std::move(body);
  return req;
}

// One request of the h2 table; "{tool}" in a path stands for the id the registration returned.
struct H2ApiCall {
  std::string method, path, body;
  std::vector<std::string> headers;  // "name: value"
};

// The 29 routes in the router's order, each once, with inputs it takes (handlers not part of
// this build answer 501).
std::vector<H2ApiCall> h2_api_calls() {
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
  return {
      {"GET", "/api/health", ""},
      {"GET", "/api/tools", ""},
      {"POST", "/api/tools", R"({"name":"h2_probe","description":"d","url":"http://127.0.0.1:9/"})"},
      {"POST", "/api/tools/{tool}/invoke", R"({"params":{"a":1}})"},
      {"DELETE", "/api/tools/{tool}", ""},
      {"GET", "/api/subagents", ""},
      {"POST", "/api/subagents", R"({"task":"say something"})"},
      {"POST", "/api/chat", R"({"message":"hello","session_id":"h2-phone"})"},
      {"GET", "/api/approvals", ""},
      {"POST", "/api/approvals/ap-none", R"({"allow":true})"},
      {"GET", "/api/context/metrics", ""},
      {"GET", "/api/audit", ""},
      {"GET", "/api/qr", ""},
      {"GET", "/api/update/check", ""},
      {"GET", "/api/update/status", ""},
      {"POST", "/api/update/download", ""},
      {"GET", "/api/debug/state", ""},
      {"GET", "/api/debug/sessions", ""},
      {"GET", "/api/debug/sessions/s1", ""},
      {"GET", "/api/debug/goals", ""},
      {"GET", "/api/debug/mcp", ""},
      {"POST", "/api/debug/interrupt", R"({"session_id":"s1"})"},
      {"POST", "/api/debug/config", R"({"auto_drive":false})"},
      {"POST", "/api/debug/quit", ""},
      {"GET", "/api/debug/system_prompt?session_id=s1", ""},
      {"POST", "/mcp", init, {"accept: application/json, text/event-stream"}},
      {"DELETE", "/mcp", ""},  // no session named: 400
      {"GET", "/v1/models", ""},
      {"POST", "/v1/chat/completions", R"({"model":"qav","messages":[{"role":"user","content":"hi"}]})"},
  };
}

struct H2ApiAnswer {
  int status = 0;
  std::string body;
  bool h2 = false;
};

// A fresh API with the fake provider for each run of the table, so that every protocol meets
// the same state.
struct H2ApiRun {
  qav_test::TempDir dir;
  fakes::FakeProvider provider;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  std::optional<net::Server> server;

  H2ApiRun() {
    provider.start();
    provider.set_default(fakes::FakeReply::with_text("h2 answer"));
    ctx->role = state::Role::Desktop;
    ctx->ai_config.lock()->providers = {{"p1", "Fake", "openai", provider.base_url() + "/v1", "sk-test", "m1", true}};
    ctx->ai_config.write_unchecked();
    {
      auto c = ctx->config.lock();
      c->client_key = "qav_routeskey";
      c->access_password = "pw";
      c->auto_drive = false;
      // A STUN server on loopback that never answers: the pairing payload's probe stays here.
      c->stun_servers = std::vector<std::string>{"127.0.0.1:9"};
    }
    ctx->config.write_unchecked();
    server.emplace(http_api::build_router(ctx));
    EXPECT_TRUE(server->start("127.0.0.1", 0));
  }
  ~H2ApiRun() { server->stop(); }

  std::vector<H2ApiAnswer> with_curl(bool h2) {
    std::vector<H2ApiAnswer> out;
    std::string tool = "none";
    for (auto call : h2_api_calls()) {
      if (auto at = call.path.find("{tool}"); at != std::string::npos) call.path.replace(at, 6, tool);
      std::vector<std::string> args = {"-X", call.method, "-H", "Authorization: Bearer qav_routeskey", "-H", "x-access-password: pw"};
      if (h2) args.push_back("--http2-prior-knowledge");
      for (const auto& h : call.headers) args.insert(args.end(), {"-H", h});
      if (!call.body.empty()) args.insert(args.end(), {"-H", "content-type: application/json", "--data-binary", call.body});
      auto r = testsupport::curl(server->base_url() + call.path, args);
      if (call.method == "POST" && call.path == "/api/tools" && r.status == 201)
        tool = Json::parse(r.body)["tool"]["id"].get<std::string>();
      out.push_back({r.status, r.body, r.raw.starts_with("HTTP/2 ")});
    }
    return out;
  }

  // The same table through python3-httpx on one HTTP/2 connection.
  std::vector<H2ApiAnswer> with_httpx() {
    const std::string script = R"(
import json, sys, httpx
calls = json.loads(sys.stdin.read())
out, tool = [], "none"
head = {"authorization": "Bearer qav_routeskey", "x-access-password": "pw"}
with httpx.Client(http1=False, http2=True, base_url=sys.argv[1], timeout=60) as c:
    for call in calls:
        h = dict(head)
        for line in call["headers"]:
            name, value = line.split(": ", 1)
            h[name] = value
        if call["body"]:
            h["content-type"] = "application/json"
        r = c.request(call["method"], call["path"].replace("{tool}", tool), headers=h, content=call["body"].encode())
        if call["method"] == "POST" and call["path"] == "/api/tools" and r.status_code == 201:
            tool = r.json()["tool"]["id"]
        out.append({"s": r.status_code, "b": r.text, "v": r.http_version})
print(json.dumps(out))
)";
    Json calls = Json::array();
    for (const auto& c : h2_api_calls())
      calls.push_back({{"method", c.method}, {"path", c.path}, {"body", c.body}, {"headers", c.headers}});
    auto r = testsupport::run_process({"/usr/bin/python3", "-c", script, server->base_url()}, calls.dump());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<H2ApiAnswer> out;
    if (r.exit_code != 0) return out;
    for (const auto& a : Json::parse(r.out)) out.push_back({a["s"].get<int>(), a["b"].get<std::string>(), a["v"] == "HTTP/2"});
    return out;
  }
};

// A body with what differs between two runs of the same request masked: the registered tool's id
// and the times a run writes.
std::string h2_comparable(const std::string& body) {
  // Ids, keys and times that each fresh API makes anew.
  static const std::regex made_anew(
      "[0-9a-f]{32}|[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|qav-test-[A-Za-z0-9]{6}|"
      "127\\.0\\.0\\.1:[0-9]+|[0-9]{4}-[0-9]{2}-[0-9]{2}[ T][0-9]{2}:[0-9]{2}(:[0-9]{2})?");
  Json j = Json::parse(std::regex_replace(body, made_anew, "*"), nullptr, false);
  if (j.is_discarded()) return body;
  std::function<void(Json&)> mask = [&](Json& v) {
    if (v.is_object()) {
      for (auto& [k, item] : v.items()) {
        static const std::set<std::string> kMasked = {"created", "created_at", "updated", "updated_at", "ts", "time", "enc", "age_secs", "uptime_secs"};
        if (kMasked.contains(k) && (item.is_string() || item.is_number())) item = "*";
        else mask(item);
      }
    } else if (v.is_array()) {
      for (auto& item : v) mask(item);
    }
  };
  mask(j);
  return j.dump();
}

}  // namespace

// Every route of the real router answers over HTTP/2 with prior knowledge (curl and
// python3-httpx) with the status and body it gives over HTTP/1.1.
TEST(ApiRoutes, EveryRouteAnswersOverHttp2AsOverHttp1) {
  const auto calls = h2_api_calls();
  ASSERT_EQ(calls.size(), 29u);
  std::vector<H2ApiAnswer> h1, h2, httpx;
  { H2ApiRun run; h1 = run.with_curl(false); }
  { H2ApiRun run; h2 = run.with_curl(true); }
  const bool have_httpx = testsupport::run_process({"/usr/bin/python3", "-c", "import httpx, h2"}).exit_code == 0;
  if (have_httpx) {
    H2ApiRun run;
    httpx = run.with_httpx();
  }
  ASSERT_EQ(h1.size(), calls.size());
  ASSERT_EQ(h2.size(), calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].method + " " + calls[i].path + " → " + std::to_string(h1[i].status) + " " + h1[i].body);
    EXPECT_FALSE(h1[i].h2);
    EXPECT_TRUE(h2[i].h2);
    // Each reached its route: no 405, and no router 404 (empty body).
    EXPECT_NE(h1[i].status, 405);
    EXPECT_FALSE(h1[i].status == 404 && h1[i].body.empty());
    EXPECT_EQ(h2[i].status, h1[i].status);
    EXPECT_EQ(h2_comparable(h2[i].body), h2_comparable(h1[i].body));
    if (!have_httpx) continue;
    ASSERT_EQ(httpx.size(), calls.size());
    EXPECT_TRUE(httpx[i].h2);
    EXPECT_EQ(httpx[i].status, h1[i].status);
    EXPECT_EQ(h2_comparable(httpx[i].body), h2_comparable(h1[i].body));
  }
  // The handlers really ran: the tool was registered, the chat and the sub-agent answered.
  EXPECT_EQ(h1[2].status, 201) << h1[2].body;
  EXPECT_EQ(h1[4].status, 200) << h1[4].body;
  EXPECT_EQ(Json::parse(h1[7].body)["reply"], "h2 answer");
  EXPECT_EQ(h1[25].status, 200);
  EXPECT_EQ(h1[26].status, 400);
  if (!have_httpx) GTEST_SKIP() << "python3-httpx and python3-h2 are not installed (curl checked)";
}

// Every route of the table is served with its method (handlers not part of this build answer
// 501); GET routes answer HEAD; other methods get 405 with the path's methods.
TEST(ApiRoutes, TheTableServesEachMethodAndPath) {
  RoutesFixture f;
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/health"},           {"GET", "/api/tools"},           {"POST", "/api/tools"},
      {"DELETE", "/api/tools/t1"},      {"POST", "/api/tools/t1/invoke"}, {"GET", "/api/subagents"},
      {"POST", "/api/subagents"},       {"POST", "/api/chat"},           {"GET", "/api/approvals"},
      {"POST", "/api/approvals/ap-1"},  {"GET", "/api/context/metrics"}, {"GET", "/api/audit"},
      {"GET", "/api/qr"},               {"GET", "/api/update/check"},    {"GET", "/api/update/status"},
      {"POST", "/api/update/download"}, {"GET", "/api/debug/state"},     {"GET", "/api/debug/sessions"},
      {"GET", "/api/debug/sessions/s1"}, {"GET", "/api/debug/goals"},    {"GET", "/api/debug/mcp"},
      {"POST", "/api/debug/interrupt"}, {"POST", "/api/debug/config"},   {"POST", "/api/debug/quit"},
      {"GET", "/api/debug/system_prompt"}, {"GET", "/v1/models"},         {"POST", "/v1/chat/completions"},
  };
  const std::string body = R"({"name":"n","url":"http://127.0.0.1:1/","messages":[]})";
  // Routes served by their own handlers are checked in their own tests.
  // "/api/qr" probes the network, which stays on this machine only in its own tests.
  const std::set<std::string> served = {"/api/chat", "/v1/models", "/v1/chat/completions", "/api/qr"};
  for (const auto& [method, path] : routes) {
    if (served.contains(path)) continue;
    auto r = f.call(method, path, method == "POST" ? std::vector<std::string>{"-H", "content-type: application/json", "--data-binary", body}
                                                   : std::vector<std::string>{});
    // Routes with their handlers in place answer for themselves.
    // The quit needs the desktop behind the API, which this router has not.
    const bool served = path != "/v1/chat/completions" && path != "/api/debug/quit";
    if (served) EXPECT_TRUE(r.status != 501 && r.status != 405) << method << " " << path << " " << r.status;
    else EXPECT_EQ(r.status, 501) << method << " " << path << " " << r.body;
  }
  // The MCP endpoint is its own (a DELETE without a session header is 400).
  EXPECT_EQ(f.call("DELETE", "/mcp").status, 400);

  auto head = f.call("HEAD", "/api/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());

  const std::pair<std::string, std::string> not_allowed[] = {
      {"/api/tools", "GET,HEAD,POST"}, {"/mcp", "POST,DELETE"}, {"/api/debug/quit", "POST"}, {"/api/tools/x", "DELETE"}};
  for (const auto& [path, allow] : not_allowed) {
    auto r = f.call("PUT", path);
    EXPECT_EQ(r.status, 405) << path;
    EXPECT_EQ(r.headers["allow"], allow) << path;
    EXPECT_TRUE(r.body.empty());
  }
  EXPECT_EQ(f.call("GET", "/api/tools/").status, 404);
  EXPECT_EQ(f.call("GET", "/api/nothing").status, 404);
  // An unknown path without a key meets the gate first.
  EXPECT_EQ(testsupport::curl(f.server->base_url() + "/api/nothing").status, 401);
  // No cross-origin headers, not even for a browser's preflight.
  auto options = f.call("OPTIONS", "/api/tools", {"-H", "Origin: http://example.test", "-H", "Access-Control-Request-Method: POST"});
  EXPECT_EQ(options.status, 405);
  for (const auto& [name, value] : options.headers) EXPECT_FALSE(name.starts_with("access-control-")) << name;
}

TEST(ApiRoutes, BodiesAreCheckedBeforeTheHandler) {
  RoutesFixture f;
  auto plain = f.call("POST", "/api/chat", {"-H", "content-type: text/plain", "--data-binary", R"({"message":"hi"})"});
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(plain.body, "Expected request with `Content-Type: application/json`");

  const auto big = f.dir.path() / "big.json";
  {
    std::string text = R"({"messages":[],"pad":")" + std::string(3 * 1024 * 1024, 'x') + "\"}";
    std::FILE* out = std::fopen(big.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
  }
  auto too_large = f.call("POST", "/v1/chat/completions", {"-H", "content-type: application/json", "--data-binary", "@" + big.string()});
  EXPECT_EQ(too_large.status, 413);
  EXPECT_EQ(too_large.body, "Failed to buffer the request body: length limit exceeded");

  auto second_value = f.call("POST", "/v1/chat/completions", {"-H", "content-type: application/json", "--data-binary", R"({"messages":[]} {})"});
  EXPECT_EQ(second_value.status, 400);
  EXPECT_TRUE(second_value.body.starts_with("Failed to parse the request body as JSON: ")) << second_value.body;

  // A record that does not fit is refused with its path; the free JSON of "/api/chat" is not.
  auto typed = f.call("POST", "/v1/chat/completions", {"-H", "content-type: application/json", "--data-binary", R"({"messages": 5})"});
  EXPECT_EQ(typed.status, 422);
  EXPECT_EQ(typed.body,
            "Failed to deserialize the JSON body into the target type: messages: invalid type: integer `5`, expected a sequence at line 1 column 14");
  EXPECT_EQ(f.call("POST", "/api/chat", {"-H", "content-type: application/json", "--data-binary", R"({"messages": 5})"}).status, 400);
  auto bad_id = f.call("DELETE", "/api/tools/%FF");
  EXPECT_EQ(bad_id.status, 400);
  EXPECT_EQ(bad_id.body, "Invalid URL: Invalid UTF-8 in `id`");
  auto bad_query = f.call("GET", "/api/debug/system_prompt?session_id=%FF");
  EXPECT_EQ(bad_query.status, 400);
  EXPECT_TRUE(bad_query.body.starts_with("Failed to deserialize query string: ")) << bad_query.body;
}

TEST(ApiRecords, OaiRequestReadsAndRefusesAsClientsExpect) {
  struct Case {
    std::string body;
    std::string error;  // "" → read
  };
  const std::string p = "Failed to deserialize the JSON body into the target type: ";
  const Case cases[] = {
      {R"({"messages": []})", ""},
      {R"({"model": "x", "messages": [{"role": "user", "content": "hi", "name": "n"}], "stream": true, "temperature": 0.2})", ""},
      {R"({"messages": [{"role": "user"}]})", ""},
      {R"([[["user", "hi"]], true])", ""},
      {R"([[["user"]]])", ""},
      {R"({"messages": [{"role": "user"}, {"content": "hi"}]})", p + "messages[1]: missing field `role` at line 1 column 50"},
      {R"({"messages": "hi"})", p + "messages: invalid type: string \"hi\", expected a sequence at line 1 column 18"},
      {R"({"messages": [], "stream": "yes"})", p + "stream: invalid type: string \"yes\", expected a boolean at line 1 column 33"},
      {"{\"messages\": [],\n \"messages\": []}", p + ".: duplicate field `messages` at line 2 column 14"},
      {R"({"messages": [{"role": 1}]})", p + "messages[0].role: invalid type: integer `1`, expected a string at line 1 column 24"},
      {R"("text")", p + ".: invalid type: string \"text\", expected struct OaiRequest at line 1 column 7"},
      {R"({"messages": [7]})", p + "messages[0]: invalid type: integer `7`, expected struct OaiMessage at line 1 column 15"},
      {R"([])", p + ".: invalid length 0, expected struct OaiRequest with 2 elements at line 1 column 3"},
      {R"({"messages": [[]]})", p + "messages[0]: invalid length 0, expected struct OaiMessage with 2 elements at line 1 column 17"},
      {R"({})", p + ".: missing field `messages` at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto r = http_api::read_oai_request(json_request(c.body));
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.body << " → " << (r ? "" : r.error().body);
    } else {
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_EQ(r.error().status, 422);
      EXPECT_EQ(r.error().body, c.error) << c.body;
    }
  }
  auto full = http_api::read_oai_request(json_request(R"([[["user", "hi"], {"role": "system", "content": [1]}], true])"));
  ASSERT_TRUE(full);
  ASSERT_EQ(full->messages.size(), 2u);
  EXPECT_EQ(full->messages[0].content, "hi");
  EXPECT_EQ(full->messages[1].content, Json::array({1}));
  EXPECT_TRUE(full->stream);
  auto nulls = http_api::read_oai_request(json_request(R"({"messages": [{"role": "user"}]})"));
  ASSERT_TRUE(nulls);
  EXPECT_TRUE(nulls->messages[0].content.is_null());
  EXPECT_FALSE(nulls->stream);
  EXPECT_EQ(http_api::read_oai_request(json_request("{}", "text/plain")).error().status, 415);
  EXPECT_EQ(http_api::read_oai_request(json_request(R"({"messages": []}, 1)", "application/vnd.x+json")).error().status, 400);
}

TEST(ApiRecords, RegisterReq) {
  auto ok = http_api::read_register_req(json_request(R"(["n", "d", {"type": "object"}, "http://h/"])"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->name, "n");
  EXPECT_EQ(ok->parameters, (Json{{"type", "object"}}));
  auto defaults = http_api::read_register_req(json_request(R"({"url": "u", "name": "n", "extra": 1})"));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->description, "");
  EXPECT_TRUE(defaults->parameters.is_null());
  const std::pair<std::string, std::string> refused[] = {
      {R"({"name": "n"})", ".: missing field `url`"},
      {R"(["n"])", ".: invalid length 1, expected struct RegisterReq with 4 elements"},
      {R"(5)", ".: invalid type: integer `5`, expected struct RegisterReq"},
      {R"({"name": "n", "url": "u", "name": "m"})", ".: duplicate field `name`"},
  };
  for (const auto& [body, text] : refused) {
    auto r = http_api::read_register_req(json_request(body));
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().status, 422);
    EXPECT_TRUE(r.error().body.starts_with("Failed to deserialize the JSON body into the target type: " + text + " at line 1 column "))
        << r.error().body;
  }
}
