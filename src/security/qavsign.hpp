#pragma once
// The "qavsign-v2" request signature: an HMAC-SHA256 over a canonical text of the request,
// mixed with a digest derived from the key and written as 64 lower-case hex digits. Requests
// over the relay carry it in the headers "x-qav-rid", "x-qav-ts", "x-qav-nonce" and
// "x-qav-sign". Pure functions, safe from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "security/settings.hpp"
#include "util/result.hpp"

namespace security {

inline constexpr std::string_view kQavsignTag = "qavsign-v2";
inline constexpr int64_t kQavsignWindowSecs = 120;

// The signature fields of one request, as its headers gave them.
struct QavsignCheck {
  std::string nonce;      // "x-qav-nonce", empty when absent
  std::string signature;  // "x-qav-sign", empty when absent
  int64_t ts = 0;         // "x-qav-ts", 0 when absent or not an integer
};

// The value of an "x-qav-ts" header: a decimal integer with an optional sign, else 0.
int64_t parse_ts_header(std::optional<std::string_view> header);

// The seven lines that are signed, joined by "\n".
std::string qavsign_canonical(std::string_view relay_id, int64_t ts, std::string_view nonce, std::string_view method,
                              std::string_view path, std::string_view device_material);

// The signature a signer sends for these fields: 64 lower-case hex digits.
std::string qavsign_sign(std::string_view key, std::string_view device_material, std::string_view relay_id,
                         std::string_view method, std::string_view path, int64_t ts, std::string_view nonce,
                         const SignTable& table = settings().sign_table);

// Checks the signature of a request at time `now` (Unix seconds). The error is one of
// "malformed signature", "timestamp out of window", "invalid nonce", "signature mismatch",
// tested in that order. All 64 digits are compared, in constant time.
Result<void> qavsign_verify(std::string_view key, std::string_view device_material, std::string_view relay_id,
                            std::string_view method, std::string_view path, const QavsignCheck& check, int64_t now,
                            const SignTable& table = settings().sign_table);

}  // namespace security
