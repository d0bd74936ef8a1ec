#include "state/device.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "audit/audit.hpp"
#include "config/config.hpp"
#include "guardian/hex.hpp"
#include "net/http_client.hpp"
#include "security/hash.hpp"
#include "state/ctx.hpp"
#include "util/fs.hpp"
#include "util/task.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

extern char** environ;

namespace state::device {

namespace fs = std::filesystem;

namespace {

// Calls `fn(line)` for each line of `text` (line feeds removed) until it returns true.
template <class F>
void for_each_line(std::string_view text, F&& fn) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (fn(line)) return;
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

// Value after "key:" on the first line whose trimmed text begins with `key`.
std::string colon_value(std::string_view text, std::string_view key) {
  std::string out;
  for_each_line(text, [&](std::string_view line) {
    line = util::trim(line);
    if (!line.starts_with(key)) return false;
    if (auto c = line.find(':'); c != std::string_view::npos) out = std::string(util::trim(line.substr(c + 1)));
    return true;
  });
  return out;
}

std::string first_hex(const security::Digest& d, size_t n) {
  return guardian::hex(std::span<const uint8_t>(d.data(), n));
}

std::string read_trimmed(const fs::path& p) {
  auto s = util::read_file(p);
  return s ? std::string(util::trim(*s)) : std::string();
}

// The first DRM card (by number) whose device names a driver or PCI id.
std::string drm_graphics(const fs::path& root) {
  std::error_code ec;
  std::vector<std::pair<unsigned long, fs::path>> cards;
  for (const auto& e : fs::directory_iterator(root / "sys/class/drm", ec)) {
    std::string name = e.path().filename().string();
    if (!name.starts_with("card")) continue;
    unsigned long num = 0;
    auto [end, ec] = std::from_chars(name.data() + 4, name.data() + name.size(), num);
    if (ec != std::errc() || end != name.data() + name.size()) continue;  // "card0-HDMI-A-1" is a connector
    cards.emplace_back(num, e.path());
  }
  std::sort(cards.begin(), cards.end());
  for (const auto& [n, path] : cards) {
    if (auto u = util::read_file(path / "device/uevent")) {
      std::string g = parse_drm_uevent(*u);
      if (!g.empty()) return g;
    }
  }
  return {};
}

// Enough for any address answer; a longer body is no answer.
constexpr size_t kMaxBody = 64 * 1024;

}  // namespace

std::vector<std::string> default_services() {
  return {"https://api.ipify.org", "https://ipv4.icanhazip.com", "https://checkip.amazonaws.com",
          "https://v4.ident.me"};
}

// ---- Fingerprint ------------------------------------------------------------------------------

std::string sysout(const std::string& program, const std::vector<std::string>& args) {
  if (program.empty() || program.front() != '/') return {};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(fds[0]);
  return util::lossy_utf8(out);
}

std::string trim_take(std::string s) {
  std::string_view t = util::trim(s);
  return t.empty() ? std::string("?") : std::string(t);
}

std::string parse_ioreg_serial(std::string_view output) {
  std::string out;
  for_each_line(output, [&](std::string_view line) {
    line = util::trim(line);
    if (!line.starts_with("\"IOPlatformSerialNumber\"")) return false;
    size_t q = std::string_view::npos;
    for (int n = 0; n < 3; ++n) {
      q = line.find('"', q == std::string_view::npos ? 0 : q + 1);
      if (q == std::string_view::npos) return true;  // fewer than three quotes: empty
    }
    size_t end = line.find('"', q + 1);
    out = std::string(line.substr(q + 1, end == std::string_view::npos ? std::string_view::npos : end - q - 1));
    return true;
  });
  return out;
}

std::string parse_chipset_model(std::string_view output) {
  std::string out;
  for_each_line(output, [&](std::string_view line) {
    line = util::trim(line);
    if (!line.starts_with("Chipset Model")) return false;
    if (auto c = line.find(':'); c != std::string_view::npos) {
      std::string_view rest = line.substr(c + 1);
      out = std::string(util::trim(rest.substr(0, rest.find(':'))));
    }
    return true;
  });
  return out;
}

std::string parse_cpuinfo_model(std::string_view cpuinfo) { return colon_value(cpuinfo, "model name"); }

std::optional<uint64_t> parse_meminfo_total(std::string_view meminfo) {
  std::string v = colon_value(meminfo, "MemTotal:");
  uint64_t kib = 0;
  size_t i = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    if (kib > (UINT64_MAX - 9) / 10) return std::nullopt;
    kib = kib * 10 + static_cast<uint64_t>(v[i] - '0');
  }
  if (i == 0) return std::nullopt;
  if (kib > UINT64_MAX / 1024) return std::nullopt;
  return kib * 1024;  // the kernel's "kB" is KiB
}

uint64_t memory_gib(uint64_t bytes) { return std::max<uint64_t>(bytes >> 30, 1); }

std::string parse_drm_uevent(std::string_view uevent) {
  std::string driver, pci;
  for_each_line(uevent, [&](std::string_view line) {
    line = util::trim(line);
    if (line.starts_with("DRIVER=")) driver = std::string(line.substr(7));
    if (line.starts_with("PCI_ID=")) pci = std::string(line.substr(7));
    return false;
  });
  if (driver.empty()) return pci;
  return pci.empty() ? driver : driver + " " + pci;
}

DeviceFp collect_from(const fs::path& root) {
  DeviceFp fp;
  fp.processor = parse_cpuinfo_model(util::read_file(root / "proc/cpuinfo").value_or(""));
  fp.graphics = drm_graphics(root);
  // The DMI serial is readable by root only on most systems; the machine id is stable as well.
  for (const char* p : {"sys/class/dmi/id/product_serial", "etc/machine-id", "var/lib/dbus/machine-id"}) {
    fp.serial = read_trimmed(root / p);
    if (!fp.serial.empty()) break;
  }
  fp.processor = trim_take(std::move(fp.processor));
  fp.graphics = trim_take(std::move(fp.graphics));
  fp.serial = trim_take(std::move(fp.serial));
  fp.memory_gib = memory_gib(parse_meminfo_total(util::read_file(root / "proc/meminfo").value_or("")).value_or(0));
  return fp;
}

DeviceFp collect() { return collect_from("/"); }

std::string fingerprint_text(const DeviceFp& fp, std::string_view pub_ip) {
  return fmt::format("v1|{}|{}|{}|{}|{}", fp.processor, fp.graphics, fp.memory_gib, fp.serial, pub_ip);
}

std::string fp_hash(std::string_view fingerprint_text) { return first_hex(security::sha256(fingerprint_text), 8); }

// ---- Public address ---------------------------------------------------------------------------

bool is_ipv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) v = v * 10 + static_cast<unsigned>(s[i++] - '0');
    size_t len = i - start;
    if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return false;
    if (++parts == 4) return i == s.size();
    if (i >= s.size() || s[i] != '.') return false;
    ++i;
  }
}

Fetch http_fetch(net::HttpClient client) {
  return [client = std::move(client)](const std::string& url, std::stop_token st) -> Result<std::string> {
    std::string body;
    bool too_long = false;
    net::Request req{.method = "GET", .url = url, .headers = {{"user-agent", "QAV/1.0"}}};
    auto res = client.stream(req, {}, [&](std::string_view chunk) {
      too_long = body.size() + chunk.size() > kMaxBody;
      if (!too_long) body.append(chunk);
      return !too_long;
    }, std::move(st));
    if (!res) return fail(res.error());
    if (too_long) return fail("response body too long");
    return body;
  };
}

Result<Fetch> default_fetch(std::chrono::milliseconds timeout) {
  auto client = net::HttpClient::build({.timeout = timeout, .max_redirects = 0});
  if (!client) return fail(client.error());
  return http_fetch(std::move(*client));
}

std::optional<std::string> pub_ip_api(const Fetch& fetch, std::span<const std::string> services,
                                      std::chrono::milliseconds timeout, std::stop_token st) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<bool> done;
    std::vector<std::optional<std::string>> address;  // the trimmed answer when it is an address
    bool stopped = false;
  };
  auto sh = std::make_shared<Shared>();
  size_t n = services.size();
  sh->done.assign(n, false);
  sh->address.assign(n, std::nullopt);

  util::Deadline deadline(timeout);
  std::vector<util::Task> tasks;
  for (size_t i = 0; i < n; ++i) {
    try {
      tasks.push_back(util::spawn("pub-ip", [sh, i, fetch, url = services[i]](std::stop_token t) {
        std::optional<std::string> addr;
        if (auto body = fetch(url, t)) {
          std::string_view trimmed = util::trim(*body);
          if (is_ipv4(trimmed)) addr = std::string(trimmed);
        }
        {
          std::lock_guard g(sh->mu);
          sh->done[i] = true;
          sh->address[i] = std::move(addr);
        }
        sh->cv.notify_all();
      }));
    } catch (const std::exception&) {
      std::lock_guard g(sh->mu);
      sh->done[i] = true;  // no thread, no answer
    }
  }

  std::stop_callback on_stop(st, [sh] {
    {
      std::lock_guard g(sh->mu);
      sh->stopped = true;
    }
    sh->cv.notify_all();
  });

  // Certain once every service before the first address has failed, or all have finished.
  auto settled = [&]() -> bool {
    for (size_t i = 0; i < n; ++i) {
      if (!sh->done[i]) return false;
      if (sh->address[i]) return true;
    }
    return true;
  };
  std::optional<std::string> result;
  {
    std::unique_lock lock(sh->mu);
    sh->cv.wait_until(lock, deadline.when(), [&] { return sh->stopped || settled(); });
    // A service still running now has timed out; the others stand in list order.
    for (size_t i = 0; i < n && !result; ++i)
      if (sh->done[i] && sh->address[i]) result = sh->address[i];
    if (sh->stopped) result.reset();
  }
  for (auto& t : tasks) t.request_stop();
  return result;
}

// ---- Keys -------------------------------------------------------------------------------------

std::string derive_key(std::string_view fingerprint_text, int64_t time, std::string_view master) {
  std::string message = fmt::format("{}|{}", fingerprint_text, time);
  return "qavdev_" + first_hex(security::hmac_sha256(master, message), 16);
}

std::string sig_material(std::string_view device_key) {
  return first_hex(security::sha256(std::string("qavdev-material:").append(device_key)), 8);
}

Result<std::string> ensure_device_key(Ctx& ctx, std::stop_token st) { return ensure_device_key(ctx, Registration{}, st); }

Result<std::string> ensure_device_key(Ctx& ctx, const Registration& reg, std::stop_token st) {
  if (auto key = ctx.config.with([](const config::Config& c) { return c.device_key; }); key && !key->empty())
    return *key;

  // The collection reads files that may block (sysfs); it runs on the blocking pool.
  DeviceFp fp;
  try {
    fp = util::Pool::global().submit([collect = reg.collect] { return collect(); }).get();
  } catch (const std::exception& e) {
    return fail("device fingerprint collection failed: {}", e.what());
  } catch (...) {
    return fail("device fingerprint collection failed");
  }

  std::string ip(kUnresolved);  // also when no HTTP client can be built
  Result<Fetch> fetch = reg.fetch ? Result<Fetch>(reg.fetch) : default_fetch(reg.timeout);
  if (fetch) ip = pub_ip_api(*fetch, reg.services, reg.timeout, st).value_or(ip);
  if (st.stop_requested()) return fail("device registration cancelled");

  int64_t now = reg.now ? reg.now() : util::unix_seconds();
  std::string fp_text = fingerprint_text(fp, ip);
  std::string key = derive_key(fp_text, now);
  std::string hash = fp_hash(fp_text);
  // Another start may have registered while this one collected: the first key stays. A key the
  // file cannot take is not kept: one only in memory would change at every start.
  if (auto k = ctx.config.with([](const config::Config& c) { return c.device_key; }); k && !k->empty()) return *k;
  std::optional<std::string> first;
  auto saved = ctx.change_config([&](config::Config& c) {
    if (c.device_key && !c.device_key->empty()) {
      first = c.device_key;
      return;
    }
    c.device_key = key;
    c.device_registered_at = now;
    c.device_fp_hash = hash;
    c.revision += 1;
  });
  if (!saved) return fail(std::move(saved.error()));
  if (first) return *first;
  nlohmann::json detail = {{"cpu", fp.processor},  {"fp_hash", hash}, {"note", kRegisteredNote},
                           {"pub_ip", ip},         {"ram_gb", fp.memory_gib}, {"registered_at", now}};
  audit::record(ctx, "local-user", "device.registered", "config", std::move(detail), true);
  return key;
}

}  // namespace state::device
