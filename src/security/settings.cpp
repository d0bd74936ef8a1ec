#include "security/settings.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "util/log.hpp"

namespace security {

namespace {

// Pieces of the built-in "qavcrypt" key; joined at run time.
constexpr std::string_view kCryptPieces[] = {"qavcrypt.k1:7f3a9c5e", "1b84d2e6:pairing-payload:", "c0de4a91d3"};

// The built-in device master constant: 55 ASCII characters.
constexpr std::string_view kDeviceMaster = "qav-device-master/v1:4e7b1d9a0c63f825:hw+ip+time:k9Q2xZ";

constexpr std::array<uint8_t, 32> kRotate = {3, 5, 1, 7, 2, 6, 4, 0, 5, 2, 7, 3, 1, 4, 6, 2,
                                             0, 6, 3, 5, 7, 1, 2, 4, 6, 1, 4, 2, 5, 3, 7, 1};
constexpr std::array<uint8_t, 32> kPosition = {11, 27, 4,  19, 30, 2,  15, 8,  23, 0,  13, 29, 6,  21, 17, 31,
                                               9,  3,  25, 14, 28, 1,  20, 12, 5,  26, 18, 7,  24, 10, 16, 22};

static_assert(kDeviceMaster.size() == 55);

// The label before the relay id in the relay poll's bind proof; the relay holds the same one.
constexpr std::string_view kRelayBindLabel = "qav-relay-bind/1";
static_assert(kRelayBindLabel.size() == 16);

bool from_hex(std::string_view text, std::string& out) {
  if (text.size() % 2 != 0) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

// The hex-coded value of `name` when it is set and `bytes` long; a warning when set
// but wrong. The empty text when there is no override.
std::string hex_override(const std::function<const char*(const char*)>& env, const char* name, size_t bytes,
                         std::vector<std::string>* warnings) {
  const char* v = env(name);
  std::string raw;
  if (!v) return raw;
  if (!from_hex(v, raw) || raw.size() != bytes) {
    if (warnings) warnings->push_back(fmt::format("{} ignored: expected {} hexadecimal digits", name, bytes * 2));
    raw.clear();
  }
  return raw;
}

}  // namespace

Settings builtin_settings() {
  Settings s;
  std::string key;
  for (auto piece : kCryptPieces) key += piece;
  // The pieces are fixed, so this holds; checked here rather than trusted.
  if (key.size() == s.crypt_key.size()) std::copy(key.begin(), key.end(), s.crypt_key.begin());
  s.device_master = std::string(kDeviceMaster);
  s.sign_table = {kRotate, kPosition};
  s.relay_bind_label = std::string(kRelayBindLabel);
  return s;
}

Settings settings_from(const std::function<const char*(const char*)>& env, std::vector<std::string>* warnings) {
  Settings s = builtin_settings();
  if (auto k = hex_override(env, "QAV_CRYPT_KEY", s.crypt_key.size(), warnings); !k.empty())
    std::copy(k.begin(), k.end(), s.crypt_key.begin());
  if (auto m = hex_override(env, "QAV_DEVICE_MASTER", 55, warnings); !m.empty()) s.device_master = m;
  if (auto t = hex_override(env, "QAV_SIGN_TABLE", 32, warnings); !t.empty()) {
    for (size_t j = 0; j < 32; ++j) {
      auto b = static_cast<uint8_t>(t[j]);
      s.sign_table.rotate[j] = b >> 5;
      s.sign_table.position[j] = b & 31;
    }
  }
  if (const char* l = env("QAV_RELAY_BIND_LABEL")) {
    const std::string_view label(l);
    const bool printable =
        std::all_of(label.begin(), label.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
    if (label.size() == 16 && printable) {
      s.relay_bind_label = std::string(label);
    } else if (warnings) {
      warnings->push_back("QAV_RELAY_BIND_LABEL ignored: expected 16 printable ASCII characters");
    }
  }
  return s;
}

const Settings& settings() {
  static const Settings s = [] {
    std::vector<std::string> warnings;
    Settings out = settings_from([](const char* n) { return std::getenv(n); }, &warnings);
    for (const auto& w : warnings) util::log("{}", w);
    return out;
  }();
  return s;
}

}  // namespace security
