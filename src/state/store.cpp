#include "state/store.hpp"

#include <fmt/format.h>

#include "util/fs.hpp"
#include "util/log.hpp"

namespace state {

std::string settings_too_large(std::string_view file) {
  return fmt::format("设置内容过大：保存后 {} 将超过 {} MB 的上限，本次修改未保存", file, kSettingsFileLimit >> 20);
}

void write_store(const fs::path& path, const std::string& text, std::optional<mode_t> mode, uint64_t max_bytes) {
  if (text.size() > max_bytes) {
    util::log("{} not saved: {} bytes, more than the {} bytes it is read up to; the file keeps what it held",
              path.filename().string(), text.size(), max_bytes);
    return;
  }
  // A store that already holds these bytes is left alone: starts and no-op saves write nothing.
  if (auto r = util::write_atomic_if_changed(path, text, mode.value_or(util::kSecretFileMode)); !r)
    util::log("{}", r.error());
}

}  // namespace state
