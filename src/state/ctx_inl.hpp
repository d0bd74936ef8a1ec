#pragma once
// Template definitions of ctx.hpp.
#include <cerrno>

#include "util/fs.hpp"
#include "util/record.hpp"
#include "util/utf8.hpp"

namespace state {

template <class T>
std::optional<T> peek_json(const fs::path& path) {
  auto v = util::json::read_file<T>(path);
  if (!v) return std::nullopt;
  return std::move(*v);
}

template <class T>
std::optional<T> read_json(const fs::path& path, StoreFile* how) {
  auto v = util::json::read_file<T>(path);
  if (v) {
    if (how) *how = StoreFile::Read;
    return std::move(*v);
  }
  if (v.error().err) {
    if (how) *how = v.error().err == ENOENT ? StoreFile::Missing : StoreFile::Unreadable;
    return std::nullopt;
  }
  bool moved = util::set_aside_corrupt(path, util::json::error_text(v.error().read)).has_value();
  if (how) *how = moved ? StoreFile::Missing : StoreFile::Unreadable;
  return std::nullopt;
}

template <class T>
T read_store(const fs::path& path, StoreFile* how) {
  auto v = read_json<T>(path, how);
  return v ? std::move(*v) : T{};
}

}  // namespace state
