#pragma once
// What the stores of the data directory share: how a store file was found, the stamp by which a
// process sees that another one wrote a file, and JsonFile, one file's value behind its own lock.
// Reading and writing store files (and JsonFile::save) are in store_io.hpp, which only the
// stores' own sources need; this header stays light for everything that merely uses a store.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/fs.hpp"
#include "util/guarded.hpp"
#include "util/result.hpp"

namespace state {

namespace fs = std::filesystem;

// How one store file was found at load.
enum class StoreFile { Missing, Read, Unreadable };

// The largest store files read. A store file that is larger, or that is not a regular file (a
// FIFO, a device, a link to one), is moved aside as unreadable without a byte read.
inline constexpr uint64_t kSettingsFileLimit = 8ull << 20;  // "config.json", "ai_config.json"
inline constexpr uint64_t kSessionsFileLimit = 4ull << 30;  // "sessions.json"
inline constexpr uint64_t kStoreFileLimit = 256ull << 20;   // every other store file

// Why a change of a settings file (`file`, "config.json" or "ai_config.json") was refused: the
// file would outgrow kSettingsFileLimit, and a file the program does not read back must never
// be written. Shown to the user as it stands.
std::string settings_too_large(std::string_view file);

// Where a file's content was last seen (modification time, size, inode), and reading it.
using util::FileStamp;
using util::file_stamp;

// Writes a whole store file unless it already holds exactly `text`; a failure leaves the store in
// memory as it is and is reported on standard error only. A text larger than `max_bytes`, the
// bound the file's reader takes, is not written: a file the program refuses to read back would
// cost every record in it at the next start, so the file keeps what it held (also reported).
void write_store(const fs::path& path, const std::string& text, std::optional<mode_t> mode = {},
                 uint64_t max_bytes = kStoreFileLimit);

// When a store file that is written often was last forced to disk, and whether a write since
// was not: such writes force the data out at most every kFlushInterval, and
// Ctx::flush_deferred() does the rest.
struct FlushState {
  static constexpr std::chrono::milliseconds kFlushInterval{500};
  std::chrono::steady_clock::time_point last{};
  bool unflushed = false;
};

// How a store file is laid out: configuration-like stores are pretty-printed, the rest compact.
enum class Layout { Compact, Pretty };

// One store file's value behind its own lock. save() copies the value under that lock and writes
// the file after releasing it; saves of one file run one at a time, each writing the value as it
// was when its turn came, so the last save leaves the newest value on disk. Any thread. The
// store that owns a JsonFile<T> instantiates it (store_io.hpp) in its source.
//
// A file is never written larger than `max_bytes`, the bound its reader takes: such a save is
// refused (the file keeps what it held) and reported on standard error.
template <class T>
class JsonFile : public util::Guarded<T> {
 public:
  JsonFile(fs::path path, Layout layout, T value = T{}, std::optional<mode_t> mode = {},
           uint64_t max_bytes = kStoreFileLimit)
      : util::Guarded<T>(std::move(value)), path_(std::move(path)), layout_(layout), mode_(mode),
        max_bytes_(max_bytes) {}

  const fs::path& path() const { return path_; }

  void save();

  // Applies `edit` to the value and saves it, unless the file would then be larger than
  // `max_bytes`: the value and the file then stay as they were and the error says why
  // (settings_too_large). The check and the change are one step under the value's lock.
  Result<void> update(const std::function<void(T&)>& edit);

 private:
  fs::path path_;
  Layout layout_;
  std::optional<mode_t> mode_;
  uint64_t max_bytes_;
  std::mutex save_mu_;  // orders the writes, never held with the value's lock
};

}  // namespace state
