#pragma once
// The "qavcrypt" payload text: "QAV1:" and the Base64 of a 16-byte random nonce followed by the
// plaintext XORed with a SHA-256 keystream (block k = SHA-256(key, nonce, k as 4 big-endian
// bytes)). It hides a payload from a casual look only: it has no integrity tag, and the key is
// shared with every client that reads it. Pure functions, safe from any thread.
#include <string>
#include <string_view>

#include "security/settings.hpp"
#include "util/result.hpp"

namespace security {

inline constexpr std::string_view kQavcryptPrefix = "QAV1:";

// Encrypts `text` under a fresh random nonce. Never fails.
std::string qavcrypt_encrypt(std::string_view text, const CryptKey& key = settings().crypt_key);

// The plaintext bytes of a "qavcrypt" text. Fails on a text without the prefix, with invalid
// Base64, or shorter than a nonce. A wrong key gives garbage, not an error.
Result<std::string> qavcrypt_decrypt(std::string_view payload, const CryptKey& key = settings().crypt_key);

}  // namespace security
