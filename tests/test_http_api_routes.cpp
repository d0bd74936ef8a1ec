// The HTTP API's route table behind its gate (real server, curl), and the typed body and query
// readers of its routes.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "http_api/records.hpp"
#include "http_api/router.hpp"
#include "net/http_server.hpp"
#include "state/ctx.hpp"
#include "support/curl.hpp"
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

}  // namespace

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
