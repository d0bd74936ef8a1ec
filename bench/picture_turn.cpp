// What one picture costs the desktop and its worker on its way to the provider. The real program
// starts in its UI test mode (the desktop start-up, the window's commands over the test bridge)
// on a data folder of its own, with its worker and a fake provider in this process; an event
// stream is open as the page keeps one. One PNG (20 MB by default, as a data URL) goes through
// `chat_stream` as the window sends it, once per provider family, each in a fresh program.
// Reported per process: the resident memory before the send, the peak (VmHWM) after the turn,
// the data URL's size, the peak as a multiple of it, and the processor time the turn took.
//
// Target: each process peaks at most at 3x the data URL. Exits with 1 when missed.
//
//   bench_picture_turn [--bytes N] [--protocol openai|claude|gemini]... [--binary PATH]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/settings_store.hpp"
#include "config/config.hpp"
#include "fakes/fake_provider.hpp"
#include "net/http_client.hpp"
#include "security/hash.hpp"
#include "state/ctx.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr double kTarget = 3.0;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A line "Key:   N kB" of /proc/<pid>/status, in bytes.
uint64_t status_bytes(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10) * 1024;
  return 0;
}

// User and system time of the process so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::strtoull(f.c_str(), nullptr, 10);
    if (i == 15) {
      stime = std::strtoull(f.c_str(), nullptr, 10);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A PNG of `bytes` bytes as a data URL: the signature, then filler.
std::string png_data_url(size_t bytes) {
  std::string raw = "\x89PNG\r\n\x1a\n";
  raw.resize(bytes, 'q');
  return "data:image/png;base64," + security::base64_encode(raw);
}

// The page's event stream, read and dropped on a thread of its own until the program ends.
class EventReader {
 public:
  EventReader(uint16_t port, const std::string& token) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const std::string req = "GET /__qav/events HTTP/1.1\r\nHost: 127.0.0.1\r\nx-qav-token: " + token + "\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return;
    thread_ = std::thread([this] {
      char buf[65536];
      for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) bytes_ += static_cast<uint64_t>(n);
    });
  }
  ~EventReader() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  uint64_t bytes() const { return bytes_.load(); }

 private:
  int fd_ = -1;
  std::thread thread_;
  std::atomic<uint64_t> bytes_{0};
};

struct Figures {
  uint64_t before = 0, peak = 0;
  double cpu = 0;
};

struct Round {
  bool ok = false;
  std::string error;
  Figures desktop, worker;
  double seconds = 0;
};

Round run(const std::string& binary, const std::string& protocol, const std::string& image) {
  Round out;
  char tmpl[] = "/tmp/qav-bench-picture-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    out.error = "mkdtemp failed";
    return out;
  }
  const fs::path root = tmpl;
  for (const char* d : {"data", "home", "run"}) fs::create_directories(root / d);
  fs::permissions(root / "run", fs::perms::owner_all);

  fakes::FakeProvider provider;
  provider.start();
  provider.set_default(fakes::FakeReply::with_text("I see it."));
  {
    auto ctx = state::Ctx::load_from(root / "data");
    const std::string base = provider.base_url() + (protocol == "openai" ? "/v1" : "");
    ctx->ai_config.lock()->providers = {{"p1", "Fake", protocol, base, "sk-test", "m1", true}};
    ctx->ai_config.write_unchecked();
    ctx->config.lock()->auto_drive = false;
    ctx->config.write_unchecked();
  }

  {
    testsupport::BackgroundProcess app(std::vector<std::string>{
        "/usr/bin/env", "-u", "QAV_WORKER_TOKEN", "-u", "QAV_GUARDIAN", "-u", "QAV_TUI", "-u", "DISPLAY", "-u",
        "WAYLAND_DISPLAY", "QAV_DATA_DIR=" + (root / "data").string(), "HOME=" + (root / "home").string(),
        "XDG_CONFIG_HOME=" + (root / "home").string(), "XDG_RUNTIME_DIR=" + (root / "run").string(),
        "QAV_HEADLESS=1", "QAV_STUN_SERVERS=127.0.0.1:9", binary, "--qav-ui-test"});
    // `env` execs the program in its place: the pid is the desktop's.
    const pid_t desktop = app.pid();
    const auto ready_at = [&] { return app.output_so_far().find("QAV_UI_READY "); };
    if (!eventually([&] { return ready_at() != std::string::npos && app.output_so_far().find('\n', ready_at()) != std::string::npos; }, 60s)) {
      out.error = "the program did not start: " + app.errors_so_far();
    } else {
      const std::string line = app.output_so_far().substr(ready_at() + 13);
      const Json ready = Json::parse(line.substr(0, line.find('\n')), nullptr, false);
      const uint16_t port = ready.value("port", uint16_t{0});
      const std::string token = ready.value("token", "");
      net::ClientOptions o;
      o.no_proxy = true;
      o.timeout = 300s;
      auto client = net::HttpClient::build(o);
      auto invoke = [&](const std::string& cmd, const Json& args) {
        net::Request req;
        req.method = "POST";
        req.url = "http://127.0.0.1:" + std::to_string(port) + "/__qav/invoke";
        req.headers = {{"x-qav-token", token}, {"content-type", "application/json"}};
        req.body = Json{{"cmd", cmd}, {"args", args}}.dump();
        auto r = client->send(req);
        return r ? Json::parse(r->body, nullptr, false) : Json{{"ok", false}, {"error", r.error()}};
      };
      // The worker runs the turns once it has answered its first ping.
      pid_t worker = 0;
      const bool up = eventually(
          [&] {
            worker = testsupport::worker_of(desktop);
            if (!worker) return false;
            auto list = invoke("list_audit", Json::object());
            for (const auto& e : list["value"]["entries"])
              if (e.value("action", "") == "worker.started") return true;
            return false;
          },
          60s);
      if (!up) {
        out.error = "the worker did not start: " + app.errors_so_far();
      } else {
        EventReader events(port, token);
        std::this_thread::sleep_for(500ms);  // settled after the start
        out.desktop = {status_bytes(desktop, "VmRSS"), 0, cpu_seconds(desktop)};
        out.worker = {status_bytes(worker, "VmRSS"), 0, cpu_seconds(worker)};
        // The body as the page sends it, written before the clock starts.
        const std::string body = Json{{"cmd", "chat_stream"},
                                      {"args",
                                       {{"sessionId", "s-picture"},
                                        {"message", "what is this?"},
                                        {"eventName", "ev-picture"},
                                        {"images", {image}}}}}
                                     .dump();
        net::Request req;
        req.method = "POST";
        req.url = "http://127.0.0.1:" + std::to_string(port) + "/__qav/invoke";
        req.headers = {{"x-qav-token", token}, {"content-type", "application/json"}};
        req.body = body;
        const auto t0 = std::chrono::steady_clock::now();
        auto r = client->send(req);
        out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const Json answer = r ? Json::parse(r->body, nullptr, false) : Json();
        out.desktop.peak = status_bytes(desktop, "VmHWM");
        out.worker.peak = status_bytes(worker, "VmHWM");
        out.desktop.cpu = cpu_seconds(desktop) - out.desktop.cpu;
        out.worker.cpu = cpu_seconds(worker) - out.worker.cpu;
        const auto sent = provider.requests();
        const bool reached = !sent.empty() && sent.back().body.find(image.substr(image.size() - 64)) != std::string::npos;
        if (!r) out.error = "no answer: " + r.error();
        else if (!answer.value("ok", false)) out.error = "the turn failed: " + r->body.substr(0, 300);
        else if (!reached) out.error = "the picture did not reach the provider";
        else out.ok = true;
        // Ended by pid: the worker first (the program's child), then the program.
        ::kill(worker, SIGKILL);
      }
    }
    ::kill(desktop, SIGKILL);
    (void)app.wait(10s);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return out;
}

double mb(uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  size_t bytes = 20'000'000;
  std::string binary = QAV_BINARY;
  std::vector<std::string> protocols;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--bytes") bytes = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--protocol") protocols.emplace_back(argv[i + 1]);
    else if (flag == "--binary") binary = argv[i + 1];
  }
  if (protocols.empty()) protocols = {"openai", "claude", "gemini"};

  const std::string image = png_data_url(bytes);
  std::printf("one %.1f MB PNG, %.1f MB as a data URL, through chat_stream (%s)\n", mb(bytes), mb(image.size()),
              binary.c_str());
  std::printf("%-8s %-8s %10s %10s %8s %8s %8s\n", "family", "process", "before MB", "peak MB", "peak/URL", "cpu s",
              "wall s");
  bool met = true;
  for (const auto& protocol : protocols) {
    const Round r = run(binary, protocol, image);
    if (!r.ok) {
      std::printf("%-8s failed: %s\n", protocol.c_str(), r.error.c_str());
      met = false;
      continue;
    }
    for (const auto& [name, f] : {std::pair{"desktop", r.desktop}, std::pair{"worker", r.worker}}) {
      const double ratio = static_cast<double>(f.peak) / static_cast<double>(image.size());
      met = met && ratio <= kTarget;
      std::printf("%-8s %-8s %10.1f %10.1f %7.2fx %8.2f %8.2f\n", protocol.c_str(), name, mb(f.before), mb(f.peak), ratio,
                  f.cpu, r.seconds);
    }
  }
  std::printf("target: each process peaks at most at %.0fx the data URL: %s\n", kTarget, met ? "met" : "MISSED");
  return met ? 0 : 1;
}
