#include "util/record_hash.hpp"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace util::json {

namespace {

template <class J>
void walk(Hasher& h, const J& v) {
  h.tag(static_cast<uint64_t>(v.type()));
  switch (v.type()) {
    case nlohmann::detail::value_t::object:
      h.tag(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) {
        h.str(it.key());
        walk(h, it.value());
      }
      break;
    case nlohmann::detail::value_t::array:
      h.tag(v.size());
      for (const auto& x : v) walk(h, x);
      break;
    case nlohmann::detail::value_t::string: h.str(v.template get_ref<const std::string&>()); break;
    case nlohmann::detail::value_t::boolean: h.tag(v.template get<bool>() ? 1 : 0); break;
    case nlohmann::detail::value_t::number_integer: h.tag(static_cast<uint64_t>(v.template get<int64_t>())); break;
    case nlohmann::detail::value_t::number_unsigned: h.tag(v.template get<uint64_t>()); break;
    case nlohmann::detail::value_t::number_float: {
      double d = v.template get<double>();
      h.bytes(&d, sizeof d);
      break;
    }
    case nlohmann::detail::value_t::binary: {
      const auto& b = v.get_binary();
      h.tag(b.size());
      h.bytes(b.data(), b.size());
      h.tag(b.has_subtype() ? b.subtype() + 1 : 0);
      break;
    }
    default: break;  // null, discarded: the type says it all
  }
}

}  // namespace

Hasher::Hasher() : state_(XXH3_createState()) { reset(); }
Hasher::~Hasher() { XXH3_freeState(static_cast<XXH3_state_t*>(state_)); }
void Hasher::reset() {
  len_ = 0;
  XXH3_128bits_reset(static_cast<XXH3_state_t*>(state_));
}
void Hasher::feed(const void* p, size_t n) { XXH3_128bits_update(static_cast<XXH3_state_t*>(state_), p, n); }
void Hasher::value(const Json& v) { walk(*this, v); }
void Hasher::value(const OJson& v) { walk(*this, v); }
Fingerprint Hasher::done() {
  flush();
  XXH128_hash_t r = XXH3_128bits_digest(static_cast<XXH3_state_t*>(state_));
  return {r.low64, r.high64};
}

}  // namespace util::json
