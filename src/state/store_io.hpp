#pragma once
// Reading and writing the store files of the data directory. A file that exists but does not
// read is moved aside (never written over) and reported on standard error.
#include <optional>
#include <string>

#include "state/store.hpp"
#include "util/fs.hpp"
#include "util/record.hpp"
#include "util/utf8.hpp"

namespace state {

// Reads a whole store file as T. A file that exists but does not read is moved aside (never
// written over) and reported on standard error; the result is then none, as for a missing file.
template <class T>
std::optional<T> read_json(const fs::path& path, StoreFile* how = nullptr) {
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

// As read_json, with the store's default (T{}) in place of none.
template <class T>
T read_store(const fs::path& path, StoreFile* how = nullptr) {
  auto v = read_json<T>(path, how);
  return v ? std::move(*v) : T{};
}

// Reads without moving anything aside (for files another process may be writing).
template <class T>
std::optional<T> peek_json(const fs::path& path) {
  auto text = util::read_file(path);
  if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
  auto v = util::json::from_text<T>(*text);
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
  write_store(path_, store_text(copy, layout_), mode_);
}

}  // namespace state
