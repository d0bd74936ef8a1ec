// A streamed chat completion of 10,000 pieces from the fake provider, through QAV's
// "/v1/chat/completions" (the local API's router with its gate, guards, output moderation and
// audit, in a child process of its own) and, side by side in the same run, through a minimal
// Node.js passthrough of the same upstream (bench/oai_passthrough.mjs). Reports the wall time from
// the request to the last byte and the CPU time the serving process spent, the best of several
// interleaved rounds. Target: QAV at least as fast as the Node passthrough (wall time). Exits
// with 1 when the target is missed.
//
//   bench_oai_stream [PIECES] [ROUNDS]   (default 10000, 5)
//   bench_oai_stream --serve DATA_DIR UPSTREAM_URL   (the QAV side; prints its port)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/settings_store.hpp"
#include "config/config.hpp"
#include "fakes/fake_provider.hpp"
#include "http_api/router.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "state/ctx.hpp"
#include "support/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

int serve(const char* dir, const std::string& upstream) {
  auto ctx = state::Ctx::load_from(dir);
  {
    auto c = ctx->config.lock();
    c->client_key = "qav_benchkey";
    c->chat_rpm_max = 0;
  }
  ctx->ai_config.lock()->providers = {{"p1", "Fake", "openai", upstream + "/v1", "sk-bench", "m1", true}};
  net::ServerOptions o;
  o.name = "api";
  net::Server server(http_api::build_router(ctx), o);
  auto port = server.start("127.0.0.1", 0);
  if (!port) {
    std::fprintf(stderr, "cannot listen: %s\n", port.error().c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(*port));
  std::fflush(stdout);
  for (;;) ::pause();  // until killed
}

// utime + stime of a process, in milliseconds.
double cpu_ms(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  std::getline(in, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Waits for the child's first output line: its port.
std::string port_of(testsupport::BackgroundProcess& p) {
  for (int i = 0; i < 1000; ++i) {
    const std::string& out = p.output_so_far();
    if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

struct Figures {
  double wall_ms = 1e18, cpu_ms = 1e18;
};

// One streamed request; the number of content pieces that arrived.
size_t one_stream(const net::HttpClient& client, const std::string& base, int pid, Figures& best) {
  net::Request req;
  req.method = "POST";
  req.url = base + "/v1/chat/completions";
  req.headers = {{"authorization", "Bearer qav_benchkey"}, {"content-type", "application/json"}};
  req.body = Json{{"model", "m1"}, {"messages", {{{"role", "user"}, {"content", "count"}}}}, {"stream", true}}.dump();
  std::string body;
  const double cpu0 = cpu_ms(pid);
  const auto t0 = Clock::now();
  auto r = client.stream(req, {}, [&](std::string_view chunk) {
    body.append(chunk);
    return true;
  });
  const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the server settle its accounts
  const double cpu = cpu_ms(pid) - cpu0;
  if (!r || r->status != 200 || !body.ends_with("data: [DONE]\n\n")) {
    std::fprintf(stderr, "%s: bad stream (%s)\n", base.c_str(), r ? body.substr(0, 300).c_str() : r.error().c_str());
    return 0;
  }
  best.wall_ms = std::min(best.wall_ms, wall);
  best.cpu_ms = std::min(best.cpu_ms, cpu);
  size_t n = 0;
  for (size_t pos = 0; (pos = body.find(R"("delta":{"content":)", pos)) != std::string::npos; ++pos) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--serve") return serve(argv[2], argv[3]);
  const int pieces = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

  fakes::FakeProvider upstream;
  auto reply = fakes::FakeReply::with_text("x");
  reply.text_chunks.clear();
  for (int i = 0; i < pieces; ++i) reply.text_chunks.push_back(fmt::format("w{} ", i));
  reply.usage_chunk = true;
  upstream.set_default(reply);
  upstream.start();

  const auto dir = std::filesystem::temp_directory_path() / fmt::format("qav-bench-oai-{}", ::getpid());
  std::filesystem::create_directories(dir);
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 2;
  testsupport::BackgroundProcess ours({self, "--serve", dir.string(), upstream.base_url()});
  testsupport::BackgroundProcess node(
      {"node", (std::filesystem::path(QAV_BENCH_DIR) / "oai_passthrough.mjs").string(), upstream.base_url()});
  const std::string our_port = port_of(ours), node_port = port_of(node);
  if (our_port.empty() || node_port.empty()) {
    std::fprintf(stderr, "a server did not start\n");
    return 2;
  }
  const std::string our_base = "http://127.0.0.1:" + our_port, node_base = "http://127.0.0.1:" + node_port;
  auto client = net::HttpClient::build({.no_proxy = true});
  if (!client) return 2;

  Figures q, n, warm;
  one_stream(*client, our_base, ours.pid(), warm);
  one_stream(*client, node_base, node.pid(), warm);
  bool complete = true;
  for (int i = 0; i < rounds; ++i) {
    complete &= one_stream(*client, our_base, ours.pid(), q) == static_cast<size_t>(pieces);
    complete &= one_stream(*client, node_base, node.pid(), n) == static_cast<size_t>(pieces);
  }
  std::filesystem::remove_all(dir);

  std::printf("%d-piece stream, best of %d: QAV wall %.1f ms, CPU %.1f ms | Node passthrough wall %.1f ms, CPU %.1f ms\n",
              pieces, rounds, q.wall_ms, q.cpu_ms, n.wall_ms, n.cpu_ms);
  std::printf("ratio (Node / QAV): wall %.2fx, CPU %.2fx\n", n.wall_ms / q.wall_ms, n.cpu_ms / std::max(q.cpu_ms, 1.0));
  const bool ok = complete && q.wall_ms <= n.wall_ms;
  std::printf("%s\n", !complete ? "a stream was incomplete" : ok ? "target met" : "target missed");
  return ok ? 0 : 1;
}
