// The build's update settings (CMake cache variables QAV_UPDATE_*), kept in this one file so that
// changing them rebuilds nothing else.
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/update.hpp"
#include "util/utf8.hpp"

namespace update {

namespace {

std::mutex g_key_mu;
std::optional<std::string> g_key_override;

std::vector<std::string> split_commas(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    auto piece = util::trim(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

void set_public_key_override(std::string base64) {
  std::lock_guard lock(g_key_mu);
  g_key_override = std::move(base64);
}

Settings Settings::from_build() {
  Settings s;
  s.mirrors = split_commas(QAV_UPDATE_MIRRORS);
  s.release_base = util::trim_end(std::string_view(QAV_UPDATE_RELEASE_BASE));
  while (s.release_base.ends_with('/')) s.release_base.pop_back();
  s.releases_api = QAV_UPDATE_RELEASES_API;
  s.trusted_hosts = split_commas(QAV_UPDATE_TRUSTED_HOSTS);
  s.public_key = QAV_UPDATE_PUBLIC_KEY;
  {
    std::lock_guard lock(g_key_mu);
    if (g_key_override) s.public_key = *g_key_override;
  }
  if (const char* fake = std::getenv("QAV_FAKE_UPDATE_URL")) {
    s.fake_set = true;
    if (util::is_valid_utf8(fake)) s.fake_url = std::string(fake);
  }
  return s;
}

}  // namespace update
