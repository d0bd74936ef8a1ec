#pragma once
// Device identity: a fingerprint of the machine and its public IPv4 address, the device key
// derived from them once and kept in the configuration, and the signature material derived from
// that key. The raw fingerprint is never stored; only the key, the registration time and a short
// hash of the fingerprint are. Everything here may be called from any thread; collect() and
// ensure_device_key() block (file reads, network), so keep them off latency-sensitive threads.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "security/settings.hpp"
#include "util/result.hpp"

namespace state {
class Ctx;
}
namespace net {
class HttpClient;
}

namespace state::device {

// The machine fingerprint. After collect() no text field is empty ("?" stands for unknown)
// and the memory is at least 1.
struct DeviceFp {
  std::string processor;  // brand text of the first processor
  std::string graphics;   // first graphics chipset
  std::string serial;     // platform serial number
  uint64_t memory_gib = 1;  // total memory in whole GiB
};

// Fetches a URL and returns the response body whatever the status; fails on a transport error,
// time-out or stop. Lookups copy it into their own threads, so it must own what it uses and
// honour the stop token.
using Fetch = std::function<Result<std::string>(const std::string& url, std::stop_token)>;

inline constexpr std::string_view kUnresolved = "unresolved";
inline constexpr std::chrono::milliseconds kLookupTimeout{5000};
inline constexpr std::string_view kRegisteredNote = "硬件指纹+公网IP+时间戳派生设备凭证（原始指纹不落盘）";

// The public-address services, asked in this order of preference; each answers a GET with the
// caller's IPv4 address as plain text.
std::vector<std::string> default_services();

// ---- Fingerprint ------------------------------------------------------------------------------

// Runs `program` (an absolute path: names are not looked up in PATH) with `args`, standard input
// and error closed, and returns its standard output as UTF-8 (invalid sequences as U+FFFD).
// The empty text when it cannot be started; the exit status is not looked at.
std::string sysout(const std::string& program, const std::vector<std::string>& args);

// `s` trimmed of white space at both ends, or "?" when nothing is left.
std::string trim_take(std::string s);

// The serial number in the output of `ioreg -rd1 -c IOPlatformExpertDevice`: the value of the
// first line that begins with "IOPlatformSerialNumber" in quotes; empty when there is none.
std::string parse_ioreg_serial(std::string_view output);

// The graphics chipset in the output of `system_profiler SPDisplaysDataType`: the value of the
// first "Chipset Model" line; empty when there is none.
std::string parse_chipset_model(std::string_view output);

// The first "model name" of /proc/cpuinfo, trimmed; empty when there is none.
std::string parse_cpuinfo_model(std::string_view cpuinfo);

// MemTotal of /proc/meminfo in bytes.
std::optional<uint64_t> parse_meminfo_total(std::string_view meminfo);

// Whole GiB of `bytes`, at least 1.
uint64_t memory_gib(uint64_t bytes);

// "{driver} {vendor:device}" from the uevent file of a DRM card's device; empty when it names
// neither.
std::string parse_drm_uevent(std::string_view uevent);

// The fingerprint of the machine whose file system is mounted at `root` ("/" for this one),
// read from proc and sys files: no program is started.
DeviceFp collect_from(const std::filesystem::path& root);
DeviceFp collect();

// "v1|{processor}|{graphics}|{memory}|{serial}|{pub_ip}", unescaped.
std::string fingerprint_text(const DeviceFp& fp, std::string_view pub_ip);

// First 8 bytes of SHA-256(fingerprint text), as 16 hex digits.
std::string fp_hash(std::string_view fingerprint_text);

// ---- Public address ---------------------------------------------------------------------------

// Whether `s` is an IPv4 address in dotted-decimal form (four decimal parts 0..255, no
// leading zeros, nothing else).
bool is_ipv4(std::string_view s);

// A fetch through `client`: GET with "user-agent: QAV/1.0"; a body over 64 KiB is a failure.
Fetch http_fetch(net::HttpClient client);

// http_fetch on a client whose whole request may take `timeout`, following no redirects.
// Fails when the client cannot be built.
Result<Fetch> default_fetch(std::chrono::milliseconds timeout = kLookupTimeout);

// Asks every service at once and returns the trimmed answer of the first service, in list
// order, whose answer is an IPv4 address. Gives up after `timeout`: a service that has not
// answered by then counts as failed. Nothing when no service gave an address. Returns as soon
// as the result is certain; requests still running are stopped and not waited for.
std::optional<std::string> pub_ip_api(const Fetch& fetch, std::span<const std::string> services,
                                      std::chrono::milliseconds timeout = kLookupTimeout, std::stop_token st = {});

// ---- Keys -------------------------------------------------------------------------------------

// "qavdev_" and the first 16 bytes of HMAC-SHA256(master, "{fingerprint text}|{time}") in hex.
std::string derive_key(std::string_view fingerprint_text, int64_t time,
                       std::string_view master = security::settings().device_master);

// First 8 bytes of SHA-256("qavdev-material:" + device key), as 16 hex digits. The empty key
// (no device registered) has a material too.
std::string sig_material(std::string_view device_key);

// What a registration uses; tests replace parts of it.
struct Registration {
  std::function<DeviceFp()> collect = [] { return device::collect(); };
  Fetch fetch;  // empty: default_fetch(timeout), or no lookup when that fails
  std::vector<std::string> services = default_services();
  std::chrono::milliseconds timeout = kLookupTimeout;
  std::function<int64_t()> now;  // empty: the system clock, Unix seconds
};

// The configuration's device key; when there is none (or it is empty), registers one: collects
// the fingerprint (on the blocking pool), looks up the public address, stores key, time and
// fingerprint hash, raises the revision, saves the configuration and audits
// "device.registered". Fails only when the collection fails, `st` stops the registration, or
// "config.json" cannot take the key (state::settings_too_large; nothing is kept).
Result<std::string> ensure_device_key(Ctx& ctx, std::stop_token st = {});
Result<std::string> ensure_device_key(Ctx& ctx, const Registration& reg, std::stop_token st = {});

}  // namespace state::device
