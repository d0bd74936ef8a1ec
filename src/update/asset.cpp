// Which archive a release's update is fetched from, and under which name it is kept.
#include <algorithm>

#include "update/update.hpp"

namespace update {

using Json = nlohmann::json;

namespace {

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// A name that can only mean one file inside "upgrade": no path, nothing hidden, and none of the
// names the folder itself uses (the state record, the unpacking folder, unfinished downloads,
// signatures).
bool usable_file_name(std::string_view name) {
  if (name.empty() || name.size() > 100 || name.front() == '.' || name.front() == '_' || name.front() == '-')
    return false;
  if (!std::all_of(name.begin(), name.end(), is_name_char)) return false;
  return name != "state.json" && name != "extract" && !name.ends_with(".part") && !name.ends_with(".sig");
}

bool is_version_for_path(std::string_view v) {
  if (v.empty() || v.front() == '.' || v.find("..") != std::string_view::npos) return false;
  return std::all_of(v.begin(), v.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// The address that the release's "assets" names for this platform, when it may be used.
std::optional<Asset> from_assets(const Json& release, const Settings& settings) {
  auto assets = release.find("assets");
  if (assets == release.end() || !assets->is_object()) return std::nullopt;
  auto entry = assets->find(std::string(kPlatformKey));
  if (entry == assets->end() || !entry->is_string()) return std::nullopt;
  const std::string& url = entry->get_ref<const std::string&>();

  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = std::string_view(url).substr(8);
  } else if (settings.fake_set && url.starts_with("http://")) {
    rest = std::string_view(url).substr(7);
  } else {
    return std::nullopt;
  }
  const std::string_view host = rest.substr(0, rest.find('/'));
  // A user part would make the text before it look like the host.
  if (host.find('@') != std::string_view::npos) return std::nullopt;
  const std::string_view bare = host.substr(0, host.find(':'));
  const bool loopback = settings.fake_set && (bare == "127.0.0.1" || bare == "localhost");
  const bool trusted = std::find(settings.trusted_hosts.begin(), settings.trusted_hosts.end(), host) !=
                       settings.trusted_hosts.end();
  if (!loopback && !trusted) return std::nullopt;

  std::string_view name = std::string_view(url).substr(url.rfind('/') + 1);
  name = name.substr(0, name.find('?'));
  if (!usable_file_name(name)) return std::nullopt;
  return Asset{std::string(name), url};
}

}  // namespace

std::optional<Asset> pick_asset(const Json& release, const Settings& settings) {
  if (!release.is_object()) return std::nullopt;
  if (auto chosen = from_assets(release, settings)) return chosen;

  auto v = release.find("version");
  if (v == release.end() || !v->is_string()) return std::nullopt;
  const std::string& version = v->get_ref<const std::string&>();
  if (!is_version_for_path(version) || settings.release_base.empty()) return std::nullopt;
  std::string file = "QAV_" + version + "_" + std::string(kPlatformKey) + ".tar.gz";
  std::string url = settings.release_base + "/releases/download/v" + version + "/" + file;
  return Asset{std::move(file), std::move(url)};
}

std::optional<Asset> pick_asset(const Json& release) { return pick_asset(release, Settings::from_build()); }

}  // namespace update
