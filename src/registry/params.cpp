#include "registry/params.hpp"

#include <limits>

#include "util/utf8.hpp"

namespace registry::params {

namespace {

const Json* member(const Json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

}  // namespace

const std::string* text(const Json& params, std::string_view key) {
  const Json* v = member(params, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::string text_or(const Json& params, std::string_view key, std::string_view fallback) {
  const std::string* s = text(params, key);
  return s ? *s : std::string(fallback);
}

std::optional<std::string> nonblank(const Json& params, std::string_view key) {
  const std::string* s = text(params, key);
  if (!s) return std::nullopt;
  std::string_view t = util::trim(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool flag(const Json& params, std::string_view key) {
  const Json* v = member(params, key);
  return v && v->is_boolean() && v->get<bool>();
}

std::optional<uint64_t> count(const Json& params, std::string_view key) {
  const Json* v = member(params, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

std::optional<int64_t> signed_count(const Json& params, std::string_view key) {
  const Json* v = member(params, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return std::nullopt;
}

const Json* array(const Json& params, std::string_view key) {
  const Json* v = member(params, key);
  return v && v->is_array() ? v : nullptr;
}

}  // namespace registry::params
