// Streamed chat completions from the fake provider, read three ways side by side in the same
// run: straight from the provider (the direct path), through QAV's "/v1/chat/completions" (the
// local API's router with its gate, guards, output moderation and audit, in a child process of
// its own), and through a minimal Node.js passthrough of the same upstream
// (bench/oai_passthrough.mjs). The three alternate request by request:
//  - the first piece: a short answer whose first piece comes at once and the rest 30 ms later
//    (the first token is ready, the model still thinks), 3 x ROUNDS rounds; the time from the
//    request to the first piece of the answer;
//  - throughput: PIECES back-to-back pieces, ROUNDS rounds; the time to the last byte and the
//    CPU time the serving process spent.
// Reports medians with their ranges (lowest-highest).
// Targets: the time QAV adds to the first piece (over the direct path) at most what the Node
// passthrough adds; QAV's throughput of the long stream at least 0.95x the direct path's, and
// its wall time at most the Node passthrough's. Exits with 1 when a target is missed.
//
//   bench_oai_stream [PIECES] [ROUNDS]   (default 20000, 9)
//   bench_oai_stream --serve DATA_DIR UPSTREAM_URL   (the QAV side; prints its port)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// One streamed request's figures, in milliseconds.
struct Sample {
  double first_ms = 0, wall_ms = 0, cpu_ms = 0;
};

struct Series {
  std::vector<Sample> samples;
  std::vector<double> of(double Sample::*field) const {
    std::vector<double> v;
    for (const auto& s : samples) v.push_back(s.*field);
    std::sort(v.begin(), v.end());
    return v;
  }
  double median(double Sample::*field) const {
    auto v = of(field);
    if (v.empty()) return 0;
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  std::string range(double Sample::*field) const {
    auto v = of(field);
    if (v.empty()) return "-";
    return fmt::format("{:.2f}-{:.2f}", v.front(), v.back());
  }
};

// One streamed request: its figures, or nothing when the stream was incomplete. `pid` is the
// serving process (0: none of its own, no CPU figure).
std::optional<Sample> one_stream(const net::HttpClient& client, const std::string& url, const std::string& key,
                                 int pid, int pieces) {
  net::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"authorization", "Bearer " + key}, {"content-type", "application/json"}};
  req.body = Json{{"model", "m1"}, {"messages", {{{"role", "user"}, {"content", "count"}}}}, {"stream", true}}.dump();
  std::string body;
  body.reserve(static_cast<size_t>(pieces) * 200);
  const double cpu0 = pid > 0 ? cpu_ms(pid) : 0;
  const auto t0 = Clock::now();
  std::optional<Clock::time_point> first;
  auto r = client.stream(req, {}, [&](std::string_view chunk) {
    body.append(chunk);
    // The first piece's text is "w0 ": it has come once its closing quote has.
    if (!first && body.find("\"w0 \"") != std::string::npos) first = Clock::now();
    return true;
  });
  const auto t1 = Clock::now();
  if (pid > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the server settle its accounts
  Sample s;
  s.cpu_ms = pid > 0 ? cpu_ms(pid) - cpu0 : 0;
  s.wall_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
  if (!r || r->status != 200 || !first || !body.ends_with("data: [DONE]\n\n")) {
    std::fprintf(stderr, "%s: bad stream (%s)\n", url.c_str(), r ? body.substr(0, 300).c_str() : r.error().c_str());
    return std::nullopt;
  }
  s.first_ms = std::chrono::duration<double, std::milli>(*first - t0).count();
  size_t n = 0;
  for (size_t pos = 0; (pos = body.find(R"("delta":{"content":"w)", pos)) != std::string::npos; ++pos) ++n;
  if (n != static_cast<size_t>(pieces)) {
    std::fprintf(stderr, "%s: %zu of %d pieces\n", url.c_str(), n, pieces);
    return std::nullopt;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--serve") return serve(argv[2], argv[3]);
  const int pieces = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;

  fakes::FakeProvider upstream;
  auto answer_of = [](int n) {
    auto reply = fakes::FakeReply::with_text("x");
    reply.text_chunks.clear();
    for (int i = 0; i < n; ++i) reply.text_chunks.push_back(fmt::format("w{} ", i));
    reply.usage_chunk = true;
    return reply;
  };
  constexpr int kShort = 4;
  auto short_answer = answer_of(kShort);
  short_answer.stall = std::chrono::milliseconds(30);
  short_answer.stall_after = 2;  // the role chunk and the first piece come at once
  upstream.set_default(answer_of(pieces));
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
  auto client = net::HttpClient::build({.no_proxy = true});
  if (!client) return 2;

  struct Path {
    const char* name;
    std::string url, key;
    int pid;
    Series first, whole;
  };
  std::vector<Path> paths = {
      {"direct", upstream.base_url() + "/v1/chat/completions", "sk-bench", 0, {}, {}},
      {"QAV", "http://127.0.0.1:" + our_port + "/v1/chat/completions", "qav_benchkey", ours.pid(), {}, {}},
      {"Node", "http://127.0.0.1:" + node_port + "/v1/chat/completions", "sk-bench", node.pid(), {}, {}},
  };
  bool complete = true;
  // Warm-up: each path once with either answer.
  for (auto& p : paths) {
    upstream.push(short_answer);
    complete &= one_stream(*client, p.url, p.key, 0, kShort).has_value();
    complete &= one_stream(*client, p.url, p.key, p.pid, pieces).has_value();
  }
  for (int i = 0; i < 3 * rounds; ++i) {
    for (auto& p : paths) {
      upstream.push(short_answer);
      auto s = one_stream(*client, p.url, p.key, 0, kShort);
      complete &= s.has_value();
      if (s) p.first.samples.push_back(*s);
    }
  }
  for (int i = 0; i < rounds; ++i) {
    for (auto& p : paths) {
      auto s = one_stream(*client, p.url, p.key, p.pid, pieces);
      complete &= s.has_value();
      if (s) p.whole.samples.push_back(*s);
    }
  }
  std::filesystem::remove_all(dir);

  std::printf("first piece of a slow answer, %d alternating rounds; %d-piece answer, %d rounds\n", 3 * rounds,
              pieces, rounds);
  std::printf("medians (lowest-highest), ms\n");
  std::printf("%-7s %24s %26s %24s\n", "path", "first piece", "last byte (long)", "server CPU (long)");
  for (const auto& p : paths) {
    std::printf("%-7s %8.2f (%13s) %9.1f (%14s) %8.1f (%13s)\n", p.name, p.first.median(&Sample::first_ms),
                p.first.range(&Sample::first_ms).c_str(), p.whole.median(&Sample::wall_ms),
                p.whole.range(&Sample::wall_ms).c_str(), p.whole.median(&Sample::cpu_ms),
                p.whole.range(&Sample::cpu_ms).c_str());
  }
  const Path &direct = paths[0], &qav = paths[1], &nodes = paths[2];
  const double qav_added = qav.first.median(&Sample::first_ms) - direct.first.median(&Sample::first_ms);
  const double node_added = nodes.first.median(&Sample::first_ms) - direct.first.median(&Sample::first_ms);
  const double throughput = direct.whole.median(&Sample::wall_ms) / qav.whole.median(&Sample::wall_ms);
  const double vs_node = nodes.whole.median(&Sample::wall_ms) / qav.whole.median(&Sample::wall_ms);
  std::printf("added to the first piece: QAV %.2f ms, Node %.2f ms\n", qav_added, node_added);
  std::printf("throughput of the long answer: QAV %.2fx the direct path, Node %.2fx; QAV %.2fx Node's\n", throughput,
              direct.whole.median(&Sample::wall_ms) / nodes.whole.median(&Sample::wall_ms), vs_node);
  const bool ok = complete && qav_added <= node_added && throughput >= 0.95 && vs_node >= 1.0;
  std::printf("%s\n", !complete ? "a stream was incomplete" : ok ? "targets met" : "target missed");
  return ok ? 0 : 1;
}
