#pragma once
// What the stores of the data directory share: reading a store file (one that exists but does not
// read is moved aside, never written over), writing one whole, the stamp by which a process sees
// that another one wrote a file, and JsonFile, one file's value behind its own lock.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "util/fs.hpp"
#include "util/guarded.hpp"
#include "util/record.hpp"
#include "util/utf8.hpp"

namespace state {

namespace fs = std::filesystem;

// How one store file was found at load.
enum class StoreFile { Missing, Read, Unreadable };

// Reads a whole store file as T. A file that exists but does not read is moved aside (never
// written over) and reported on standard error; the result is then none, as for a missing file.
template <class T>
std::optional<T> read_json(const fs::path& path, StoreFile* how = nullptr);

// As read_json, with the store's default (T{}) in place of none.
template <class T>
T read_store(const fs::path& path, StoreFile* how = nullptr);

// Reads without moving anything aside (for files another process may be writing).
template <class T>
std::optional<T> peek_json(const fs::path& path);

// Where a file's content was last seen: more than the modification time, which can tie.
struct FileStamp {
  int64_t mtime_ns = 0;
  uint64_t size = 0;
  uint64_t inode = 0;
  bool operator==(const FileStamp&) const = default;
};

// Modification time, size and inode of a file; none when it cannot be read.
std::optional<FileStamp> file_stamp(const fs::path& path);

// Writes a whole store file; a failure leaves the store in memory as it is and is reported on
// standard error only.
void write_store(const fs::path& path, const std::string& text, std::optional<mode_t> mode = {});

// How a store file is laid out: configuration-like stores are pretty-printed, the rest compact.
enum class Layout { Compact, Pretty };

// The text of a store file.
template <class T>
std::string store_text(const T& value, Layout layout) {
  return util::json::to_text(value, layout == Layout::Pretty ? 2 : -1);
}

// One store file's value behind its own lock. save() copies the value under that lock and writes
// the file after releasing it; saves of one file run one at a time, each writing the value as it
// was when its turn came, so the last save leaves the newest value on disk. Any thread.
template <class T>
class JsonFile : public util::Guarded<T> {
 public:
  JsonFile(fs::path path, Layout layout, T value = T{}, std::optional<mode_t> mode = {})
      : util::Guarded<T>(std::move(value)), path_(std::move(path)), layout_(layout), mode_(mode) {}

  const fs::path& path() const { return path_; }

  void save() {
    std::lock_guard turn(save_mu_);
    const T copy = this->get();
    write_store(path_, store_text(copy, layout_), mode_);
  }

 private:
  fs::path path_;
  Layout layout_;
  std::optional<mode_t> mode_;
  std::mutex save_mu_;  // orders the writes, never held with the value's lock
};

// ---- Template definitions --------------------------------------------------------------------

template <class T>
std::optional<T> peek_json(const fs::path& path) {
  auto text = util::read_file(path);
  if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
  auto v = util::json::from_text<T>(*text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

template <class T>
std::optional<T> read_json(const fs::path& path, StoreFile* how) {
  auto text = util::read_file(path);
  if (!text) {
    std::error_code ec;
    bool exists = fs::exists(path, ec) || ec;
    if (how) *how = exists ? StoreFile::Unreadable : StoreFile::Missing;
    return std::nullopt;
  }
  Result<T> v = util::is_valid_utf8(*text) ? util::json::from_text<T>(*text) : fail("not valid UTF-8");
  if (v) {
    if (how) *how = StoreFile::Read;
    return std::move(*v);
  }
  bool moved = util::set_aside_corrupt(path, v.error()).has_value();
  if (how) *how = moved ? StoreFile::Missing : StoreFile::Unreadable;
  return std::nullopt;
}

template <class T>
T read_store(const fs::path& path, StoreFile* how) {
  auto v = read_json<T>(path, how);
  return v ? std::move(*v) : T{};
}

}  // namespace state
