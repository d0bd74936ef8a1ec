// STUN probing against coturn's turnserver (STUN only) and against scripted UDP responders on
// loopback, the address filters and the NAT classes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "netinfo/netinfo.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

using StunBytes = std::vector<uint8_t>;

// A Binding success response to `req` (its id) with the given attributes after the header.
StunBytes stun_answer(const StunBytes& req, const StunBytes& attrs, uint16_t type = 0x0101, uint32_t cookie = netinfo::kMagicCookie) {
  StunBytes out = {uint8_t(type >> 8), uint8_t(type), uint8_t(attrs.size() >> 8), uint8_t(attrs.size()),
               uint8_t(cookie >> 24), uint8_t(cookie >> 16), uint8_t(cookie >> 8), uint8_t(cookie)};
  out.insert(out.end(), req.begin() + 8, req.begin() + 20);
  out.insert(out.end(), attrs.begin(), attrs.end());
  return out;
}

// XOR-MAPPED-ADDRESS (or another type) of an IPv4 address and port.
StunBytes xor_v4(const char* ip, uint16_t port, uint16_t type = 0x0020, uint8_t family = 0x01) {
  in_addr a{};
  ::inet_pton(AF_INET, ip, &a);
  const auto* b = reinterpret_cast<const uint8_t*>(&a);
  const uint16_t xp = port ^ 0x2112;
  const bool x = type == 0x0020;
  return {uint8_t(type >> 8), uint8_t(type), 0, 8, 0, family, uint8_t(x ? xp >> 8 : port >> 8), uint8_t(x ? xp : port),
          uint8_t(b[0] ^ (x ? 0x21 : 0)), uint8_t(b[1] ^ (x ? 0x12 : 0)), uint8_t(b[2] ^ (x ? 0xA4 : 0)),
          uint8_t(b[3] ^ (x ? 0x42 : 0))};
}

StunBytes xor_v6(const char* ip, uint16_t port, const StunBytes& req) {
  in6_addr a{};
  ::inet_pton(AF_INET6, ip, &a);
  StunBytes mask = {0x21, 0x12, 0xA4, 0x42};
  mask.insert(mask.end(), req.begin() + 8, req.begin() + 20);
  const uint16_t xp = port ^ 0x2112;
  StunBytes out = {0x00, 0x20, 0, 20, 0, 0x02, uint8_t(xp >> 8), uint8_t(xp)};
  for (int i = 0; i < 16; ++i) out.push_back(a.s6_addr[i] ^ mask[i]);
  return out;
}

// A UDP server on a loopback address that answers each datagram with what `reply` makes of it
// (nothing when it returns an empty vector).
class UdpResponder {
 public:
  using Reply = std::function<StunBytes(const StunBytes& request)>;
  UdpResponder(Reply reply, int family = AF_INET) : reply_(std::move(reply)) {
    fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto& a = reinterpret_cast<sockaddr_in&>(ss);
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in6&>(ss);
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      len = sizeof a;
    }
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                    : reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~UdpResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[2048];
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      const StunBytes out = reply_(StunBytes(buf, buf + n));
      if (!out.empty()) ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  Reply reply_;
  int fd_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool stun_loopback6_usable() {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

uint16_t stun_free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

const netinfo::ProbeOptions kStunShortWindow{300ms, [] { return std::vector<std::string>{"192.168.1.5", "2001:db8::1"}; }};

}  // namespace

TEST(NetinfoStun, ResponderTable) {
  using netinfo::Mapping;
  struct Row {
    const char* name;
    UdpResponder::Reply a, b;  // two servers
    std::optional<Mapping> first, second;
    const char* nat;
  };
  auto fixed = [](const char* ip, uint16_t port) {
    return [=](const StunBytes& r) { return stun_answer(r, xor_v4(ip, port)); };
  };
  const std::vector<Row> rows = {
      {"same port", fixed("198.51.100.7", 40000), fixed("198.51.100.8", 40000), Mapping{"198.51.100.7", 40000},
       Mapping{"198.51.100.8", 40000}, "cone"},
      {"different ports", fixed("198.51.100.7", 40000), fixed("198.51.100.7", 40001), Mapping{"198.51.100.7", 40000},
       Mapping{"198.51.100.7", 40001}, "symmetric"},
      {"local address", fixed("192.168.1.5", 1), fixed("198.51.100.7", 2), Mapping{"192.168.1.5", 1},
       Mapping{"198.51.100.7", 2}, "none"},
      {"wrong transaction id",
       [](const StunBytes& r) {
         StunBytes other = r;
         other[19] ^= 0xff;
         return stun_answer(other, xor_v4("198.51.100.7", 1));
       },
       fixed("198.51.100.8", 2), std::nullopt, Mapping{"198.51.100.8", 2}, "unknown"},
      {"error response", [](const StunBytes& r) { return stun_answer(r, xor_v4("198.51.100.7", 1), 0x0111); },
       fixed("198.51.100.8", 2), std::nullopt, Mapping{"198.51.100.8", 2}, "unknown"},
      {"other cookie", [](const StunBytes& r) { return stun_answer(r, xor_v4("198.51.100.7", 1), 0x0101, 0x2112A443); },
       [](const StunBytes&) { return StunBytes(); }, std::nullopt, std::nullopt, "unknown"},
      {"mapped address only", [](const StunBytes& r) { return stun_answer(r, xor_v4("198.51.100.7", 1, 0x0001)); },
       [](const StunBytes&) { return StunBytes(); }, std::nullopt, std::nullopt, "unknown"},
      {"family 3 first",
       [](const StunBytes& r) {
         StunBytes attrs = xor_v4("198.51.100.7", 1, 0x0020, 0x03);
         const StunBytes good = xor_v4("198.51.100.7", 1);
         attrs.insert(attrs.end(), good.begin(), good.end());
         return stun_answer(r, attrs);
       },
       [](const StunBytes&) { return StunBytes(); }, std::nullopt, std::nullopt, "unknown"},
      {"short attribute skipped",
       [](const StunBytes& r) {
         StunBytes attrs = {0x00, 0x20, 0x00, 0x04, 1, 2, 3, 4};
         const StunBytes good = xor_v4("198.51.100.9", 7);
         attrs.insert(attrs.end(), good.begin(), good.end());
         return stun_answer(r, attrs);
       },
       [](const StunBytes&) { return StunBytes(); }, Mapping{"198.51.100.9", 7}, std::nullopt, "unknown"},
      {"attribute header at 1020",
       [](const StunBytes& r) {
         StunBytes attrs = {0x80, 0x22, uint8_t((996) >> 8), uint8_t(996 & 0xff)};
         attrs.resize(4 + 996);
         const StunBytes tail = {0x00, 0x20, 0x00, 0x08};
         attrs.insert(attrs.end(), tail.begin(), tail.end());
         return stun_answer(r, attrs);  // 20 + 1000 + 4 = 1024 bytes
       },
       [](const StunBytes&) { return StunBytes(); }, std::nullopt, std::nullopt, "unknown"},
      {"silent", [](const StunBytes&) { return StunBytes(); }, [](const StunBytes&) { return StunBytes(); }, std::nullopt,
       std::nullopt, "unknown"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    UdpResponder a(row.a), b(row.b);
    ASSERT_TRUE(a.ok() && b.ok());
    const std::vector<std::string> servers = {fmt::format("127.0.0.1:{}", a.port()),
                                              fmt::format("127.0.0.1:{}", b.port())};
    const auto results = netinfo::probe(servers, kStunShortWindow);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].v4, row.first);
    EXPECT_EQ(results[1].v4, row.second);
    EXPECT_FALSE(results[0].v6);
    const Json info = netinfo::lan_probe(servers, kStunShortWindow);
    EXPECT_EQ(info["nat"], row.nat);
    EXPECT_EQ(info["lan"], (Json{"192.168.1.5"}));
    EXPECT_EQ(info["pub6"], "2001:db8::1");  // no IPv6 answer: the first global address
  }
}

TEST(NetinfoStun, Ipv6AnswersDecodeWithTheirOwnTransactionId) {
  if (!stun_loopback6_usable()) GTEST_SKIP() << "no ::1";
  UdpResponder a([](const StunBytes& r) { return stun_answer(r, xor_v6("2001:db8::77", 5000, r)); }, AF_INET6);
  UdpResponder b([](const StunBytes& r) { return stun_answer(r, xor_v6("2001:db8::77", 5000, r)); }, AF_INET6);
  const auto results = netinfo::probe({fmt::format("[::1]:{}", a.port()), fmt::format("[::1]:{}", b.port())}, kStunShortWindow);
  for (const auto& r : results) {
    ASSERT_TRUE(r.v6);
    EXPECT_EQ(r.v6->text(), "[2001:db8::77]:5000");
    EXPECT_FALSE(r.v4);
  }
  const Json info = netinfo::lan_probe(std::vector<std::string>{fmt::format("[::1]:{}", a.port())}, kStunShortWindow);
  EXPECT_EQ(info["pub6"], "[2001:db8::77]:5000");
  EXPECT_EQ(info["pub4"], nullptr);
}

TEST(NetinfoStun, TwoCoturnServersSeeOneSocketAsCone) {
  const auto turnserver = qav_test::find_program("turnserver");
  if (turnserver.empty()) GTEST_SKIP() << "turnserver missing";
  qav_test::TempDir dir;
  const bool with6 = stun_loopback6_usable();
  std::vector<pid_t> pids(2, -1);
  std::vector<uint16_t> ports(2, 0);
  // A port found free may be taken by another test before the server binds it (coturn binds TCP
  // beside UDP, and waits for a busy port to come free): servers that do not answer for a while
  // are started again on other ports.
  const auto launch = [&](size_t i) {
    const uint16_t port = stun_free_udp_port();
    ports[i] = port;
    const std::string log = (dir.path() / fmt::format("turn{}.log", i)).string();
    const std::string pid_file = (dir.path() / fmt::format("turn{}.pid", i)).string();
    const std::string port_text = std::to_string(port);
    // Built before the fork: the child only calls what is safe after it.
    std::vector<const char*> argv = {turnserver.c_str(), "-S", "-L", "127.0.0.1", "-p", port_text.c_str(),
                                     "--no-cli", "--no-tls", "--no-dtls", "-n", "--no-stdout-log",
                                     "--simple-log", "-l", log.c_str(), "--pidfile", pid_file.c_str()};
    if (with6) {
      argv.push_back("-L");
      argv.push_back("::1");
    }
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // It reports the protocols it cannot open on standard error.
      const int null_fd = ::open("/dev/null", O_WRONLY);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      ::execv(argv[0], const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    pids[i] = pid;
  };
  const auto servers = [&] {
    std::vector<std::string> out = {fmt::format("127.0.0.1:{}", ports[0]), fmt::format("127.0.0.1:{}", ports[1])};
    if (with6) {
      out.push_back(fmt::format("[::1]:{}", ports[0]));
      out.push_back(fmt::format("[::1]:{}", ports[1]));
    }
    return out;
  };
  launch(0);
  launch(1);
  netinfo::ProbeOptions options{1000ms, [] { return std::vector<std::string>{}; }};
  Json info;
  for (int attempt = 0; attempt < 50; ++attempt) {  // until both servers listen
    info = netinfo::lan_probe(servers(), options);
    if (info["pub4_alt"].is_string() && (!with6 || info["pub6"].is_string())) break;
    if (attempt % 10 == 9) {
      // Only a server that does not answer on its own is started again: on a loaded machine a
      // server that is slow to come up would otherwise be stopped just before it answers.
      for (size_t i = 0; i < pids.size(); ++i) {
        const std::string v4 = fmt::format("127.0.0.1:{}", ports[i]);
        if (netinfo::lan_probe(std::vector<std::string>{v4}, options)["pub4"].is_string()) continue;
        ::kill(pids[i], SIGTERM);
        ::waitpid(pids[i], nullptr, 0);
        launch(i);
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  for (pid_t pid : pids) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_EQ(info["nat"], "cone") << info.dump();
  ASSERT_TRUE(info["pub4"].is_string()) << info.dump();
  EXPECT_TRUE(info["pub4"].get<std::string>().starts_with("127.0.0.1:"));
  EXPECT_EQ(info["pub4"], info["pub4_alt"]);
  if (with6) {
    EXPECT_TRUE(info["pub6"].get<std::string>().starts_with("[::1]:")) << info.dump();
  }
}

TEST(NetinfoStun, ServerTextsAndBuiltInList) {
  // No port, an unresolvable name, an empty text: no mapping, without waiting out the window.
  netinfo::ProbeOptions long_window = kStunShortWindow;
  long_window.window = 20s;
  const auto started = std::chrono::steady_clock::now();
  const auto r = netinfo::probe({"127.0.0.1", "", "[::1]"}, long_window);
  ASSERT_EQ(r.size(), 3u);
  for (const auto& x : r) EXPECT_FALSE(x.v4 || x.v6);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  const auto& builtin = netinfo::builtin_servers();
  ASSERT_EQ(builtin.size(), 10u);
  for (size_t i = 0; i < builtin.size(); ++i) {
    const char* port = i == 2 ? ":19302" : i == 5 ? ":443" : ":3478";
    EXPECT_TRUE(builtin[i].ends_with(port)) << builtin[i];
  }
}

TEST(NetinfoLocal, FiltersInterfaceAddresses) {
  const auto local = netinfo::classify({"172.16.0.1", "172.31.255.254", "172.15.0.1", "172.32.0.1", "127.0.0.1",
                                        "169.254.1.1", "100.64.0.1", "10.1.2.3", "192.168.0.1", "192.169.0.1",
                                        "8.8.8.8", "2001:db8::1", "fe80::1", "fd00::1", "::1", "3fff::2", "4000::1",
                                        "10.1.2.3"});
  EXPECT_EQ(local.lan, (std::vector<std::string>{"172.16.0.1", "172.31.255.254", "10.1.2.3", "192.168.0.1", "10.1.2.3"}));
  EXPECT_EQ(local.lan6, (std::vector<std::string>{"2001:db8::1", "3fff::2"}));
  // The machine's own listing parses and keeps to the filters.
  const auto mine = netinfo::classify(netinfo::interface_addresses());
  for (const auto& a : mine.lan) EXPECT_TRUE(a.starts_with("10.") || a.starts_with("172.") || a.starts_with("192.168."));
}
