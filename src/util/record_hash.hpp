#pragma once
// A 128-bit fingerprint of a record's value, walked through the same field lists that write
// its text (record.hpp): two values with one fingerprint write the same text. A store uses it
// to tell which of its records changed since it last wrote them without writing them again.
// A field of a type this walk does not know fails to compile, so a new field cannot be left out.
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "util/record.hpp"

namespace util::json {

struct Fingerprint {
  uint64_t lo = 0, hi = 0;
  bool operator==(const Fingerprint&) const = default;
};

// Streams the bytes of values into one fingerprint. Not thread-safe; one per thread.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void reset();
  // Small pieces are gathered first: handing each to the hash on its own costs more than
  // hashing them. The fingerprint does not depend on how the bytes were split.
  void bytes(const void* p, size_t n) {
    if (n > sizeof buf_ - len_) {
      flush();
      if (n >= sizeof buf_) return feed(p, n);
    }
    std::memcpy(buf_ + len_, p, n);
    len_ += n;
  }
  // A length first, so that "ab","c" and "a","bc" differ.
  void str(std::string_view s) {
    tag(s.size());
    bytes(s.data(), s.size());
  }
  void tag(uint64_t v) { bytes(&v, sizeof v); }
  void value(const Json& v);
  void value(const OJson& v);
  Fingerprint done();

 private:
  void flush() {
    if (len_ > 0) feed(buf_, len_);
    len_ = 0;
  }
  void feed(const void* p, size_t n);

  void* state_;
  size_t len_ = 0;
  unsigned char buf_[1024];
};

template <class T>
void hash_value(Hasher& h, const T& v);

namespace detail {
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class K, class V, class C>
struct is_map<std::map<K, V, C>> : std::true_type {};
}  // namespace detail

template <class T>
void hash_value(Hasher& h, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    h.str(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    h.tag(v ? 1 : 0);
  } else if constexpr (std::is_integral_v<T>) {
    h.tag(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    double d = v;
    h.bytes(&d, sizeof d);
  } else if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, OJson>) {
    h.value(v);
  } else if constexpr (detail::is_optional<T>::value) {
    h.tag(v ? 1 : 0);
    if (v) hash_value(h, *v);
  } else if constexpr (detail::is_vector<T>::value) {
    h.tag(v.size());
    for (const auto& x : v) hash_value(h, x);
  } else if constexpr (detail::is_map<T>::value) {
    h.tag(v.size());
    for (const auto& [k, x] : v) {
      hash_value(h, k);
      hash_value(h, x);
    }
  } else if constexpr (IsRecord<T>) {
    std::apply([&](const auto&... f) { (hash_value(h, v.*(f.member)), ...); }, Record<T>::fields);
  } else {
    static_assert(sizeof(T) == 0, "no fingerprint for this type");
  }
}

template <class T>
Fingerprint fingerprint(Hasher& h, const T& v) {
  h.reset();
  hash_value(h, v);
  return h.done();
}

}  // namespace util::json
