// How soon the HTTP server answers a newcomer while its connection slots are held by clients
// that send nothing useful:
//   trickle x1, x30: 300 heads trickling in at a byte a second, from one address or from thirty,
//                    reconnecting whenever the server closes them;
//   h2 ping:         256 HTTP/2 connections that only send PING now and then.
// The suites check that the newcomer is answered; this prints how soon (median and slowest of
// the rounds), beside the target: under a second, every time.
//
//   ninja -C build bench_http_slots && build/bench/bench_http_slots [rounds]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/http_server.hpp"
#include "support/socket_client.hpp"

using namespace std::chrono_literals;
using testsupport::RawClient;
using testsupport::Tricklers;

namespace {

constexpr double kTargetMs = 1000;

std::string h2_frame(uint8_t type, uint32_t stream, std::string_view payload) {
  std::string f;
  const size_t n = payload.size();
  for (int shift : {16, 8, 0}) f += static_cast<char>(n >> shift);
  f += static_cast<char>(type);
  f += '\0';
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>(stream >> shift & (shift == 24 ? 0x7f : 0xff));
  f += payload;
  return f;
}
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr uint8_t kSettingsFrame = 4, kPingFrame = 6;

// One newcomer's answer, in milliseconds; negative when it got none.
double newcomer_ms(uint16_t port) {
  const auto t0 = std::chrono::steady_clock::now();
  RawClient c;
  if (!c.connect(port) || !c.send("GET /fine HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) return -1;
  const std::string answer = c.read_response(60s);
  if (!answer.starts_with("HTTP/1.1 200")) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

bool report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const bool unanswered = ms.front() < 0;
  const double worst = ms.back();
  std::printf("%-12s newcomer answered in %7.1f ms median, %7.1f ms slowest%s (target < %.0f ms)\n", what,
              ms[ms.size() / 2], worst, unanswered ? ", some not at all" : "", kTargetMs);
  return !unanswered && worst < kTargetMs;
}

net::ServerOptions options() {
  net::ServerOptions o;
  o.name = "bench-slots";
  return o;
}

void serve_fine(net::Server& s) {
  s.router().get("/fine", [](net::ServerRequest&) { return net::ServerResponse::text("fine"); });
}

template <class Pred>
void wait_until(Pred pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  bool met = true;
  for (int addresses : {1, 30}) {
    net::Server s(options());
    serve_fine(s);
    if (!s.start("127.0.0.1", 0)) return 2;
    Tricklers tricklers(s.port(), 300, addresses);
    wait_until([&] { return s.active_connections() >= 250; }, 30s);
    std::this_thread::sleep_for(500ms);  // past the grace of new connections
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
      ms.push_back(newcomer_ms(s.port()));
      std::this_thread::sleep_for(300ms);
    }
    met = report(addresses == 1 ? "trickle x1" : "trickle x30", ms) && met;
    s.stop();
  }
  {
    net::Server s(options());
    serve_fine(s);
    if (!s.start("127.0.0.1", 0)) return 2;
    std::vector<std::unique_ptr<RawClient>> idle;
    const std::string hello = std::string(kPreface) + h2_frame(kSettingsFrame, 0, "");
    for (int i = 0; i < 256; ++i) {
      auto c = std::make_unique<RawClient>();
      if (c->connect(s.port()) && c->send(hello)) idle.push_back(std::move(c));
    }
    for (auto& c : idle) c->read_until(std::string_view("\x00\x00\x00\x04\x01", 5), 30s);
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
      for (auto& c : idle) c->send(h2_frame(kPingFrame, 0, "12345678"));
      std::this_thread::sleep_for(100ms);
      ms.push_back(newcomer_ms(s.port()));
    }
    met = report("h2 ping", ms) && met;
    s.stop();
  }
  std::printf("%s\n", met ? "all targets met" : "some target missed");
  return met ? 0 : 1;
}
