#include "security/hash.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>

#include "util/dynlib.hpp"

namespace security {

namespace {

// libcrypto, opened on first use (util/dynlib.hpp): a start that hashes nothing does not load and
// relocate it. The library is part of every installation (libcurl's TLS uses it too), so one that
// cannot be opened ends the process, as it would have at start when it was linked in.
struct CryptoApi {
  decltype(&::EVP_Digest) digest = nullptr;
  decltype(&::EVP_sha256) sha256 = nullptr;
  decltype(&::HMAC) hmac = nullptr;
  decltype(&::CRYPTO_memcmp) memcmp = nullptr;
  decltype(&::EVP_EncodeBlock) encode_block = nullptr;
  decltype(&::EVP_DecodeBlock) decode_block = nullptr;
};

const CryptoApi& crypto() {
  static const CryptoApi api = [] {
    CryptoApi api;
    auto lib = util::open_library("libcrypto.so.3");
    if (lib && util::bind_symbol(*lib, api.digest, "EVP_Digest") && util::bind_symbol(*lib, api.sha256, "EVP_sha256") &&
        util::bind_symbol(*lib, api.hmac, "HMAC") && util::bind_symbol(*lib, api.memcmp, "CRYPTO_memcmp") &&
        util::bind_symbol(*lib, api.encode_block, "EVP_EncodeBlock") &&
        util::bind_symbol(*lib, api.decode_block, "EVP_DecodeBlock"))
      return api;
    std::fprintf(stderr, "[QAV] %s\n", lib ? "libcrypto.so.3 lacks a function this program uses" : lib.error().c_str());
    std::fflush(stderr);
    std::abort();
  }();
  return api;
}

}  // namespace

Digest sha256(std::string_view bytes) {
  Digest out{};
  unsigned int n = 0;
  // EVP_Digest fails only when libcrypto is broken (out of memory); the digest is then zeros.
  crypto().digest(bytes.data(), bytes.size(), out.data(), &n, crypto().sha256(), nullptr);
  return out;
}

Digest hmac_sha256(std::string_view key, std::string_view message) {
  Digest out{};
  unsigned int n = 0;
  // A non-null pointer even for an empty key: OpenSSL treats a null key as "no key given".
  static const unsigned char empty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&empty) : key.data();
  crypto().hmac(crypto().sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out.data(), &n);
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return crypto().memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = crypto().encode_block(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  // EVP_DecodeBlock skips surrounding white space and counts padding as zero bytes, so the
  // input is checked here and the padding taken off afterwards.
  if (text.size() % 4 != 0) return fail("invalid base64");
  size_t pad = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=') {
      if (i + 2 < text.size()) return fail("invalid base64");
      ++pad;
    } else if (!alpha || pad > 0) {
      return fail("invalid base64");
    }
  }
  if (text.empty()) return std::string();
  std::string out(text.size() / 4 * 3, '\0');
  int n = crypto().decode_block(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0 || static_cast<size_t>(n) < pad) return fail("invalid base64");
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace security
