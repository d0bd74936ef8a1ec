#include "update/version.hpp"

#include <algorithm>
#include <charconv>

#include "util/utf8.hpp"

namespace update {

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

}  // namespace update
