#include "security/qavsign.hpp"

#include <charconv>

#include "security/hash.hpp"
#include "util/ids.hpp"

namespace security {

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

uint8_t rotl8(uint8_t b, unsigned r) {
  r &= 7;
  return r == 0 ? b : static_cast<uint8_t>((b << r) | (b >> (8 - r)));
}

}  // namespace

int64_t parse_ts_header(std::optional<std::string_view> header) {
  if (!header) return 0;
  std::string_view s = *header;
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return 0;  // "+-5" is no integer
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

std::string qavsign_canonical(std::string_view relay_id, int64_t ts, std::string_view nonce, std::string_view method,
                              std::string_view path, std::string_view device_material) {
  std::string out;
  out.reserve(64 + relay_id.size() + nonce.size() + method.size() + path.size() + device_material.size());
  out.append(kQavsignTag).append("\n").append(relay_id).append("\n").append(std::to_string(ts));
  out.append("\n").append(nonce).append("\n").append(method).append("\n").append(path);
  out.append("\n").append(device_material);
  return out;
}

std::string qavsign_sign(std::string_view key, std::string_view device_material, std::string_view relay_id,
                         std::string_view method, std::string_view path, int64_t ts, std::string_view nonce,
                         const SignTable& table) {
  Digest mac = hmac_sha256(key, qavsign_canonical(relay_id, ts, nonce, method, path, device_material));
  std::string derive_text = std::string(kQavsignTag) + ":" + std::string(key);
  Digest derived = sha256(derive_text);
  Digest mixed{};
  for (size_t j = 0; j < mixed.size(); ++j)
    mixed[j] = rotl8(mac[j], table.rotate[j]) ^ derived[table.position[j] & 31];
  return util::to_hex(bytes_of(mixed));
}

Result<void> qavsign_verify(std::string_view key, std::string_view device_material, std::string_view relay_id,
                            std::string_view method, std::string_view path, const QavsignCheck& check, int64_t now,
                            const SignTable& table) {
  const std::string& sig = check.signature;
  if (sig.size() != 64) return fail("malformed signature");
  for (char c : sig)
    if (!is_hex_digit(c)) return fail("malformed signature");

  // The difference of two 64-bit values fits an unsigned 64-bit value.
  uint64_t diff = check.ts >= now ? static_cast<uint64_t>(check.ts) - static_cast<uint64_t>(now)
                                  : static_cast<uint64_t>(now) - static_cast<uint64_t>(check.ts);
  if (diff > static_cast<uint64_t>(kQavsignWindowSecs)) return fail("timestamp out of window");

  const std::string& nonce = check.nonce;
  if (nonce.size() < 8 || nonce.size() > 128) return fail("invalid nonce");
  for (char c : nonce)
    if (!is_alnum(c)) return fail("invalid nonce");

  std::string expected = qavsign_sign(key, device_material, relay_id, method, path, check.ts, nonce, table);
  // Every digit counts, and the comparison takes the same time wherever the texts differ.
  if (!constant_time_equal(expected, sig)) return fail("signature mismatch");
  return {};
}

}  // namespace security
