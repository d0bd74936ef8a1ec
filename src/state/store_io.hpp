#pragma once
// Reading and writing the store files of the data directory. A file that exists but does not
// read is moved aside (never written over) and reported on standard error.
#include <cerrno>
#include <optional>
#include <string>

#include "state/store.hpp"
#include "util/fs.hpp"
#include "util/record.hpp"
#include "util/utf8.hpp"

namespace state {

// Reads a whole store file as T. A file that exists but does not read, is larger than
// `max_bytes` or is not a regular file is moved aside (never written over) and reported on
// standard error; the result is then none, as for a missing file. A file that cannot be opened
// or read for another reason (permissions, I/O) is left where it is: Unreadable.
template <class T>
std::optional<T> read_json(const fs::path& path, StoreFile* how = nullptr, uint64_t max_bytes = kStoreFileLimit) {
  auto v = util::json::read_file<T>(path, nullptr, util::json::kStoreDepth, max_bytes);
  if (v) {
    if (how) *how = StoreFile::Read;
    return std::move(*v);
  }
  const int err = v.error().err;
  if (err && !util::never_readable(err)) {
    if (how) *how = err == ENOENT ? StoreFile::Missing : StoreFile::Unreadable;
    return std::nullopt;
  }
  const std::string why =
      err ? util::read_error_text(err, max_bytes) : util::json::error_text(v.error().read);
  bool moved = util::set_aside_corrupt(path, why).has_value();
  if (how) *how = moved ? StoreFile::Missing : StoreFile::Unreadable;
  return std::nullopt;
}

// As read_json, with the store's default (T{}) in place of none.
template <class T>
T read_store(const fs::path& path, StoreFile* how = nullptr, uint64_t max_bytes = kStoreFileLimit) {
  auto v = read_json<T>(path, how, max_bytes);
  return v ? std::move(*v) : T{};
}

// Reads a store file again while running, touching nothing (the file is another process's as
// much as this one's): its value, none for a missing file, or why it does not read.
template <class T>
Result<std::optional<T>> reread_json(const fs::path& path, uint64_t max_bytes = kStoreFileLimit) {
  auto v = util::json::read_file<T>(path, nullptr, util::json::kStoreDepth, max_bytes);
  if (v) return std::optional<T>(std::move(*v));
  const int err = v.error().err;
  if (err == ENOENT) return std::optional<T>();
  return fail(err ? util::read_error_text(err, max_bytes) : util::json::error_text(v.error().read));
}

// Reads without moving anything aside (for files another process may be writing).
template <class T>
std::optional<T> peek_json(const fs::path& path, uint64_t max_bytes = kStoreFileLimit) {
  auto v = util::json::read_file<T>(path, nullptr, util::json::kStoreDepth, max_bytes);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// The text of a store file.
template <class T>
std::string store_text(const T& value, Layout layout) {
  return util::json::to_text(value, layout == Layout::Pretty ? 2 : -1);
}

template <class T>
void JsonFile<T>::save() {
  std::lock_guard turn(save_mu_);
  const T copy = this->get();
  write_store(path_, store_text(copy, layout_), mode_, max_bytes_);
}

template <class T>
Result<void> JsonFile<T>::update(const std::function<void(T&)>& edit) {
  bool fits = this->with([&](T& value) {
    T changed = value;
    edit(changed);
    if (store_text(changed, layout_).size() > max_bytes_) return false;
    value = std::move(changed);
    return true;
  });
  if (!fits) return fail(settings_too_large(path_.filename().string()));
  save();
  return {};
}

}  // namespace state
