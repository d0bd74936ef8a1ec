#include "config/config.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <thread>

#include "state/store.hpp"
#include "util/file_lock.hpp"
#include "util/fs.hpp"
#include "util/ids.hpp"
#include "util/log.hpp"
#include "util/record.hpp"
#include "util/utf8.hpp"

namespace config {

namespace {

// Uniform draw from `alphabet` without modulo bias: bytes at or above the largest multiple of
// the alphabet size are rejected.
std::string draw(std::string_view alphabet, size_t n) {
  const unsigned limit = 256 - 256 % alphabet.size();
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    for (unsigned char b : util::random_bytes(n * 2)) {
      if (b >= limit) continue;
      out.push_back(alphabet[b % alphabet.size()]);
      if (out.size() == n) break;
    }
  }
  return out;
}

std::string_view strip_brackets(std::string_view s) {
  s = util::trim(s);
  while (!s.empty() && s.front() == '[') s.remove_prefix(1);
  while (!s.empty() && s.back() == ']') s.remove_suffix(1);
  return s;
}

bool is_ip_literal(std::string_view s) {
  std::string z(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, z.c_str(), buf) == 1 || inet_pton(AF_INET6, z.c_str(), buf) == 1;
}

}  // namespace

std::string generate_client_key() { return "qav_" + draw("0123456789abcdef", 32); }
std::string generate_access_password() { return draw("0123456789", 8); }
std::string default_approval() { return "allow_all"; }
std::string default_hotkey_show() { return "Alt+Shift+Q"; }

namespace {

// What the program makes of every record it reads.
void settle(Config& cfg) {
  if (!cfg.access_password || cfg.access_password->empty()) cfg.access_password = generate_access_password();
  // A blank workspace root would be an empty working directory for every command: it means none.
  if (cfg.workspace_root && util::trim(*cfg.workspace_root).empty()) cfg.workspace_root.reset();
}

}  // namespace

std::string to_file_text(const Config& c) { return util::json::to_text(c, 2); }

bool fits_file(const Config& c) { return to_file_text(c).size() <= state::kSettingsFileLimit; }

Result<Config> from_file_text(std::string_view text) { return util::json::from_text<Config>(text); }

Config Config::load(const std::filesystem::path& data_dir) {
  const auto path = data_dir / "config.json";
  // The read and the write-back below are one step for the other process of the data directory:
  // its save between them would otherwise be replaced by the older text read here.
  util::FileLock lock(path);
  Config cfg;
  bool may_write = true;
  int err = 0;
  if (auto text = util::read_file(path, &err, state::kSettingsFileLimit)) {
    Result<Config> parsed = util::is_valid_utf8(*text) ? from_file_text(*text) : fail("not UTF-8");
    if (parsed) {
      cfg = std::move(*parsed);
    } else {
      // Keep the user's file: a fresh default must not replace settings and credentials.
      may_write = util::set_aside_corrupt(path, parsed.error()).has_value();
    }
  } else if (util::never_readable(err)) {
    // A FIFO, a device or a file far too large for settings: nothing of it is read.
    may_write = util::set_aside_corrupt(path, util::read_error_text(err, state::kSettingsFileLimit)).has_value();
  } else if (err != ENOENT) {
    // There but unreadable (permissions, I/O): run on defaults and leave it exactly as it is;
    // it may read again once the cause is gone. A later save moves it aside first.
    util::log_config("config.json cannot be read ({}); running on defaults, the file is kept", std::strerror(err));
    may_write = false;
  }
  settle(cfg);
  if (may_write) (void)util::write_atomic_if_changed(path, to_file_text(cfg), util::kSecretFileMode);
  return cfg;
}

Result<Config> Config::reread(const std::filesystem::path& data_dir) {
  int err = 0;
  auto text = util::read_file(data_dir / "config.json", &err, state::kSettingsFileLimit);
  if (!text) return fail(util::read_error_text(err, state::kSettingsFileLimit));
  if (!util::is_valid_utf8(*text)) return fail("not UTF-8");
  auto parsed = from_file_text(*text);
  if (!parsed) return fail(std::move(parsed.error()));
  settle(*parsed);
  return std::move(*parsed);
}

void Config::save(const std::filesystem::path& data_dir) const {
  const auto path = data_dir / "config.json";
  const std::string bytes = to_file_text(*this);
  if (bytes.size() > state::kSettingsFileLimit) {
    // A file this program would not read back costs every setting at the next start.
    util::log_config("SAVE REFUSED — {} bytes, more than the {} MiB config.json is read up to; the file keeps "
                     "what it held",
                     bytes.size(), state::kSettingsFileLimit >> 20);
    return;
  }
  util::FileLock lock(path);
  // A file that is there but cannot be read holds settings this process never saw. (A folder in
  // its place is no such file; it is left alone and the save fails below.)
  if (int err = 0; !util::read_file(path, &err, state::kSettingsFileLimit) && err != ENOENT && err != EISDIR &&
                   !util::set_aside_corrupt(path, util::read_error_text(err, state::kSettingsFileLimit))) {
    util::log_config("SAVE FAILED — settings may be lost (file locked?)");
    return;
  }
  // A temporary name of this save's own, so that saves of two processes cannot mix their bytes.
  static std::atomic<unsigned> seq{0};
  auto tmp = data_dir / fmt::format("config.json.tmp.{}.{}", ::getpid(), seq.fetch_add(1));
  bool renamed = false;
  if (util::write_atomic(tmp, bytes, util::kSecretFileMode)) {
    for (int attempt = 0; attempt < 4 && !renamed; ++attempt) {
      std::error_code ec;
      std::filesystem::rename(tmp, path, ec);
      renamed = !ec;
      if (!renamed) std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    if (!renamed) {
      std::error_code ec;
      std::filesystem::remove(tmp, ec);  // it holds credentials
    }
  }
  if (!renamed) {
    if (util::write_file(path, bytes, util::kSecretFileMode)) {
      util::log_config("rename retry exhausted, fallback direct write ok");
    } else {
      util::log_config("SAVE FAILED — settings may be lost (file locked?)");
    }
  }
}

Store::Store(std::filesystem::path data_dir, std::optional<Config> as_read)
    : util::Guarded<Config>(as_read ? std::move(*as_read) : Config::load(data_dir)), dir_(std::move(data_dir)) {}

void Store::save() {
  std::lock_guard turn(save_mu_);
  get().save(dir_);
}

void Store::write_unchecked() { save(); }

Result<void> Store::update(const std::function<void(Config&)>& edit) {
  const bool fits = with([&](Config& c) {
    Config changed = c;
    edit(changed);
    if (!fits_file(changed)) return false;
    c = std::move(changed);
    return true;
  });
  if (!fits) return fail(state::settings_too_large("config.json"));
  save();
  return {};
}

std::string Config::new_access_password() {
  access_password = generate_access_password();
  return *access_password;
}

bool Config::tool_gate(std::string_view name) const {
  if (name == "screen") return tool_screen;
  if (name == "mouse") return tool_mouse;
  if (name == "keyboard") return tool_keyboard;
  if (name == "draw_diagram") return tool_diagram;
  if (name == "view_image") return tool_viewimage;
  return true;
}

std::string join_host_port(std::string_view host, uint16_t port) {
  std::string_view rest = strip_brackets(host);
  if (rest.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", rest, port);
  return fmt::format("{}:{}", rest, port);
}

Result<std::string> normalize_host(std::string_view host) {
  std::string_view rest = strip_brackets(host);
  if (rest.empty()) return fail("监听地址不能为空");
  if (is_ip_literal(rest) || rest == "localhost") return std::string(rest);
  bool ok = rest.find('.') != std::string_view::npos;
  for (char c : rest) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                   c == '.' || c == '_';
    ok = ok && allowed;
  }
  if (!ok) return fail("无效的监听地址: {}", rest);
  return std::string(rest);
}

}  // namespace config
