#include "guardian/state.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "guardian/hex.hpp"
#include "security/hash.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"

namespace guardian {

using Json = nlohmann::ordered_json;

std::string_view to_text(StateError e) {
  switch (e) {
    case StateError::Missing: return "Missing";
    case StateError::Unreadable: return "Unreadable";
    case StateError::Tampered: return "Tampered";
  }
  return "Unreadable";
}

std::string payload_text(const GuardianState& s) {
  return Json{{"pid", s.pid}, {"guardian_pid", s.guardian_pid}, {"expect_exit", s.expect_exit}}.dump();
}

namespace {

std::string signature(std::string_view payload, std::string_view key) {
  return hex(security::bytes_of(security::hmac_sha256(key, payload)));
}

}  // namespace

void write_state_signed(const GuardianState& s, const std::filesystem::path& path, std::string_view key) {
  const std::string payload = payload_text(s);
  const std::string text = Json{{"payload", payload}, {"hmac", signature(payload, key)}}.dump();
  auto tmp = path;
  tmp.replace_extension("json.tmp");
  if (!util::write_file(tmp, text, 0600)) return;
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (!ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
}

std::expected<GuardianState, StateError> load_state_verified(const std::filesystem::path& path, std::string_view key) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) return std::unexpected(StateError::Missing);
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(StateError::Unreadable);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !util::is_valid_utf8(text)) return std::unexpected(StateError::Unreadable);
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::unexpected(StateError::Unreadable);
  if (!doc.is_object()) return std::unexpected(StateError::Tampered);
  auto p = doc.find("payload");
  auto h = doc.find("hmac");
  if (p == doc.end() || !p->is_string() || h == doc.end() || !h->is_string()) return std::unexpected(StateError::Tampered);
  const auto& payload = p->get_ref<const std::string&>();
  if (!security::constant_time_equal(signature(payload, key), h->get_ref<const std::string&>()))
    return std::unexpected(StateError::Tampered);
  auto rec = nlohmann::json::parse(payload, nullptr, false);
  if (rec.is_discarded() || !rec.is_object()) return std::unexpected(StateError::Unreadable);
  auto pid = rec.find("pid"), gpid = rec.find("guardian_pid"), expect = rec.find("expect_exit");
  if (pid == rec.end() || gpid == rec.end() || expect == rec.end() || !pid->is_number_unsigned() ||
      !gpid->is_number_unsigned() || !expect->is_boolean() || pid->get<uint64_t>() > UINT32_MAX ||
      gpid->get<uint64_t>() > UINT32_MAX)
    return std::unexpected(StateError::Unreadable);
  return GuardianState{pid->get<uint32_t>(), gpid->get<uint32_t>(), expect->get<bool>()};
}

void expect_exit(const std::filesystem::path& data_dir, std::string_view key) {
  const auto path = data_dir / kStateFile;
  auto s = load_state_verified(path, key);
  GuardianState next = s ? *s : GuardianState{static_cast<uint32_t>(::getpid()), 0, true};
  next.expect_exit = true;
  write_state_signed(next, path, key);
}

}  // namespace guardian
