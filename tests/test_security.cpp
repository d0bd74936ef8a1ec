#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>

#include "guardian/hex.hpp"
#include "security/hash.hpp"
#include "security/moderation.hpp"
#include "security/nonce.hpp"
#include "security/qavcrypt.hpp"
#include "security/qavsign.hpp"
#include "security/settings.hpp"
#include "security/signature.hpp"
#include "support/update_keys.hpp"
#include "state/ctx.hpp"
#include "state/device.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"

using namespace std::chrono_literals;

namespace {

std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string hex_of(const security::Digest& d) { return guardian::hex(d); }

}  // namespace

// ---- Hashes ---------------------------------------------------------------------------------

TEST(Hash, HmacMatchesRfc4231) {
  struct Case {
    std::string key, data, mac;
  };
  const std::string aa131(131, '\xaa');
  const std::vector<Case> cases = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},  // first 128 bits
      {aa131, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {aa131,
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      // Not in the RFC: the empty key and message.
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    std::string got = hex_of(security::hmac_sha256(c.key, c.data));
    EXPECT_EQ(got.substr(0, c.mac.size()), c.mac) << c.data.substr(0, 20);
  }
}

TEST(Hash, HmacAgreesWithOpensslCommand) {
  const std::string openssl = "/usr/bin/openssl";
  if (!std::filesystem::exists(openssl)) GTEST_SKIP() << "no openssl command";
  qav_test::TempDir dir;
  std::string message = "qavsign-v2\nrelay\n1700000000\nabcdefgh\nPOST\n/api/x\n\xe4\xb8\xad\xe6\x96\x87";
  message += std::string(300, 'm');
  auto file = dir.path() / "msg";
  ASSERT_TRUE(util::write_file(file, message));
  auto digest_of = [](const std::string& out) { return out.substr(out.rfind("= ") + 2, 64); };

  std::string text_key = "qav_0123456789abcdef";
  std::string out = state::device::sysout(openssl, {"dgst", "-sha256", "-hmac", text_key, file.string()});
  EXPECT_EQ(digest_of(out), hex_of(security::hmac_sha256(text_key, message))) << out;

  std::string long_key;  // longer than the block: hashed first
  for (int i = 0; i < 100; ++i) long_key.push_back(static_cast<char>(i * 37 + 5));
  out = state::device::sysout(
      openssl, {"dgst", "-sha256", "-mac", "HMAC", "-macopt", "hexkey:" + guardian::hex(long_key), file.string()});
  EXPECT_EQ(digest_of(out), hex_of(security::hmac_sha256(long_key, message))) << out;

  out = state::device::sysout(openssl, {"dgst", "-sha256", file.string()});
  EXPECT_EQ(digest_of(out), hex_of(security::sha256(message))) << out;
}

TEST(Signature, Ed25519AgainstOpensslCommand) {
  const auto& keys = testsupport::UpdateKeys::get();
  if (!keys.ok()) GTEST_SKIP() << "no openssl command";
  auto key = security::ed25519_public_key(keys.public_key());
  ASSERT_TRUE(key) << key.error();
  ASSERT_EQ(key->size(), 32u);
  // The raw 32 bytes in Base64 name the same key as the DER form.
  EXPECT_EQ(security::ed25519_public_key(security::base64_encode(*key)).value_or(""), *key);
  for (const char* bad : {"", "not base64", "AAAA", "MCowBQYDK2VwAyEA"})
    EXPECT_FALSE(security::ed25519_public_key(bad)) << bad;

  const std::string message = "QAV-UPDATE 1 linux-x64 1.2.3 00ff";
  const std::string sig = keys.sign(message);
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_TRUE(security::ed25519_verify(*key, message, sig));
  std::string other_message = message;
  other_message.back() = 'e';
  std::string flipped = sig;
  flipped[10] ^= 1;
  std::string other_key = *key;
  other_key[0] ^= 1;
  EXPECT_FALSE(security::ed25519_verify(*key, other_message, sig));
  EXPECT_FALSE(security::ed25519_verify(*key, message, flipped));
  EXPECT_FALSE(security::ed25519_verify(other_key, message, sig));
  EXPECT_FALSE(security::ed25519_verify(*key, message, sig.substr(0, 63)));
  EXPECT_FALSE(security::ed25519_verify("", message, sig));
}

TEST(Signature, StreamedSha256MatchesOneShot) {
  std::string data;
  for (int i = 0; i < 100000; ++i) data.push_back(static_cast<char>(i * 31));
  security::Sha256Stream s;
  for (size_t at = 0; at < data.size(); at += 7777) s.update(std::string_view(data).substr(at, 7777));
  EXPECT_EQ(s.finish(), security::sha256(data));
  // finish() starts again: an empty stream gives the digest of nothing.
  EXPECT_EQ(s.finish(), security::sha256(""));
}

TEST(Hash, HexAndBase64) {
  EXPECT_EQ(guardian::hex(std::string_view()), "");
  EXPECT_EQ(guardian::hex(std::string_view("\x00\x0f\xf0\xff\x5a", 5)), "000ff0ff5a");

  const std::vector<std::pair<std::string, std::string>> rfc4648 = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xfb\xff\x00", 3), "+/8A"}};
  for (const auto& [plain, coded] : rfc4648) {
    EXPECT_EQ(security::base64_encode(plain), coded);
    auto back = security::base64_decode(coded);
    ASSERT_TRUE(back) << coded;
    EXPECT_EQ(*back, plain);
  }
  for (std::string bad : {"Zg=", "Zg", "Z===", "Zg==Zg==", "Zm9v\n", " Zm9v", "Zm9-", "Zg=a"})
    EXPECT_FALSE(security::base64_decode(bad)) << bad;
}

// ---- Request signatures ---------------------------------------------------------------------

namespace {

constexpr int64_t kNow = 1'700'000'000;
const std::string kKey = "qav_0123456789abcdef0123456789abcdef";
const std::string kMaterial = "1a2b3c4d5e6f7a8b";

struct Req {
  std::string rid = "relay-42", method = "POST", path = "/api/chat";
  security::QavsignCheck check;
};

Req signed_req(int64_t ts = kNow, std::string nonce = "Nonce12345abc") {
  Req r;
  r.check.ts = ts;
  r.check.nonce = nonce;
  r.check.signature = security::qavsign_sign(kKey, kMaterial, r.rid, r.method, r.path, ts, nonce);
  return r;
}

std::string verify(const Req& r, int64_t now = kNow, const std::string& key = kKey,
                   const std::string& material = kMaterial) {
  auto res = security::qavsign_verify(key, material, r.rid, r.method, r.path, r.check, now);
  return res ? "ok" : res.error();
}

}  // namespace

TEST(Qavsign, CanonicalTextAndKnownSignature) {
  EXPECT_EQ(security::qavsign_canonical("rid", -5, "nonce", "POST", "/p", "mat"), "qavsign-v2\nrid\n-5\nnonce\nPOST\n/p\nmat");
  EXPECT_EQ(security::qavsign_canonical("", 0, "", "", "", ""), "qavsign-v2\n\n0\n\n\n\n");
  // Signers elsewhere compute this same value; it must not change.
  EXPECT_EQ(signed_req().check.signature, "edd0cfba3222d8de5057dd1a2d91b8bf3876aa32505efd1b56d3b474621d4567");
  EXPECT_EQ(verify(signed_req()), "ok");
}

TEST(Qavsign, EachCheckFailsAtItsBoundaryInOrder) {
  auto with_sig = [](std::string sig, int64_t ts = 0, std::string nonce = "") {
    Req r;
    r.check = {nonce, sig, ts};
    return r;
  };
  const std::string sig64 = std::string(64, 'a');
  struct Case {
    const char* what;
    Req req;
    std::string want;
  };
  std::vector<Case> cases = {
      {"missing everything", with_sig(""), "malformed signature"},
      {"63 digits", with_sig(std::string(63, 'a'), kNow, "Nonce12345abc"), "malformed signature"},
      {"65 digits", with_sig(std::string(65, 'a'), kNow, "Nonce12345abc"), "malformed signature"},
      {"a g", with_sig(std::string(63, 'a') + "g", kNow, "Nonce12345abc"), "malformed signature"},
      {"non-ASCII", with_sig(std::string(62, 'a') + "\xc3\xa9", kNow, "Nonce12345abc"), "malformed signature"},
      {"ts absent", with_sig(sig64), "timestamp out of window"},
      {"121 s early", with_sig(sig64, kNow - 121), "timestamp out of window"},
      {"121 s late", with_sig(sig64, kNow + 121), "timestamp out of window"},
      {"ts min", with_sig(sig64, INT64_MIN), "timestamp out of window"},
      {"ts max", with_sig(sig64, INT64_MAX), "timestamp out of window"},
      {"nonce absent", with_sig(sig64, kNow - 120), "invalid nonce"},
      {"nonce 7", with_sig(sig64, kNow + 120, "abcdefg"), "invalid nonce"},
      {"nonce 129", with_sig(sig64, kNow, std::string(129, 'n')), "invalid nonce"},
      {"hyphen", with_sig(sig64, kNow, "abcd-efgh"), "invalid nonce"},
      {"underscore", with_sig(sig64, kNow, "abcd_efgh"), "invalid nonce"},
      {"non-ASCII letter", with_sig(sig64, kNow, "abcd\xc3\xa9" "fgh"), "invalid nonce"},
      {"nonce 8, wrong digits", with_sig(sig64, kNow, "abcdefgh"), "signature mismatch"},
      {"nonce 128, wrong digits", with_sig(sig64, kNow, std::string(128, 'Z')), "signature mismatch"},
  };
  for (const auto& c : cases) EXPECT_EQ(verify(c.req), c.want) << c.what;

  // The edges of the window and of the nonce length pass with a true signature.
  for (int64_t ts : {kNow - 120, kNow + 120}) EXPECT_EQ(verify(signed_req(ts)), "ok") << ts;
  for (size_t n : {8u, 128u}) EXPECT_EQ(verify(signed_req(kNow, std::string(n, 'x'))), "ok") << n;
  // No overflow at the ends of the clock either.
  EXPECT_EQ(verify(signed_req(INT64_MIN), INT64_MAX), "timestamp out of window");
  EXPECT_EQ(verify(signed_req(INT64_MAX), INT64_MAX - 120), "ok");
}

TEST(Qavsign, EveryDigitAndEveryFieldCounts) {
  Req good = signed_req();
  ASSERT_EQ(verify(good), "ok");
  for (size_t pos : {0u, 31u, 32u, 63u}) {  // the last half is compared as well
    Req r = good;
    r.check.signature[pos] = r.check.signature[pos] == '0' ? '1' : '0';
    EXPECT_EQ(verify(r), "signature mismatch") << pos;
  }
  Req upper = good;
  for (auto& c : upper.check.signature) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(verify(upper), "signature mismatch");

  auto changed = [&](auto edit) {
    Req r = good;
    edit(r);
    return verify(r);
  };
  EXPECT_EQ(changed([](Req& r) { r.rid = "relay-43"; }), "signature mismatch");
  EXPECT_EQ(changed([](Req& r) { r.method = "GET"; }), "signature mismatch");
  EXPECT_EQ(changed([](Req& r) { r.path = "/api/chat/"; }), "signature mismatch");
  EXPECT_EQ(changed([](Req& r) { r.check.nonce = "Nonce12345abd"; }), "signature mismatch");
  EXPECT_EQ(changed([](Req& r) { r.check.ts += 1; }), "signature mismatch");
  EXPECT_EQ(verify(good, kNow, kKey + "x"), "signature mismatch");
  EXPECT_EQ(verify(good, kNow, kKey, state::device::sig_material("")), "signature mismatch");
}

TEST(Qavsign, TimestampHeader) {
  const std::vector<std::pair<std::optional<std::string_view>, int64_t>> cases = {
      {std::nullopt, 0},   {"", 0},         {"1700000000", 1700000000}, {"-5", -5},   {"+7", 7},
      {"+-7", 0},          {" 7", 0},       {"7 ", 0},                  {"7.0", 0},   {"0x10", 0},
      {"9223372036854775807", INT64_MAX},   {"9223372036854775808", 0}, {"-9223372036854775808", INT64_MIN}};
  for (const auto& [h, want] : cases) EXPECT_EQ(security::parse_ts_header(h), want) << (h ? *h : "(absent)");
}

// ---- Settings -------------------------------------------------------------------------------

TEST(Settings, OverridesFromTheEnvironment) {
  auto from = [](std::map<std::string, std::string> env, std::vector<std::string>* warnings) {
    return security::settings_from(
        [&](const char* n) -> const char* {
          auto it = env.find(n);
          return it == env.end() ? nullptr : it->second.c_str();
        },
        warnings);
  };
  const auto builtin = security::builtin_settings();
  std::vector<std::string> warnings;
  auto none = from({}, &warnings);
  EXPECT_EQ(none.crypt_key, builtin.crypt_key);
  EXPECT_EQ(none.device_master, builtin.device_master);
  EXPECT_EQ(none.sign_table, builtin.sign_table);
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(builtin.device_master.size(), 55u);

  std::string key_hex = std::string(108, '0') + "Ab", master_hex = std::string(110, 'e');
  std::string table_hex = "ff" + std::string(60, '0') + "25";  // position 0: 7/31; position 31: 1/5
  auto set = from({{"QAV_CRYPT_KEY", key_hex}, {"QAV_DEVICE_MASTER", master_hex}, {"QAV_SIGN_TABLE", table_hex}},
                  &warnings);
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(set.crypt_key[54], 0xab);
  EXPECT_EQ(set.crypt_key[0], 0);
  EXPECT_EQ(set.device_master, std::string(55, '\xee'));
  EXPECT_EQ(set.sign_table.rotate[0], 7);
  EXPECT_EQ(set.sign_table.position[0], 31);
  EXPECT_EQ(set.sign_table.rotate[31], 1);
  EXPECT_EQ(set.sign_table.position[31], 5);

  auto bad = from({{"QAV_CRYPT_KEY", key_hex + "00"}, {"QAV_DEVICE_MASTER", "zz" + master_hex.substr(2)},
                   {"QAV_SIGN_TABLE", table_hex.substr(1)}},
                  &warnings);
  EXPECT_EQ(warnings.size(), 3u);
  EXPECT_EQ(bad.crypt_key, builtin.crypt_key);
  EXPECT_EQ(bad.device_master, builtin.device_master);
  EXPECT_EQ(bad.sign_table, builtin.sign_table);

  // Another table signs differently, and only that table verifies it.
  Req r = signed_req();
  std::string other = security::qavsign_sign(kKey, kMaterial, r.rid, r.method, r.path, r.check.ts, r.check.nonce,
                                             set.sign_table);
  EXPECT_NE(other, r.check.signature);
  r.check.signature = other;
  EXPECT_EQ(verify(r), "signature mismatch");
  EXPECT_TRUE(security::qavsign_verify(kKey, kMaterial, r.rid, r.method, r.path, r.check, kNow, set.sign_table));
}

// ---- Replay guard ---------------------------------------------------------------------------

TEST(NonceCache, ReplayWithinTheLifetimeIsRefused) {
  security::NonceCache cache;
  auto t0 = security::NonceCache::Clock::now();
  EXPECT_TRUE(cache.fresh_at("abcdefgh", t0));
  EXPECT_FALSE(cache.fresh_at("abcdefgh", t0 + 119s));
  EXPECT_TRUE(cache.fresh_at("other123", t0 + 1s));
  EXPECT_TRUE(cache.fresh_at("abcdefgh", t0 + 120s));  // expired: accepted and renewed
  EXPECT_FALSE(cache.fresh_at("abcdefgh", t0 + 200s));
  EXPECT_TRUE(cache.fresh_at("abcdefgh", t0 + 240s));

  // The context holds one with the documented size and lifetime.
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  auto n = ctx->nonces.lock();
  EXPECT_EQ(n->capacity(), 8192u);
  EXPECT_EQ(n->lifetime(), 120s);
  EXPECT_EQ(n->size(), 0u);
  EXPECT_TRUE(n->fresh("abcdefgh"));
  EXPECT_FALSE(n->fresh("abcdefgh"));
}

TEST(NonceCache, PurgesExpiredEntriesOnlyAtCapacity) {
  security::NonceCache cache;
  auto t0 = security::NonceCache::Clock::now();
  for (int i = 0; i < 8192; ++i) ASSERT_TRUE(cache.fresh_at(fmt::format("n{:08}", i), t0));
  EXPECT_TRUE(cache.fresh_at("late0001", t0 + 60s));  // all live: kept, past the capacity
  EXPECT_EQ(cache.size(), 8193u);
  EXPECT_FALSE(cache.fresh_at("n00000000", t0 + 60s));
  EXPECT_TRUE(cache.fresh_at("late0002", t0 + 120s));  // the first 8192 expired and go
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_FALSE(cache.fresh_at("late0001", t0 + 121s));
  EXPECT_TRUE(cache.fresh_at("n00000000", t0 + 121s));
}

TEST(NonceCache, HardCapForgetsTheOldestAcceptance) {
  security::NonceCache cache(4, 120s, 6);
  auto t0 = security::NonceCache::Clock::now();
  EXPECT_TRUE(cache.fresh_at("a", t0));
  EXPECT_TRUE(cache.fresh_at("b", t0 + 100s));
  EXPECT_TRUE(cache.fresh_at("a", t0 + 121s));  // renewed: now the newest, not the oldest
  for (std::string n : {"c", "d", "e", "f", "g"}) EXPECT_TRUE(cache.fresh_at(n, t0 + 122s));
  EXPECT_EQ(cache.size(), 6u);
  EXPECT_FALSE(cache.fresh_at("a", t0 + 123s));
  EXPECT_FALSE(cache.fresh_at("c", t0 + 123s));
  EXPECT_TRUE(cache.fresh_at("b", t0 + 123s));  // still live, but the oldest acceptance: forgotten

  // A flood of live nonces never holds more than the cap, and the newest are the ones kept.
  security::NonceCache flood(8, 120s, 16);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(flood.fresh_at(fmt::format("f{}", i), t0));
  EXPECT_EQ(flood.size(), 16u);
  EXPECT_FALSE(flood.fresh_at("f999", t0));
  EXPECT_FALSE(flood.fresh_at("f984", t0));
  EXPECT_TRUE(flood.fresh_at("f983", t0));
}

// ---- Moderation -----------------------------------------------------------------------------

TEST(Moderation, Normalize) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"Hello World\t\r\n", "helloworld"},
      {"\xef\xbc\xa1\xef\xbc\xa2\xe3\x80\x80\xef\xbd\x83\xef\xbc\x81\xef\xbd\x9e", "abc!~"},  // ＡＢ　ｃ！～
      {"\xef\xbd\x9f", "\xef\xbd\x9f"},  // U+FF5F is past the folded range
      {"a\xe2\x80\x8b" "b\xe2\x80\x8f" "c\xe2\x80\xaa" "d\xe2\x80\xae" "e\xef\xbb\xbf" "f", "abcdef"},
      {"a\xc2\xa0" "b\xc2\x85" "c\xe1\x9a\x80" "d\xe2\x80\x80" "e\xe2\x80\x8a" "f\xe2\x80\xa8" "g\xe2\x80\xa9" "h",
       "abcdefgh"},
      {"a\xe2\x80\xaf" "b\xe2\x81\x9f" "c", "abc"},
      {"\xe2\x81\xa0", "\xe2\x81\xa0"},  // word joiner: neither dropped nor space
      {"\xc3\x84\xce\xa3\xd0\x96", "\xc3\xa4\xcf\x83\xd0\xb6"},  // ÄΣЖ -> äσж
      {"\xc4\xb0", "i\xcc\x87"},  // İ becomes two characters
      {"I", "i"},                 // never the Turkish dotless i
      {"\xe4\xb8\xad\xe6\x96\x87 \xe6\xb5\x8b\xe8\xaf\x95", "\xe4\xb8\xad\xe6\x96\x87\xe6\xb5\x8b\xe8\xaf\x95"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(security::moderation_normalize(in), want) << in;
}

TEST(Moderation, ScanSeesThroughEvasions) {
  const std::vector<std::string> phrases = {"   ", "\xe2\x80\x8b", "Bad Word"};
  for (std::string text : {
           "say \xef\xbc\xa2\xef\xbc\xa1\xef\xbc\xa4\xe3\x80\x80\xef\xbc\xb7\xef\xbc\xaf\xef\xbc\xb2\xef\xbc\xa4 now",
           "xxBaDwOrDxx",
           "a bad\xe2\x80\x8bword",
           "BAD\n\tWORD",
       }) {
    auto hit = security::moderation_scan(text, phrases);
    ASSERT_TRUE(hit) << text;
    EXPECT_EQ(*hit, "Bad Word");
  }
  EXPECT_FALSE(security::moderation_scan("bad words are bad", {}));
  EXPECT_FALSE(security::moderation_scan("bad wordy", std::vector<std::string>{"   ", "bad sword"}));
  EXPECT_FALSE(security::moderation_scan("   ", std::vector<std::string>{" "}));
  // The first phrase of the list wins, not the first occurrence in the text.
  EXPECT_EQ(security::moderation_scan("alpha beta", std::vector<std::string>{"zzz", "BETA", "alpha"}), "BETA");
}

TEST(Moderation, BuiltInPhrasesEnglishFirstAndMatchedInOrder) {
  const auto& phrases = security::builtin_blocked_phrases();
  ASSERT_EQ(phrases.size(), 45u);
  auto ascii = [](const std::string& p) { return std::ranges::all_of(p, [](char c) { return (c & 0x80) == 0; }); };
  for (size_t i = 0; i < phrases.size(); ++i) EXPECT_EQ(ascii(phrases[i]), i < 27) << phrases[i];
  EXPECT_EQ(phrases.front(), "child porn");
  EXPECT_EQ(phrases.back(), "\xe5\xa2\x83\xe5\xa4\x96\xe5\x8d\x9a\xe5\xbd\xa9\xe4\xbb\xa3\xe7\x90\x86");  // 境外博彩代理
  for (std::string text : {"CSAM", "c s a m", "\xef\xbc\xa3\xef\xbc\xb3\xef\xbc\xa1\xef\xbc\xad"})
    EXPECT_EQ(security::moderation_scan(text, phrases), "csam") << text;
  // Two phrases in one text: the earlier one in the list is reported.
  EXPECT_EQ(security::moderation_scan("csam and child porn", phrases), "child porn");
  EXPECT_FALSE(security::moderation_scan("an ordinary question about bread", phrases));
}

// ---- Payload encryption ---------------------------------------------------------------------

TEST(Qavcrypt, ShapeAndRoundTrip) {
  std::string empty = security::qavcrypt_encrypt("");
  ASSERT_EQ(empty.size(), 5u + 24u);
  EXPECT_TRUE(empty.starts_with("QAV1:"));
  EXPECT_TRUE(empty.ends_with("=="));
  EXPECT_EQ(security::qavcrypt_decrypt(empty), "");

  for (std::string text : {std::string("x"), std::string(31, 'a'), std::string(33, 'b'),
                           std::string("{\"key\":\"qav_1\",\"pw\":\"12345678\",\"note\":\"\xe4\xb8\xad\xe6\x96\x87\"}"),
                           std::string(1000, 'z')}) {
    std::string a = security::qavcrypt_encrypt(text), b = security::qavcrypt_encrypt(text);
    EXPECT_NE(a, b);  // fresh nonce each time
    auto raw = security::base64_decode(std::string_view(a).substr(5));
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), 16 + text.size());
    EXPECT_EQ(security::qavcrypt_decrypt(a), text);
    EXPECT_EQ(security::qavcrypt_decrypt(b), text);
  }
}

TEST(Qavcrypt, KeystreamBlocksAndKeys) {
  const auto& key = security::settings().crypt_key;
  std::string text(33, 'q');
  std::string out = security::qavcrypt_encrypt(text);
  std::string raw = *security::base64_decode(std::string_view(out).substr(5));
  std::string nonce = raw.substr(0, 16), ct = raw.substr(16);
  auto block = [&](uint32_t k) {
    std::string in(reinterpret_cast<const char*>(key.data()), key.size());
    in += nonce;
    in += std::string{static_cast<char>(k >> 24), static_cast<char>(k >> 16), static_cast<char>(k >> 8),
                      static_cast<char>(k)};
    EXPECT_EQ(in.size(), 75u);
    return security::sha256(in);
  };
  auto b0 = block(0), b1 = block(1);
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(static_cast<uint8_t>(ct[i]), 'q' ^ b0[i]) << i;
  EXPECT_EQ(static_cast<uint8_t>(ct[32]), 'q' ^ b1[0]);

  security::CryptKey other{};
  other.fill(7);
  std::string mine = security::qavcrypt_encrypt("secret text", other);
  EXPECT_EQ(security::qavcrypt_decrypt(mine, other), "secret text");
  EXPECT_NE(security::qavcrypt_decrypt(mine), "secret text");

  for (std::string bad : {"", "QAV2:AAAAAAAAAAAAAAAAAAAAAA==", "QAV1:not base64!", "QAV1:AAAA"})
    EXPECT_FALSE(security::qavcrypt_decrypt(bad)) << bad;
}
