#include "security/signature.hpp"

#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstdio>
#include <cstdlib>

#include "util/dynlib.hpp"
#include "util/utf8.hpp"

namespace security {

namespace {

// libcrypto's functions used here, bound once on first use like the hashing helpers do.
struct SignApi {
  decltype(&::EVP_MD_CTX_new) md_new = nullptr;
  decltype(&::EVP_MD_CTX_free) md_free = nullptr;
  decltype(&::EVP_DigestInit_ex) digest_init = nullptr;
  decltype(&::EVP_DigestUpdate) digest_update = nullptr;
  decltype(&::EVP_DigestFinal_ex) digest_final = nullptr;
  decltype(&::EVP_sha256) sha256 = nullptr;
  decltype(&::EVP_PKEY_new_raw_public_key) raw_public_key = nullptr;
  decltype(&::EVP_PKEY_free) pkey_free = nullptr;
  decltype(&::EVP_DigestVerifyInit) verify_init = nullptr;
  decltype(&::EVP_DigestVerify) verify = nullptr;
};

const SignApi& api() {
  static const SignApi a = [] {
    SignApi a;
    auto lib = util::open_library("libcrypto.so.3");
    if (lib && util::bind_symbol(*lib, a.md_new, "EVP_MD_CTX_new") && util::bind_symbol(*lib, a.md_free, "EVP_MD_CTX_free") &&
        util::bind_symbol(*lib, a.digest_init, "EVP_DigestInit_ex") &&
        util::bind_symbol(*lib, a.digest_update, "EVP_DigestUpdate") &&
        util::bind_symbol(*lib, a.digest_final, "EVP_DigestFinal_ex") && util::bind_symbol(*lib, a.sha256, "EVP_sha256") &&
        util::bind_symbol(*lib, a.raw_public_key, "EVP_PKEY_new_raw_public_key") &&
        util::bind_symbol(*lib, a.pkey_free, "EVP_PKEY_free") &&
        util::bind_symbol(*lib, a.verify_init, "EVP_DigestVerifyInit") &&
        util::bind_symbol(*lib, a.verify, "EVP_DigestVerify"))
      return a;
    std::fprintf(stderr, "[QAV] %s\n", lib ? "libcrypto.so.3 lacks a function this program uses" : lib.error().c_str());
    std::fflush(stderr);
    std::abort();
  }();
  return a;
}

EVP_MD_CTX* md(void* p) { return static_cast<EVP_MD_CTX*>(p); }

// DER SubjectPublicKeyInfo of an Ed25519 key: this fixed prefix, then the 32 key bytes.
constexpr std::string_view kSpkiPrefix("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);

}  // namespace

Sha256Stream::Sha256Stream() : ctx_(api().md_new()) {
  if (ctx_) api().digest_init(md(ctx_), api().sha256(), nullptr);
}

Sha256Stream::~Sha256Stream() {
  if (ctx_) api().md_free(md(ctx_));
}

void Sha256Stream::update(std::string_view bytes) {
  if (ctx_) api().digest_update(md(ctx_), bytes.data(), bytes.size());
}

Digest Sha256Stream::finish() {
  Digest out{};
  unsigned int n = 0;
  if (!ctx_) return out;
  api().digest_final(md(ctx_), out.data(), &n);
  api().digest_init(md(ctx_), api().sha256(), nullptr);
  return out;
}

Result<std::string> ed25519_public_key(std::string_view base64) {
  auto raw = base64_decode(util::trim(base64));
  if (!raw) return fail("invalid Ed25519 public key");
  if (raw->size() == 32) return *raw;
  if (raw->size() == kSpkiPrefix.size() + 32 && raw->starts_with(kSpkiPrefix)) return raw->substr(kSpkiPrefix.size());
  return fail("invalid Ed25519 public key");
}

bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* key = api().raw_public_key(EVP_PKEY_ED25519, nullptr,
                                       reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size());
  if (!key) return false;
  EVP_MD_CTX* ctx = api().md_new();
  bool ok = false;
  // Ed25519 signs the message itself (no separate digest), hence the one-shot verify.
  if (ctx && api().verify_init(ctx, nullptr, nullptr, nullptr, key) == 1)
    ok = api().verify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                      reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  if (ctx) api().md_free(ctx);
  api().pkey_free(key);
  return ok;
}

}  // namespace security
