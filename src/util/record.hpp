#pragma once
// Strict reading and ordered writing of records (plain structs) to and from JSON.
//
// A record declares its fields once, in declaration order:
//
//   template <> struct util::json::Record<ai::Provider> {
//     static constexpr std::string_view name = "Provider";
//     static constexpr auto fields = std::tuple{
//         util::json::field("id", &ai::Provider::id),
//         util::json::field("active", &ai::Provider::active, util::json::kDefault)};
//   };
//
// Reading matches keys exactly, skips unknown keys, fails on a record key given twice
// ("duplicate field `k`") and on a missing required key ("missing field `k`"), and also accepts
// the record as a JSON array of its field values in declaration order. Wrong kinds fail with
// "invalid type: <found>, expected <what>". std::optional members may always be missing.
// Writing produces an OJson object in declaration order.
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <type_traits>
#include <vector>

#include "util/json.hpp"
#include "util/record_fields.hpp"

namespace util::json {

template <class T>
concept IsRecord = requires {
  Record<T>::name;
  Record<T>::fields;
};

// A read failure: the message and where in the document it happened ("messages[0].role").
struct ReadError {
  std::string message;
  std::string path;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

// A value being read, with what duplicate detection needs to know about where it sits.
class Node {
 public:
  Node(const Json& v, const Dups* dups, std::string pointer = {})
      : v_(&v), dups_(dups && !dups->empty() ? dups : nullptr), pointer_(std::move(pointer)) {}

  const Json& value() const { return *v_; }
  Node child(std::string_view key, const Json& v) const {
    return Node(v, dups_, dups_ ? pointer_ + "/" + pointer_segment(key) : std::string());
  }
  Node child(size_t index, const Json& v) const {
    return Node(v, dups_, dups_ ? pointer_ + "/" + std::to_string(index) : std::string());
  }
  // Keys of this object that the document gives more than once.
  const std::vector<std::string>* repeated_keys() const;

 private:
  const Json* v_;
  const Dups* dups_;
  std::string pointer_;
};

inline ReadError type_error(const Json& found, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe(found), expected), {}};
}

// Prefixes the path of an error that happened inside a member or element.
inline ReadError nest(ReadError e, std::string_view key) {
  e.path = e.path.empty() ? std::string(key) : (e.path.front() == '[' ? std::string(key) + e.path : std::string(key) + "." + e.path);
  return e;
}
inline ReadError nest(ReadError e, size_t index) {
  std::string seg = fmt::format("[{}]", index);
  e.path = e.path.empty() ? seg : (e.path.front() == '[' ? seg + e.path : seg + "." + e.path);
  return e;
}

// Reading and writing of one C++ type. Specialised below for the value types records use.
template <class T, class Enable = void>
struct Codec;

template <>
struct Codec<std::string> {
  static ReadResult<std::string> read(const Node& n) {
    if (!n.value().is_string()) return std::unexpected(type_error(n.value(), "a string"));
    return n.value().get<std::string>();
  }
  static OJson write(const std::string& v) { return v; }
};

template <>
struct Codec<bool> {
  static ReadResult<bool> read(const Node& n) {
    if (!n.value().is_boolean()) return std::unexpected(type_error(n.value(), "a boolean"));
    return n.value().get<bool>();
  }
  static OJson write(bool v) { return v; }
};

template <class I>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<I, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, int32_t>) return "i32";
  else return "i64";
}

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static ReadResult<I> read(const Node& n) {
    const Json& v = n.value();
    constexpr auto name = int_name<I>();
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<I>::max()))
        return std::unexpected(ReadError{fmt::format("invalid value: integer `{}`, expected {}", u, name), {}});
      return static_cast<I>(u);
    }
    if (v.is_number_integer()) {
      int64_t s = v.get<int64_t>();
      bool fits = std::is_signed_v<I> ? (s >= static_cast<int64_t>(std::numeric_limits<I>::min()) &&
                                         s <= static_cast<int64_t>(std::numeric_limits<I>::max()))
                                      : (s >= 0 && static_cast<uint64_t>(s) <= static_cast<uint64_t>(std::numeric_limits<I>::max()));
      if (!fits)
        return std::unexpected(ReadError{fmt::format("invalid value: integer `{}`, expected {}", s, name), {}});
      return static_cast<I>(s);
    }
    return std::unexpected(type_error(v, name));
  }
  static OJson write(I v) { return v; }
};

template <>
struct Codec<double> {
  static ReadResult<double> read(const Node& n) {
    if (!n.value().is_number()) return std::unexpected(type_error(n.value(), "f64"));
    return n.value().get<double>();
  }
  static OJson write(double v) { return v; }
};

// Free-form values are taken as they are.
template <>
struct Codec<Json> {
  static ReadResult<Json> read(const Node& n) { return n.value(); }
  static OJson write(const Json& v) { return OJson(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static ReadResult<std::optional<T>> read(const Node& n) {
    if (n.value().is_null()) return std::optional<T>();
    auto r = Codec<T>::read(n);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }
  static OJson write(const std::optional<T>& v) { return v ? Codec<T>::write(*v) : OJson(nullptr); }
};

template <class T>
struct Codec<std::vector<T>> {
  static ReadResult<std::vector<T>> read(const Node& n) {
    const Json& v = n.value();
    if (!v.is_array()) return std::unexpected(type_error(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      auto r = Codec<T>::read(n.child(i, v[i]));
      if (!r) return std::unexpected(nest(std::move(r.error()), i));
      out.push_back(std::move(*r));
    }
    return out;
  }
  static OJson write(const std::vector<T>& v) {
    OJson out = OJson::array();
    for (const auto& x : v) out.push_back(Codec<T>::write(x));
    return out;
  }
};

// Maps are free-form: a repeated key keeps its last value, and keys come out sorted.
template <class T>
struct Codec<std::map<std::string, T>> {
  static ReadResult<std::map<std::string, T>> read(const Node& n) {
    const Json& v = n.value();
    if (!v.is_object()) return std::unexpected(type_error(v, "a map"));
    std::map<std::string, T> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto r = Codec<T>::read(n.child(it.key(), it.value()));
      if (!r) return std::unexpected(nest(std::move(r.error()), it.key()));
      out.emplace(it.key(), std::move(*r));
    }
    return out;
  }
  static OJson write(const std::map<std::string, T>& v) {
    OJson out = OJson::object();
    for (const auto& [k, x] : v) out[k] = Codec<T>::write(x);
    return out;
  }
};

// Hash maps are written in their own iteration order, which carries no meaning.
template <class T>
struct Codec<std::unordered_map<std::string, T>> {
  static ReadResult<std::unordered_map<std::string, T>> read(const Node& n) {
    auto r = Codec<std::map<std::string, T>>::read(n);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::unordered_map<std::string, T>(std::make_move_iterator(r->begin()), std::make_move_iterator(r->end()));
  }
  static OJson write(const std::unordered_map<std::string, T>& v) {
    OJson out = OJson::object();
    for (const auto& [k, x] : v) out[k] = Codec<T>::write(x);
    return out;
  }
};

namespace detail {

template <class M>
struct is_optional : std::false_type {};
template <class M>
struct is_optional<std::optional<M>> : std::true_type {};

template <class M>
bool is_empty_value(const M& v) {
  if constexpr (is_optional<M>::value) return !v.has_value();
  else if constexpr (requires { v.empty(); }) return v.empty();
  else return false;
}

}  // namespace detail

template <IsRecord T>
struct Codec<T> {
  static constexpr size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;

  static std::string expecting() { return fmt::format("struct {}", Record<T>::name); }

  static ReadResult<T> read(const Node& n) {
    const Json& v = n.value();
    if (v.is_object()) return read_object(n);
    if (v.is_array()) return read_array(n);
    return std::unexpected(type_error(v, expecting()));
  }

  static OJson write(const T& rec) {
    OJson out = OJson::object();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& m = rec.*(f.member);
                if ((f.flags & (kSkipIfNone | kSkipIfEmpty)) && detail::is_empty_value(m)) return;
                out[std::string(f.key)] = Codec<std::remove_cvref_t<decltype(m)>>::write(m);
              }(),
              ...);
        },
        Record<T>::fields);
    return out;
  }

 private:
  static ReadResult<T> read_object(const Node& n) {
    const Json& v = n.value();
    if (const auto* rep = n.repeated_keys()) {
      for (const auto& key : *rep) {
        bool known = std::apply([&](const auto&... f) { return ((f.key == key) || ...); }, Record<T>::fields);
        if (known) return std::unexpected(ReadError{fmt::format("duplicate field `{}`", key), {}});
      }
    }
    T rec{};
    std::optional<ReadError> err;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (err) return;
                using M = std::remove_cvref_t<decltype(rec.*(f.member))>;
                auto it = v.find(f.key);
                if (it == v.end()) {
                  if constexpr (detail::is_optional<M>::value) {
                    if (!(f.flags & kDefault)) rec.*(f.member) = std::nullopt;
                  } else if (!(f.flags & kDefault)) {
                    err = ReadError{fmt::format("missing field `{}`", f.key), {}};
                  }
                  return;
                }
                auto r = Codec<M>::read(n.child(f.key, *it));
                if (!r) {
                  err = nest(std::move(r.error()), f.key);
                  return;
                }
                rec.*(f.member) = std::move(*r);
              }(),
              ...);
        },
        Record<T>::fields);
    if (err) return std::unexpected(std::move(*err));
    return rec;
  }

  static ReadResult<T> read_array(const Node& n) {
    const Json& v = n.value();
    if (v.size() > field_count)
      return std::unexpected(ReadError{fmt::format("invalid length {}, expected fewer elements in array", v.size()), {}});
    T rec{};
    std::optional<ReadError> err;
    size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                size_t idx = i++;
                if (err) return;
                using M = std::remove_cvref_t<decltype(rec.*(f.member))>;
                if (idx >= v.size()) {
                  if constexpr (detail::is_optional<M>::value) {
                    if (!(f.flags & kDefault)) rec.*(f.member) = std::nullopt;
                  } else if (!(f.flags & kDefault)) {
                    err = ReadError{fmt::format("invalid length {}, expected {} with {} elements", v.size(),
                                                expecting(), field_count),
                                    {}};
                  }
                  return;
                }
                auto r = Codec<M>::read(n.child(idx, v[idx]));
                if (!r) {
                  err = nest(std::move(r.error()), idx);
                  return;
                }
                rec.*(f.member) = std::move(*r);
              }(),
              ...);
        },
        Record<T>::fields);
    if (err) return std::unexpected(std::move(*err));
    return rec;
  }
};

// Reads a T from a parsed value (no duplicate detection: the text is gone).
template <class T>
Result<T> read(const Json& v) {
  auto r = Codec<T>::read(Node(v, nullptr));
  if (!r) return fail(std::move(r.error().message));
  return std::move(*r);
}

// Reads a T from a document parsed with parse_doc, keeping the error's path.
template <class T>
ReadResult<T> read_doc(const Doc& doc) {
  return Codec<T>::read(Node(doc.value, &doc.dups));
}

// Parses `text` and reads a T from it; any failure is one message.
template <class T>
Result<T> from_text(std::string_view text) {
  auto doc = parse_doc(text);
  if (!doc) return fail(std::move(doc.error()));
  auto r = read_doc<T>(*doc);
  if (!r) return fail(std::move(r.error().message));
  return std::move(*r);
}

template <class T>
OJson to_ojson(const T& v) {
  return Codec<T>::write(v);
}

// The free-form value of a record: the same keys, sorted, as responses carry them.
template <class T>
Json to_value(const T& v) {
  return Json(Codec<T>::write(v));
}

// Compact (indent < 0) or pretty JSON text of a value, in declaration order.
template <class T>
std::string to_text(const T& v, int indent = -1) {
  return dump(Codec<T>::write(v), indent);
}

}  // namespace util::json
