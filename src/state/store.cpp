#include "state/store.hpp"

#include "util/fs.hpp"
#include "util/log.hpp"

namespace state {

void write_store(const fs::path& path, const std::string& text, std::optional<mode_t> mode) {
  // A store that already holds these bytes is left alone: starts and no-op saves write nothing.
  if (auto r = util::write_atomic_if_changed(path, text, mode.value_or(util::kSecretFileMode)); !r)
    util::log("{}", r.error());
}

}  // namespace state
