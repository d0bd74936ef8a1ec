#pragma once
// The user configuration of the whole system, kept in "config.json" of the data directory.
// Each process holds one copy in its config::Store, which its context owns.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/guarded.hpp"
#include "util/record_fields.hpp"
#include "util/result.hpp"

namespace config {

std::string generate_client_key();       // "qav_" + 32 lower-case hex digits
std::string generate_access_password();  // 8 decimal digits
std::string default_approval();          // "allow_all"
std::string default_hotkey_show();       // "Alt+Shift+Q"

struct Config {
  bool remote_enabled = false;
  std::string host = "127.0.0.1";
  uint16_t port = 8600;
  std::string client_key = generate_client_key();
  std::optional<std::string> access_password = generate_access_password();
  bool password_enabled = true;
  uint64_t revision = 1;
  std::string tool_approval = default_approval();
  bool auto_drive = true;
  bool auto_delegate = false;
  uint32_t subagent_max = 3;
  bool compat_mode = false;
  std::optional<std::string> workspace_root;
  bool minimal_prompt = false;
  bool tool_screen = false;
  bool tool_mouse = false;
  bool tool_keyboard = false;
  bool tool_diagram = false;
  bool tool_viewimage = false;
  uint32_t word_repeat_max = 20;
  uint32_t tool_loop_max = 20;
  uint32_t tool_timeout_secs = 120;
  std::string default_shell;
  std::vector<std::string> disabled_plugins;
  std::string hotkey_show = default_hotkey_show();
  bool syntax_check = true;
  bool agent_worker_enabled = true;
  uint32_t worker_hang_secs = 600;
  std::string custom_prompt;
  std::string system_prompt;
  std::optional<std::string> cloud_relay_url;
  std::string relay_id;
  std::optional<std::vector<std::string>> stun_servers;
  bool moderation_enabled = true;
  std::optional<std::vector<std::string>> blocked_words;
  uint32_t max_active_per_ip = 6;
  std::optional<std::vector<std::string>> ip_blocklist;
  bool channel_guard = true;
  std::optional<std::string> device_key;
  std::optional<int64_t> device_registered_at;
  std::optional<std::string> device_fp_hash;
  uint32_t chat_rpm_max = 20;
  uint32_t relay_kbps_per_user = 200;
  uint32_t relay_max_text_chars = 65536;
  bool autostart = false;
  bool elevated = false;

  // Reads "config.json" of `data_dir`; always yields a usable record and writes it back. A file
  // that exists but cannot be read is moved aside first, never written over.
  static Config load(const std::filesystem::path& data_dir);

  // Reads "config.json" of `data_dir` again while running (the worker's reload), touching
  // nothing: a file that is missing, cannot be read, is larger than state::kSettingsFileLimit
  // or does not parse gives the error, and its reader keeps the record it has.
  static Result<Config> reread(const std::filesystem::path& data_dir);

  // Writes the record to "config.json" through a temporary file and a rename (four attempts,
  // 60 ms apart, then a direct write). Failures go to standard error only. A record whose file
  // would be larger than state::kSettingsFileLimit is not written (the file keeps what it held).
  void save(const std::filesystem::path& data_dir) const;

  // Sets a fresh access password and returns it.
  std::string new_access_password();

  // Whether the desktop tool `name` may be offered to the model.
  bool tool_gate(std::string_view name) const;
};

// The configuration of a process: the record behind its own lock. Any thread.
//
// Every change goes through update(), which refuses one that the file could not hold: a change
// made in memory and then written unchecked would be kept in memory while the file refuses it.
class Store : public util::Guarded<Config> {
 public:
  // Config::load of `data_dir`; or, given `as_read`, that record as it was read (a worker's,
  // which neither moves the file aside nor writes it back).
  explicit Store(std::filesystem::path data_dir, std::optional<Config> as_read = std::nullopt);
  // Applies `edit` to a copy of the record and, when the file it would write stays within
  // state::kSettingsFileLimit, makes the copy the record and saves it; otherwise the record and
  // the file stay as they were and the error says why (state::settings_too_large).
  Result<void> update(const std::function<void(Config&)>& edit);
  // Writes the record as it stands, without the check of update(): for a file to be written
  // again from memory, and for fixtures. A change never goes this way.
  void write_unchecked();

 private:
  // Copies the record under the lock and writes it with Config::save after releasing it; saves
  // run one at a time, so the last one leaves the newest record on disk.
  void save();

  std::filesystem::path dir_;
  std::mutex save_mu_;
};

// The exact bytes of "config.json" for `c`.
std::string to_file_text(const Config& c);

// Whether the file of `c` stays within what the program reads back (state::kSettingsFileLimit).
bool fits_file(const Config& c);

// Reads the file text by the strict rules; the error is the reader's.
Result<Config> from_file_text(std::string_view text);

// Address text of a listen host and port: "[::1]:8600", "0.0.0.0:80".
std::string join_host_port(std::string_view host, uint16_t port);

// Checks and normalises a listen host ("监听地址不能为空", "无效的监听地址: {}").
Result<std::string> normalize_host(std::string_view host);

}  // namespace config

template <>
struct util::json::Record<config::Config> {
  using C = config::Config;
  static constexpr std::string_view name = "Config";
  static constexpr auto fields = std::tuple{
      field("remote_enabled", &C::remote_enabled),
      field("host", &C::host),
      field("port", &C::port),
      field("client_key", &C::client_key),
      field("access_password", &C::access_password),
      field("password_enabled", &C::password_enabled, kDefault),
      field("revision", &C::revision),
      field("tool_approval", &C::tool_approval, kDefault),
      field("auto_drive", &C::auto_drive, kDefault),
      field("auto_delegate", &C::auto_delegate, kDefault),
      field("subagent_max", &C::subagent_max, kDefault),
      field("compat_mode", &C::compat_mode, kDefault),
      field("workspace_root", &C::workspace_root),
      field("minimal_prompt", &C::minimal_prompt, kDefault),
      field("tool_screen", &C::tool_screen, kDefault),
      field("tool_mouse", &C::tool_mouse, kDefault),
      field("tool_keyboard", &C::tool_keyboard, kDefault),
      field("tool_diagram", &C::tool_diagram, kDefault),
      field("tool_viewimage", &C::tool_viewimage, kDefault),
      field("word_repeat_max", &C::word_repeat_max, kDefault),
      field("tool_loop_max", &C::tool_loop_max, kDefault),
      field("tool_timeout_secs", &C::tool_timeout_secs, kDefault),
      field("default_shell", &C::default_shell, kDefault),
      field("disabled_plugins", &C::disabled_plugins, kDefault),
      field("hotkey_show", &C::hotkey_show, kDefault),
      field("syntax_check", &C::syntax_check, kDefault),
      field("agent_worker_enabled", &C::agent_worker_enabled, kDefault),
      field("worker_hang_secs", &C::worker_hang_secs, kDefault),
      field("custom_prompt", &C::custom_prompt, kDefault),
      field("system_prompt", &C::system_prompt, kDefault),
      field("cloud_relay_url", &C::cloud_relay_url),
      field("relay_id", &C::relay_id, kDefault),
      field("stun_servers", &C::stun_servers),
      field("moderation_enabled", &C::moderation_enabled, kDefault),
      field("blocked_words", &C::blocked_words),
      field("max_active_per_ip", &C::max_active_per_ip, kDefault),
      field("ip_blocklist", &C::ip_blocklist),
      field("channel_guard", &C::channel_guard, kDefault),
      field("device_key", &C::device_key),
      field("device_registered_at", &C::device_registered_at),
      field("device_fp_hash", &C::device_fp_hash),
      field("chat_rpm_max", &C::chat_rpm_max, kDefault),
      field("relay_kbps_per_user", &C::relay_kbps_per_user, kDefault),
      field("relay_max_text_chars", &C::relay_max_text_chars, kDefault),
      field("autostart", &C::autostart, kDefault),
      field("elevated", &C::elevated, kDefault)};
};
