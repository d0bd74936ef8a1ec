#pragma once
// The built-in constants of the signature, payload-encryption and device-key schemes, with an
// override for each from the environment. settings() reads the environment once, on first use,
// and is then fixed for the process; an override that does not parse is reported on standard
// error and the built-in value stays. Signers and decrypting clients must use the same values.
//
//   QAV_CRYPT_KEY      110 hex digits: the 55-byte "qavcrypt" key
//   QAV_DEVICE_MASTER  110 hex digits: the 55-byte master key of device-key derivation
//   QAV_SIGN_TABLE     64 hex digits: the "qavsign-v2" mixing table, one byte per position,
//                      rotation in the top 3 bits, digest position in the low 5 bits
//   QAV_RELAY_BIND_LABEL  16 printable ASCII characters: the label of the relay poll's bind proof
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace security {

using CryptKey = std::array<uint8_t, 55>;

// For each of the 32 byte positions of a "qavsign-v2" check: a left rotation of 0 to 7 bits and
// the position (0 to 31) of the derived-digest byte it is XORed with.
struct SignTable {
  std::array<uint8_t, 32> rotate{};
  std::array<uint8_t, 32> position{};
  bool operator==(const SignTable&) const = default;
};

struct Settings {
  CryptKey crypt_key{};
  std::string device_master;  // 55 bytes
  SignTable sign_table;
  std::string relay_bind_label;  // 16 ASCII characters
};

// The built-in values.
Settings builtin_settings();

// The built-in values with the overrides that `env` names (it returns null for unset names);
// each override that does not parse leaves its built-in value and adds a line to `warnings`.
Settings settings_from(const std::function<const char*(const char*)>& env, std::vector<std::string>* warnings);

// The process's settings: the built-in values with the overrides of the environment.
const Settings& settings();

}  // namespace security
