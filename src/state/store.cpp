#include "state/store.hpp"

#include <sys/stat.h>

#include "util/fs.hpp"
#include "util/log.hpp"

namespace state {

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                   static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_ino)};
}

void write_store(const fs::path& path, const std::string& text, std::optional<mode_t> mode) {
  if (auto r = util::write_atomic(path, text, mode); !r) util::log("{}", r.error());
}

}  // namespace state
