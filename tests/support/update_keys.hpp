#pragma once
// A throw-away Ed25519 key pair made with the openssl command, for suites that check signed
// update archives. One pair per test process; ok() is false when the command is missing.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include "support/process.hpp"
#include "test_support.hpp"

namespace testsupport {

class UpdateKeys {
 public:
  static const UpdateKeys& get() {
    static const UpdateKeys keys;
    return keys;
  }
  bool ok() const { return !public_key_.empty(); }
  // Base64 of the DER public key (the middle line of `openssl pkey -pubout`).
  const std::string& public_key() const { return public_key_; }

  // The private key's PEM file (for scripts/package.sh --key).
  const std::filesystem::path& key_path() const { return key_; }

  // The raw 64-byte signature of `message`.
  std::string sign(std::string_view message) const {
    const auto msg = dir_.path() / "message";
    const auto sig = dir_.path() / "signature";
    std::ofstream(msg, std::ios::binary) << message;
    auto r = run_process({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key_.string(), "-in", msg.string(), "-out",
                          sig.string()});
    if (r.exit_code != 0) return {};
    std::ifstream in(sig, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  UpdateKeys() : key_(dir_.path() / "key.pem") {
    if (qav_test::find_program("openssl").empty()) return;
    if (run_process({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key_.string()}).exit_code != 0) return;
    auto pub = run_process({"openssl", "pkey", "-in", key_.string(), "-pubout"});
    std::istringstream lines(pub.out);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty() && !line.starts_with("-----")) public_key_ += line;
  }
  qav_test::TempDir dir_;
  std::filesystem::path key_;
  std::string public_key_;
};

}  // namespace testsupport
