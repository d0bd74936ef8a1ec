#include "commands/appearance.hpp"

#include <cctype>

#include <nlohmann/json.hpp>

#include "state/ctx.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"

namespace commands {

namespace {

constexpr const char* kFile = "window.json";

// The window's colour is opaque: "#rrggbb" only.
bool rgb_colour(std::string_view c) { return c.size() == 7 && hex_colour(c); }

}  // namespace

bool hex_colour(std::string_view c) {
  if (!c.starts_with('#')) return false;
  const size_t n = c.size() - 1;
  if (n != 3 && n != 4 && n != 6 && n != 8) return false;
  for (char ch : c.substr(1))
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
  return true;
}

Result<nlohmann::json> set_window_background(state::Ctx& ctx, std::string_view color) {
  if (!rgb_colour(color)) return fail("颜色格式应为 #RRGGBB");
  const std::string lower = util::ascii_lower(color);
  const std::string text = nlohmann::json{{"background", lower}}.dump(2) + "\n";
  if (auto w = util::write_atomic_if_changed(ctx.data_dir / kFile, text); !w) return fail(std::move(w.error()));
  return nlohmann::json{{"background", lower}};
}

std::string stored_window_background(const std::filesystem::path& data_dir) {
  // A few bytes at most; anything else (a FIFO, a huge file) is not ours and is not read.
  constexpr uint64_t kMaxBytes = 4096;
  auto text = util::read_file(data_dir / kFile, nullptr, kMaxBytes);
  if (!text) return {};
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object() || !j.contains("background") || !j["background"].is_string()) return {};
  std::string c = j["background"].get<std::string>();
  return rgb_colour(c) ? util::ascii_lower(c) : std::string();
}

}  // namespace commands
