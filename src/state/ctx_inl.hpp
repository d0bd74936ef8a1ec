#pragma once
// Template definitions of ctx.hpp.
#include "util/fs.hpp"
#include "util/utf8.hpp"

namespace state {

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
