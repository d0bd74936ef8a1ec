#include "commands/version.hpp"

#include <charconv>

#include "util/utf8.hpp"

namespace commands {

std::vector<uint64_t> parse_version(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  std::string s(text);
  for (char& c : s)
    if (c == 'r' || c == 'R') c = '.';
  std::vector<uint64_t> out;
  std::string_view rest = s;
  while (true) {
    const size_t dot = rest.find('.');
    std::string_view piece = util::trim(rest.substr(0, dot));
    if (piece.starts_with('+')) piece.remove_prefix(1);
    uint64_t n = 0;
    if (!piece.empty() && piece.front() != '+' && piece.front() != '-') {
      auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
      if (ec == std::errc() && end == piece.data() + piece.size()) out.push_back(n);
    }
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return out;
}

bool version_gt(std::string_view a, std::string_view b) {
  const auto x = parse_version(a), y = parse_version(b);
  const size_t m = std::max(x.size(), y.size());
  // Only the first four places count: a fifth number is build noise.
  for (size_t i = 0; i < std::min<size_t>(m, 4); ++i) {
    const uint64_t p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
    if (p != q) return p > q;
  }
  return false;
}

UpdateInfo make_update_info(std::string current, std::string latest, std::string notes, std::string url,
                            const std::optional<util::json::Json>& staged) {
  UpdateInfo info;
  info.has_update = version_gt(latest, current);
  if (staged && staged->is_object()) {
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = staged->find(key);
      if (it == staged->end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    info.downloaded = text("version") == latest && text("state") == std::optional<std::string>("downloaded");
  }
  info.current = std::move(current);
  info.latest = std::move(latest);
  info.notes = std::move(notes);
  info.url = std::move(url);
  return info;
}

util::json::OJson to_json(const UpdateInfo& info) {
  util::json::OJson j;
  j["current"] = info.current;
  j["latest"] = info.latest;
  j["has_update"] = info.has_update;
  j["notes"] = info.notes;
  j["url"] = info.url;
  j["downloaded"] = info.downloaded;
  return j;
}

}  // namespace commands
