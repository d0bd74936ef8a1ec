#include "guardian/state.hpp"

#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "guardian/hex.hpp"
#include "guardian/process.hpp"
#include "security/hash.hpp"
#include "util/file_lock.hpp"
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
  Json j{{"pid", s.pid}, {"guardian_pid", s.guardian_pid}, {"expect_exit", s.expect_exit}};
  if (s.pid_start) j["pid_start"] = s.pid_start;
  if (s.guardian_start) j["guardian_start"] = s.guardian_start;
  return j.dump();
}

namespace {

std::string signature(std::string_view payload, std::string_view key) {
  return hex(security::bytes_of(security::hmac_sha256(key, payload)));
}

// An optional unsigned member: 0 when absent; false when present but not an unsigned number.
bool optional_u64(const nlohmann::json& rec, const char* name, uint64_t& out) {
  auto it = rec.find(name);
  if (it == rec.end()) return true;
  if (!it->is_number_unsigned()) return false;
  out = it->get<uint64_t>();
  return true;
}

}  // namespace

void write_state_signed(const GuardianState& s, const std::filesystem::path& path, std::string_view key) {
  const std::string payload = payload_text(s);
  const std::string text = Json{{"payload", payload}, {"hmac", signature(payload, key)}}.dump();
  // The temporary file carries this process's id: the application and its guardian never write
  // into each other's half-written file.
  (void)util::write_atomic(path, text, util::kSecretFileMode, nullptr, false);
}

StateRead load_state_verified(const std::filesystem::path& path, std::string_view key) {
  int err = 0;
  auto text = util::read_file(path, &err);
  if (!text) return std::unexpected(err == ENOENT ? StateError::Missing : StateError::Unreadable);
  if (!util::is_valid_utf8(*text)) return std::unexpected(StateError::Unreadable);
  auto doc = nlohmann::json::parse(*text, nullptr, false);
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
  GuardianState s{pid->get<uint32_t>(), gpid->get<uint32_t>(), expect->get<bool>()};
  if (!optional_u64(rec, "pid_start", s.pid_start) || !optional_u64(rec, "guardian_start", s.guardian_start))
    return std::unexpected(StateError::Unreadable);
  return s;
}

StateRead update_state(const std::filesystem::path& path, std::string_view key,
                       const std::function<std::optional<GuardianState>(const StateRead&)>& change) {
  util::FileLock lock(path);
  auto current = load_state_verified(path, key);
  auto next = change(current);
  if (!next) return current;
  write_state_signed(*next, path, key);
  return load_state_verified(path, key);
}

StateRead take_watch(const std::filesystem::path& path, std::string_view key, const GuardianState& last,
                     uint32_t self, uint64_t start) {
  return update_state(path, key, [&](const StateRead& cur) -> std::optional<GuardianState> {
    GuardianState next = cur ? *cur : last;
    next.guardian_pid = self;
    next.guardian_start = start;
    return next;
  });
}

void expect_exit(const std::filesystem::path& data_dir, std::string_view key) {
  update_state(data_dir / kStateFile, key, [](const StateRead& s) -> std::optional<GuardianState> {
    GuardianState next;
    if (s) {
      next = *s;
    } else {
      next.pid = static_cast<uint32_t>(::getpid());
      next.pid_start = process_start_time(next.pid).value_or(0);
    }
    next.expect_exit = true;
    return next;
  });
}

std::optional<std::string> load_client_key(const std::filesystem::path& dir) {
  auto text = util::read_file(dir / "config.json");
  if (!text) return std::nullopt;
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("client_key");
  if (it == doc.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace guardian
