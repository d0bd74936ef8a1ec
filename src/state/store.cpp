#include "state/store.hpp"

#include <fmt/format.h>

#include "util/fs.hpp"
#include "util/log.hpp"

namespace state {

std::string settings_too_large(std::string_view file) {
  return fmt::format("设置内容过大：保存后 {} 将超过 {} MB 的上限，本次修改未保存", file, kSettingsFileLimit >> 20);
}

void write_store(const fs::path& path, const std::string& text, std::optional<mode_t> mode) {
  // A store that already holds these bytes is left alone: starts and no-op saves write nothing.
  if (auto r = util::write_atomic_if_changed(path, text, mode.value_or(util::kSecretFileMode)); !r)
    util::log("{}", r.error());
}

}  // namespace state
