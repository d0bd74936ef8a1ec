#include "platform/autostart.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace platform::autostart {

namespace {

// Desktop-entry Exec quoting: the whole path in double quotes, with ", `, $ and \ escaped.
std::string quote_exec(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  // The entry file's own escaping doubles each backslash once more.
  std::string file;
  for (char c : out) {
    if (c == '\\') file += '\\';
    file += c;
  }
  return file;
}

}  // namespace

Result<std::filesystem::path> entry_path() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return fail("无法确定用户配置目录（HOME 未设置）");
    base = std::filesystem::path(home) / ".config";
  }
  return base / "autostart" / "qav.desktop";
}

std::string entry_text(const std::filesystem::path& exe, std::string_view app_id) {
  return fmt::format(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName=QAV\nComment=QAV desktop agent hub\n"
      "Exec={}\nTerminal=false\nStartupWMClass={}\nX-GNOME-Autostart-enabled=true\n",
      quote_exec(exe.string()), app_id);
}

Result<bool> is_enabled() {
  auto p = entry_path();
  if (!p) return fail(p.error());
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*p, ec)) return false;
  std::ifstream in(*p);
  if (!in) return fail("无法读取 {}", p->string());
  std::string line;
  while (std::getline(in, line)) {
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

namespace {

Result<std::filesystem::path> program(const std::filesystem::path& exe_in) {
  std::filesystem::path exe = exe_in;
  std::error_code ec;
  if (exe.empty()) exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (exe.empty()) return fail("无法确定程序路径: {}", ec.message());
  return exe;
}

}  // namespace

Result<void> sync(bool want, std::string_view app_id, const std::filesystem::path& exe_in) {
  auto on = is_enabled();
  if (!want) return on && *on ? disable() : Result<void>{};
  auto p = entry_path();
  auto exe = program(exe_in);
  if (on && *on && p && exe) {
    std::ifstream in(*p, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (in && text.str() == entry_text(*exe, app_id)) return {};
  }
  return enable(app_id, exe ? *exe : exe_in);
}

Result<void> enable(std::string_view app_id, const std::filesystem::path& exe_in) {
  auto p = entry_path();
  if (!p) return fail(p.error());
  auto found = program(exe_in);
  if (!found) return fail(found.error());
  const std::filesystem::path& exe = *found;
  std::error_code ec;
  std::filesystem::create_directories(p->parent_path(), ec);
  if (ec) return fail("无法创建 {}: {}", p->parent_path().string(), ec.message());
  auto tmp = *p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << entry_text(exe, app_id);
    out.flush();
    if (!out) return fail("无法写入 {}", tmp.string());
  }
  std::filesystem::rename(tmp, *p, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return fail("无法写入 {}", p->string());
  }
  return {};
}

Result<void> disable() {
  auto p = entry_path();
  if (!p) return fail(p.error());
  std::error_code ec;
  std::filesystem::remove(*p, ec);
  if (ec) return fail("无法删除 {}: {}", p->string(), ec.message());
  return {};
}

}  // namespace platform::autostart
