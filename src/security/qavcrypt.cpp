#include "security/qavcrypt.hpp"

#include "security/hash.hpp"
#include "util/ids.hpp"

namespace security {

namespace {

constexpr size_t kNonceLen = 16;

// XORs `data` in place with the keystream of `key` and `nonce`; each block serves 32 bytes.
void apply_keystream(std::string& data, const CryptKey& key, std::string_view nonce) {
  std::string block_input(reinterpret_cast<const char*>(key.data()), key.size());
  block_input.append(nonce);
  size_t counter_at = block_input.size();
  block_input.append(4, '\0');
  Digest block{};
  for (size_t i = 0; i < data.size(); ++i) {
    if (i % 32 == 0) {
      auto k = static_cast<uint32_t>(i / 32);
      for (int b = 0; b < 4; ++b) block_input[counter_at + b] = static_cast<char>((k >> (24 - 8 * b)) & 0xff);
      block = sha256(block_input);
    }
    data[i] = static_cast<char>(static_cast<uint8_t>(data[i]) ^ block[i % 32]);
  }
}

}  // namespace

std::string qavcrypt_encrypt(std::string_view text, const CryptKey& key) {
  auto nonce_bytes = util::random_bytes(kNonceLen);
  std::string nonce(nonce_bytes.begin(), nonce_bytes.end());
  std::string body(text);
  apply_keystream(body, key, nonce);
  return std::string(kQavcryptPrefix) + base64_encode(nonce + body);
}

Result<std::string> qavcrypt_decrypt(std::string_view payload, const CryptKey& key) {
  if (!payload.starts_with(kQavcryptPrefix)) return fail("not a qavcrypt payload");
  auto raw = base64_decode(payload.substr(kQavcryptPrefix.size()));
  if (!raw || raw->size() < kNonceLen) return fail("not a qavcrypt payload");
  std::string nonce = raw->substr(0, kNonceLen);
  std::string body = raw->substr(kNonceLen);
  apply_keystream(body, key, nonce);
  return body;
}

}  // namespace security
