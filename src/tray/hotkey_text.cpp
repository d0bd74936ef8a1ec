#include "tray/hotkey_text.hpp"

#include <array>
#include <utility>
#include <vector>

#include "util/utf8.hpp"

namespace tray {

namespace hotkey_parts {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The modifier's accelerator tag, or empty.
std::string modifier_tag(const std::string& m) {
  if (m == "alt" || m == "option") return "<Alt>";
  if (m == "shift") return "<Shift>";
  if (m == "ctrl" || m == "control" || m == "cmdorctrl" || m == "commandorcontrol") return "<Control>";
  if (m == "super" || m == "meta" || m == "cmd" || m == "command") return "<Super>";
  return "";
}

// The X key symbol name of a key, or empty.
std::string key_name(const std::string& k) {
  if (k.size() == 1 && ((k[0] >= 'a' && k[0] <= 'z') || (k[0] >= '0' && k[0] <= '9'))) return k;
  if (k.size() >= 2 && k[0] == 'f') {
    int n = 0;
    for (size_t i = 1; i < k.size(); ++i) {
      if (k[i] < '0' || k[i] > '9' || n > 24) return "";
      n = n * 10 + (k[i] - '0');
    }
    if (n >= 1 && n <= 24 && k[1] != '0') return "F" + std::to_string(n);
    return "";
  }
  static const std::array<std::pair<const char*, const char*>, 40> names{{
      {"space", "space"}, {"enter", "Return"}, {"return", "Return"}, {"tab", "Tab"},
      {"esc", "Escape"}, {"escape", "Escape"}, {"backspace", "BackSpace"}, {"delete", "Delete"},
      {"del", "Delete"}, {"insert", "Insert"}, {"home", "Home"}, {"end", "End"},
      {"pageup", "Page_Up"}, {"pagedown", "Page_Down"}, {"up", "Up"}, {"down", "Down"},
      {"left", "Left"}, {"right", "Right"}, {"arrowup", "Up"}, {"arrowdown", "Down"},
      {"arrowleft", "Left"}, {"arrowright", "Right"}, {"-", "minus"}, {"minus", "minus"},
      {"=", "equal"}, {"equal", "equal"}, {"plus", "plus"}, {",", "comma"}, {"comma", "comma"},
      {".", "period"}, {"period", "period"}, {"/", "slash"}, {";", "semicolon"},
      {"'", "apostrophe"}, {"[", "bracketleft"}, {"]", "bracketright"}, {"\\", "backslash"},
      {"`", "grave"}, {"backquote", "grave"}, {"printscreen", "Print"},
  }};
  for (const auto& [from, to] : names)
    if (k == from) return to;
  return "";
}

}  // namespace hotkey_parts

Result<std::string> parse_hotkey(std::string_view text) {
  using namespace hotkey_parts;
  std::string_view t = util::trim(text);
  if (t.empty()) return fail("快捷键为空");
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t plus = t.find('+', start);
    parts.emplace_back(util::trim(t.substr(start, plus == std::string_view::npos ? t.size() - start : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  std::string mods, key;
  for (const auto& raw : parts) {
    if (raw.empty()) return fail("无法识别的快捷键: {}", t);
    std::string p = lower(raw);
    if (std::string tag = modifier_tag(p); !tag.empty()) {
      if (mods.find(tag) == std::string::npos) mods += tag;
      continue;
    }
    std::string k = key_name(p);
    if (k.empty()) return fail("无法识别的按键: {}", raw);
    if (!key.empty()) return fail("快捷键只能有一个按键: {}", t);
    key = k;
  }
  if (key.empty()) return fail("快捷键缺少按键: {}", t);
  return mods + key;
}

}  // namespace tray
