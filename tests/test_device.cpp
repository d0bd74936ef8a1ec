#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "audit/audit.hpp"
#include "config/config.hpp"
#include "fakes/raw_server.hpp"
#include "guardian/hex.hpp"
#include "net/http_client.hpp"
#include "security/hash.hpp"
#include "state/ctx.hpp"
#include "state/device.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"
#include "util/task.hpp"

using namespace std::chrono_literals;
namespace device = state::device;

namespace {

void put(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  ASSERT_TRUE(util::write_file(p, text));
}

// A fetch that answers from a table by URL: a body, a failure, or a hang until stopped.
struct FakeAnswers {
  std::map<std::string, std::optional<std::string>> body;  // nullopt: transport failure
  std::set<std::string> hang;
  std::map<std::string, std::chrono::milliseconds> delay;
  std::atomic<int> calls{0};
  std::atomic<int> stopped{0};
};

device::Fetch fake_fetch(std::shared_ptr<FakeAnswers> a) {
  return [a](const std::string& url, std::stop_token st) -> Result<std::string> {
    a->calls++;
    if (a->hang.contains(url)) {
      util::sleep_for(st, 1h);
      a->stopped++;
      return fail("stopped");
    }
    if (auto d = a->delay.find(url); d != a->delay.end()) util::sleep_for(st, d->second);
    auto it = a->body.find(url);
    if (it == a->body.end() || !it->second) return fail("connection refused");
    return *it->second;
  };
}

const std::vector<std::string> kServices = {"https://s0", "https://s1", "https://s2", "https://s3"};

}  // namespace

// ---- Fingerprint ----------------------------------------------------------------------------

TEST(DeviceFingerprint, MacCommandOutputs) {
  const std::string ioreg =
      "+-o J314sAP  <class IOPlatformExpertDevice, id 0x100000253, registered, matched, active, busy 0 (4 ms), "
      "retain 39>\n"
      "    {\n"
      "      \"IOPlatformUUID\" = \"4C4C4544-0042-3510-8048-B4C04F4A3732\"\n"
      "      \"IOPlatformSerialNumber\" = \"C02XK1ZYJGH5\"\n"
      "      \"IOPlatformSerialNumber\" = \"SECONDLINE\"\n"
      "    }\n";
  EXPECT_EQ(device::parse_ioreg_serial(ioreg), "C02XK1ZYJGH5");
  EXPECT_EQ(device::parse_ioreg_serial("\t\"IOPlatformSerialNumber\" = \"ABC"), "ABC");  // no closing quote
  EXPECT_EQ(device::parse_ioreg_serial("  \"IOPlatformSerialNumber\" = ABC\n\"IOPlatformSerialNumber\" = \"X\""), "");
  EXPECT_EQ(device::parse_ioreg_serial("IOPlatformSerialNumber = \"X\"\n"), "");
  EXPECT_EQ(device::parse_ioreg_serial(""), "");

  const std::string displays =
      "Graphics/Displays:\n\n"
      "    Apple M1 Pro:\n\n"
      "      Chipset Model: Apple M1 Pro\n"
      "      Type: GPU\n"
      "      Bus: Built-In\n"
      "    Intel UHD:\n"
      "      Chipset Model: Intel UHD Graphics 630\n";
  EXPECT_EQ(device::parse_chipset_model(displays), "Apple M1 Pro");
  EXPECT_EQ(device::parse_chipset_model("Chipset Model:  Radeon Pro 5500M : extra"), "Radeon Pro 5500M");
  EXPECT_EQ(device::parse_chipset_model("  Chipset Model Radeon\nChipset Model: Later"), "");
  EXPECT_EQ(device::parse_chipset_model("Graphics/Displays:\n  Type: GPU\n"), "");

  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "?"}, {" \t\n", "?"}, {"  M2 \n", "M2"}, {"\xe3\x80\x80x\xe3\x80\x80", "x"}})
    EXPECT_EQ(device::trim_take(in), want);
}

TEST(DeviceFingerprint, ProcAndSysFiles) {
  EXPECT_EQ(device::memory_gib(512ull << 20), 1u);
  EXPECT_EQ(device::memory_gib(0), 1u);
  EXPECT_EQ(device::memory_gib(static_cast<uint64_t>(17.9 * (1ull << 30))), 17u);
  EXPECT_EQ(device::parse_meminfo_total("MemTotal:       16318412 kB\nMemFree: 1 kB\n"), 16318412ull * 1024);
  EXPECT_EQ(device::parse_meminfo_total("MemFree: 1 kB\n"), std::nullopt);
  EXPECT_EQ(device::parse_drm_uevent("DRIVER=i915\nPCI_CLASS=30000\nPCI_ID=8086:9A49\n"), "i915 8086:9A49");
  EXPECT_EQ(device::parse_drm_uevent("DRIVER=virtio-pci\n"), "virtio-pci");
  EXPECT_EQ(device::parse_drm_uevent("MODALIAS=x\n"), "");

  qav_test::TempDir root;
  const auto& r = root.path();
  put(r / "proc/cpuinfo",
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7-1165G7 @ 2.80GHz \n\n"
      "processor\t: 1\nmodel name\t: Other CPU\n");
  put(r / "proc/meminfo", "MemTotal:       15999999 kB\n");
  put(r / "etc/machine-id", "abc123\n");
  // No graphics card: "?" stands in the graphics position.
  auto fp = device::collect_from(r);
  EXPECT_EQ(fp.processor, "Intel(R) Core(TM) i7-1165G7 @ 2.80GHz");
  EXPECT_EQ(fp.graphics, "?");
  EXPECT_EQ(fp.memory_gib, 15u);
  EXPECT_EQ(fp.serial, "abc123");
  EXPECT_EQ(device::fingerprint_text(fp, "198.51.100.4"),
            "v1|Intel(R) Core(TM) i7-1165G7 @ 2.80GHz|?|15|abc123|198.51.100.4");

  put(r / "sys/class/dmi/id/product_serial", "  SN-42 \n");
  put(r / "sys/class/drm/card0-HDMI-A-1/device/uevent", "DRIVER=connector\n");
  put(r / "sys/class/drm/card10/device/uevent", "DRIVER=later\n");
  put(r / "sys/class/drm/card2/device/uevent", "DRIVER=amdgpu\nPCI_ID=1002:73BF\n");
  put(r / "sys/class/drm/card1/device/uevent", "PCI_CLASS=30000\n");
  fp = device::collect_from(r);
  EXPECT_EQ(fp.serial, "SN-42");
  EXPECT_EQ(fp.graphics, "amdgpu 1002:73BF");

  qav_test::TempDir empty;
  fp = device::collect_from(empty.path());
  EXPECT_EQ(device::fingerprint_text(fp, "unresolved"), "v1|?|?|1|?|unresolved");
}

TEST(DeviceFingerprint, SysoutRunsAbsolutePathsOnly) {
  EXPECT_EQ(device::sysout("/bin/sh", {"-c", "printf 'a\\377b'; echo err >&2; read x; echo \"[$x]\"; exit 3"}),
            "a\xef\xbf\xbd" "b[]\n");
  EXPECT_EQ(device::sysout("sh", {"-c", "echo hi"}), "");  // not looked up in PATH
  EXPECT_EQ(device::sysout("/nonexistent/program", {}), "");
}

// ---- Keys -----------------------------------------------------------------------------------

TEST(DeviceKeys, DerivationsHaveTheirFixedForms) {
  const std::string fp = "v1|Intel(R) Core(TM) i7-1165G7 @ 2.80GHz|?|15|abc123|198.51.100.4";
  std::string key = device::derive_key(fp, 1700000000);
  EXPECT_EQ(key, "qavdev_51ceb5e970df0993f10a62ce8c39fbbb");
  EXPECT_NE(device::derive_key(fp, 1700000001), key);
  EXPECT_NE(device::derive_key(fp, 1700000000, std::string(55, 'm')), key);
  for (int64_t t : {int64_t{-1}, int64_t{0}, INT64_MAX}) {
    std::string k = device::derive_key(fp, t);
    EXPECT_EQ(k.size(), 39u);
    EXPECT_TRUE(k.starts_with("qavdev_"));
  }
  EXPECT_EQ(device::fp_hash(fp), "625877b265aacf06");
  EXPECT_EQ(device::sig_material(""), "deb4ed0b2a881144");
  EXPECT_EQ(device::sig_material(""), guardian::hex(security::bytes_of(security::sha256("qavdev-material:")).substr(0, 8)));
  EXPECT_EQ(device::sig_material("qavdev_00112233445566778899aabbccddeeff"), "204ae33bfdd455ac");
}

// ---- Public address -------------------------------------------------------------------------

TEST(DevicePublicAddress, Ipv4Form) {
  for (std::string ok : {"0.0.0.0", "1.2.3.4", "255.255.255.255", "203.0.113.7", "10.0.0.255"})
    EXPECT_TRUE(device::is_ipv4(ok)) << ok;
  for (std::string bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", "1..2.3", "1.2.3.", "a.b.c.d",
                          "1.2.3.4/8", "::1", "1.2.3.1000", "+1.2.3.4"})
    EXPECT_FALSE(device::is_ipv4(bad)) << bad;
}

TEST(DevicePublicAddress, FirstAddressInListOrderWins) {
  {
    // No address, a time-out, an address with a line feed, another address.
    auto a = std::make_shared<FakeAnswers>();
    a->body = {{"https://s0", "<html>no</html>"}, {"https://s2", " 203.0.113.7\n"}, {"https://s3", "198.51.100.9"}};
    a->hang = {"https://s1"};
    // The time-out ends the hanging one; the others must have answered by then, loaded or not.
    EXPECT_EQ(device::pub_ip_api(fake_fetch(a), kServices, 2s), "203.0.113.7");
    EXPECT_EQ(a->calls, 4);
  }
  {
    // A slow first service still beats a quick second one.
    auto a = std::make_shared<FakeAnswers>();
    a->body = {{"https://s0", "192.0.2.1"}, {"https://s1", "192.0.2.2"}};
    a->delay = {{"https://s0", 100ms}};
    EXPECT_EQ(device::pub_ip_api(fake_fetch(a), kServices, 10s), "192.0.2.1");
  }
  {
    auto a = std::make_shared<FakeAnswers>();
    a->body = {{"https://s0", "not"}, {"https://s1", "1.2.3.256"}, {"https://s2", ""}, {"https://s3", std::nullopt}};
    EXPECT_EQ(device::pub_ip_api(fake_fetch(a), kServices, 10s), std::nullopt);
  }
}

TEST(DevicePublicAddress, GivesUpAtTheTimeoutAndStopsTheRequests) {
  auto a = std::make_shared<FakeAnswers>();
  a->hang = {kServices.begin(), kServices.end()};
  EXPECT_EQ(device::pub_ip_api(fake_fetch(a), kServices, 200ms), std::nullopt);
  for (int i = 0; i < 3000 && a->stopped < 4; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(a->stopped, 4);

  // The caller's stop ends the lookup too.
  auto b = std::make_shared<FakeAnswers>();
  b->hang = {kServices.begin(), kServices.end()};
  std::stop_source stop;
  auto task = util::spawn("stopper", [&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  EXPECT_EQ(device::pub_ip_api(fake_fetch(b), kServices, 1h, stop.get_token()), std::nullopt);
  task.wait();
}

TEST(DevicePublicAddress, HttpFetchOverLoopback) {
  auto answer = [](int status, std::string_view body) {
    return fakes::RawServer::reply(fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                               status, body.size(), body));
  };
  fakes::RawServer text(answer(200, "nothing here"));
  fakes::RawServer error_page(answer(500, "198.51.100.23\r\n"));  // the status is not looked at
  fakes::RawServer later(answer(200, "192.0.2.200"));
  fakes::RawServer huge(answer(200, std::string(70000, ' ') + "192.0.2.9"));
  fakes::RawServer silent([](fakes::RawConnection& c) {
    c.read_request();
    c.pause(1h);  // ends when the server shuts down
  });
  // The silent one is given up at the client's time-out, by when the servers that answer have.
  auto client = net::HttpClient::build({.timeout = 3s, .no_proxy = true, .max_redirects = 0});
  ASSERT_TRUE(client);
  auto fetch = device::http_fetch(*client);
  std::vector<std::string> services = {text.url("/ip"), huge.url("/ip"), "http://127.0.0.1:1/ip", silent.url("/ip"),
                                       error_page.url("/ip"), later.url("/ip")};
  EXPECT_EQ(device::pub_ip_api(fetch, services, 30s), "198.51.100.23");
  // The request went out; on a loaded machine the server's thread may read it only later.
  auto reqs = text.requests();
  for (int i = 0; i < 1000 && reqs.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    reqs = text.requests();
  }
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/ip");
  EXPECT_EQ(reqs[0].header("user-agent"), "QAV/1.0");

  EXPECT_TRUE(device::default_fetch(5s));
}

// ---- Registration ---------------------------------------------------------------------------

namespace {

struct Fixture {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  std::shared_ptr<std::atomic<int>> collected = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<FakeAnswers> answers = std::make_shared<FakeAnswers>();
  device::DeviceFp fp{"Test CPU 3000", "?", "SER1", 31};

  device::Registration reg() {
    device::Registration r;
    r.collect = [c = collected, fp = fp] {
      ++*c;
      return fp;
    };
    r.fetch = fake_fetch(answers);
    r.services = kServices;
    r.timeout = 2s;
    r.now = [] { return int64_t{1700000000}; };
    return r;
  }
  std::vector<audit::AuditEntry> registrations() {
    std::vector<audit::AuditEntry> out;
    for (const auto& e : ctx->audit.get().entries)
      if (e.action == "device.registered") out.push_back(e);
    return out;
  }
};

}  // namespace

TEST(DeviceRegistration, RegistersOnceAndAudits) {
  Fixture f;
  f.answers->body = {{"https://s1", "198.51.100.4"}};
  uint64_t rev = f.ctx->config.get().revision;

  auto key = device::ensure_device_key(*f.ctx, f.reg());
  ASSERT_TRUE(key) << key.error();
  std::string text = "v1|Test CPU 3000|?|31|SER1|198.51.100.4";
  EXPECT_EQ(*key, device::derive_key(text, 1700000000));
  auto cfg = f.ctx->config.get();
  EXPECT_EQ(cfg.device_key, *key);
  EXPECT_EQ(cfg.device_registered_at, 1700000000);
  EXPECT_EQ(cfg.device_fp_hash, device::fp_hash(text));
  EXPECT_EQ(cfg.revision, rev + 1);

  // Saved: a new process sees the key.
  auto again = state::Ctx::load_from(f.dir.path());
  EXPECT_EQ(again->config.get().device_key, *key);
  EXPECT_EQ(again->config.get().device_fp_hash, device::fp_hash(text));

  auto audits = f.registrations();
  ASSERT_EQ(audits.size(), 1u);
  const auto& e = audits[0];
  EXPECT_EQ(e.actor, "local-user");
  EXPECT_EQ(e.target, "config");
  EXPECT_TRUE(e.ok);
  util::json::Json want = {{"cpu", "Test CPU 3000"},
                           {"fp_hash", device::fp_hash(text)},
                           {"note", "硬件指纹+公网IP+时间戳派生设备凭证（原始指纹不落盘）"},
                           {"pub_ip", "198.51.100.4"},
                           {"ram_gb", 31},
                           {"registered_at", 1700000000}};
  EXPECT_EQ(e.detail, want);
  EXPECT_EQ(e.detail.dump().find("SER1"), std::string::npos);  // the serial is never written

  // Registered: nothing is collected or asked again, and the key stays.
  int calls = f.answers->calls;
  auto second = device::ensure_device_key(*f.ctx, f.reg());
  EXPECT_EQ(second, *key);
  EXPECT_EQ(*f.collected, 1);
  EXPECT_EQ(f.answers->calls, calls);
  EXPECT_EQ(f.registrations().size(), 1u);
  EXPECT_EQ(f.ctx->config.get().revision, rev + 1);
}

TEST(DeviceRegistration, EmptyKeyRegistersAnewAndLookupFailureIsUnresolved) {
  Fixture f;
  f.ctx->config.lock()->device_key = "";
  auto key = device::ensure_device_key(*f.ctx, f.reg());  // every service fails
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, device::derive_key("v1|Test CPU 3000|?|31|SER1|unresolved", 1700000000));
  auto audits = f.registrations();
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].detail["pub_ip"], "unresolved");
}

TEST(DeviceRegistration, FailedCollectionStoresNothing) {
  Fixture f;
  auto r = f.reg();
  r.collect = []() -> device::DeviceFp { throw std::runtime_error("no system information"); };
  auto key = device::ensure_device_key(*f.ctx, r);
  ASSERT_FALSE(key);
  EXPECT_NE(key.error().find("no system information"), std::string::npos);
  EXPECT_FALSE(f.ctx->config.get().device_key);
  EXPECT_TRUE(f.registrations().empty());
  EXPECT_EQ(f.answers->calls, 0);

  // A stop during the lookup ends the registration without storing anything either.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(device::ensure_device_key(*f.ctx, f.reg(), stop.get_token()));
  EXPECT_FALSE(f.ctx->config.get().device_key);
  EXPECT_TRUE(f.registrations().empty());
}
