#pragma once
// Streamed SHA-256 and Ed25519 signature checks on OpenSSL's libcrypto (opened on first use), for
// content that is too large to hold in memory at once, such as a downloaded update. A Sha256Stream
// belongs to one thread at a time; the free functions are safe from any thread.
#include <string>
#include <string_view>

#include "security/hash.hpp"
#include "util/result.hpp"

namespace security {

// SHA-256 fed piece by piece.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view bytes);
  // The digest of everything fed so far; the stream starts again afterwards.
  Digest finish();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// The 32 raw bytes of an Ed25519 public key given as Base64, either of those bytes or of the key's
// DER SubjectPublicKeyInfo (the one line between the PEM markers that `openssl pkey -pubout`
// prints). Error: "invalid Ed25519 public key".
Result<std::string> ed25519_public_key(std::string_view base64);

// Whether `signature` (64 bytes) is the Ed25519 signature of `message` under the raw
// `public_key` (32 bytes). Anything malformed is simply not a valid signature.
bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace security
