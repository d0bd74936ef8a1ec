#include "proc/shadow_home.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "util/fs.hpp"
#include "util/utf8.hpp"

namespace proc {

namespace {

namespace fs = std::filesystem;

// Folders whose entries are linked one by one (`inner`: folders of theirs treated alike).
struct Deeper {
  std::string_view name;
  std::vector<Deeper> inner;
};

const std::vector<Deeper>& deeper_folders() {
  static const std::vector<Deeper> tree = {{".config", {}}, {".cache", {}}, {".local", {{"share", {}}, {"state", {}}}}};
  return tree;
}

// Fills `shadow` with a link to every entry of `real`, but for the folders of `deeper`, made
// anew and filled the same way. Failures leave an entry out.
void mirror(const fs::path& real, const fs::path& shadow, const std::vector<Deeper>& deeper) {
  std::error_code ec;
  for (fs::directory_iterator it(real, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path name = it->path().filename();
    auto d = std::ranges::find_if(deeper, [&](const Deeper& x) { return name == x.name; });
    std::error_code e2;
    if (d != deeper.end() && fs::is_directory(it->path(), e2)) {
      if (::mkdir((shadow / name).c_str(), 0700) == 0) mirror(it->path(), shadow / name, d->inner);
      continue;
    }
    fs::create_symlink(it->path(), shadow / name, e2);
  }
}

}  // namespace

ShadowHome::ShadowHome() {
  auto dir = util::make_private_dir("qav-home-");
  if (!dir) return;
  dir_ = *dir;
  const char* h = std::getenv("HOME");
  const std::string real = h && util::is_valid_utf8(h) ? h : "";
  if (!real.empty()) mirror(real, dir_, deeper_folders());
  env_.push_back({"HOME", dir_.string()});
  if (real.empty()) return;
  const fs::path base = fs::path(real).lexically_normal();
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
    const char* v = std::getenv(name);
    if (!v || !*v) continue;
    const fs::path rel = fs::path(v).lexically_normal().lexically_relative(base);
    if (rel.empty() || *rel.begin() == "..") continue;  // outside the home: not ours to move
    env_.push_back({name, (dir_ / rel).lexically_normal().string()});
  }
}

ShadowHome::~ShadowHome() {
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

}  // namespace proc
