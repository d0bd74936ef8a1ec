// Speed of an MCP import: a loopback server that lists 4,000 tools over two pages, imported into
// a fresh data directory, three times in turn (each into its own directory). Target: under 2 s
// per import, listing included. Exits with 1 when the target is missed.
//
//   bench_mcp_import
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "commands/mcp.hpp"
#include "net/http_server.hpp"
#include "state/ctx.hpp"

namespace {

using Json = nlohmann::json;

net::ServerResponse answer(const net::ServerRequest& req) {
  const Json body = Json::parse(req.body);
  const std::string method = body["method"];
  const Json id = body.value("id", Json());
  if (method == "notifications/initialized") return net::ServerResponse::empty(202);
  if (method == "initialize")
    return net::ServerResponse::json(
        Json{{"id", id}, {"result", {{"protocolVersion", "2025-03-26"}, {"serverInfo", {{"name", "Bench"}}}}}});
  const bool second = body["params"].contains("cursor");
  Json tools = Json::array();
  for (int i = second ? 2000 : 0; i < (second ? 4000 : 2000); ++i)
    tools.push_back({{"name", fmt::format("tool_{}", i)},
                     {"description", "A tool of the benchmark"},
                     {"inputSchema", {{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}}}});
  Json result = {{"tools", tools}};
  if (!second) result["nextCursor"] = "2";
  return net::ServerResponse::json(Json{{"id", id}, {"result", result}});
}

}  // namespace

int main() {
  using Clock = std::chrono::steady_clock;
  constexpr double kMaxMs = 2000;
  net::Server server;
  server.router().post("/mcp", [](net::ServerRequest& req) { return answer(req); });
  auto port = server.start("127.0.0.1", 0);
  if (!port) {
    std::printf("cannot listen: %s\n", port.error().c_str());
    return 1;
  }
  bool ok = true;
  for (int run = 0; run < 3; ++run) {
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("qav-bench-import-{}-{}", ::getpid(), run);
    std::filesystem::create_directories(dir);
    {
      auto ctx = state::Ctx::load_from(dir);
      auto connected = commands::mcp_connect(*ctx, server.base_url() + "/mcp");
      if (!connected) {
        std::printf("connect failed: %s\n", connected.error().c_str());
        return 1;
      }
      const auto t0 = Clock::now();
      auto imported = commands::mcp_import(*ctx, (*connected)["id"].get<std::string>());
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (!imported) {
        std::printf("import failed: %s\n", imported.error().c_str());
        return 1;
      }
      std::printf("import %d: %s in %.0f ms\n", run + 1, imported->dump().c_str(), ms);
      ok = ok && ms < kMaxMs;
    }
    std::filesystem::remove_all(dir);
  }
  std::printf("%s (target: under %.0f ms per import of 4000 tools)\n", ok ? "ok" : "TOO SLOW", kMaxMs);
  return ok ? 0 : 1;
}
