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
// Writing produces an object in declaration order.
//
// Text is read straight into the records by the pull reader (json_reader.hpp) and records are
// written straight into the output (json_writer.hpp); no tree is built on either way. A codec
// that only knows trees (read(const Node&), write() -> OJson) still works: its value is read as
// a tree, or dumped from one, in place.
#include <cstdint>
#include <deque>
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
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

namespace util::json {

template <class T>
concept IsRecord = requires {
  Record<T>::name;
  Record<T>::fields;
};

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

// Reading and writing of one C++ type. Specialised below for the value types records use. Each
// codec reads from a tree (read(const Node&)) and may also read from text (read(Reader&)) and
// write into text (write(Writer&, const T&)); see read_value() and write_value().
template <class T, class Enable = void>
struct Codec;

// Reads a T at the reader's cursor, through the tree when its codec has no text reader.
template <class T>
ReadResult<T> read_value(Reader& in) {
  if constexpr (requires { Codec<T>::read(in); }) {
    return Codec<T>::read(in);
  } else {
    Doc doc;
    if (auto s = in.value(doc.value, &doc.dups); !s) return std::unexpected(std::move(s.error()));
    return Codec<T>::read(Node(doc.value, &doc.dups));
  }
}

// Writes a T into the writer, through the tree when its codec has no text writer.
template <class T>
void write_value(Writer& out, const T& v) {
  if constexpr (requires { Codec<T>::write(out, v); }) Codec<T>::write(out, v);
  else out.value(Codec<T>::write(v));
}

template <>
struct Codec<std::string> {
  static ReadResult<std::string> read(const Node& n) {
    if (!n.value().is_string()) return std::unexpected(type_error(n.value(), "a string"));
    return n.value().get<std::string>();
  }
  static ReadResult<std::string> read(Reader& in) {
    auto k = in.kind();
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k != Reader::Kind::String) return std::unexpected(in.type_error("a string"));
    std::string s;
    if (auto st = in.string(s); !st) return std::unexpected(std::move(st.error()));
    return s;
  }
  static OJson write(const std::string& v) { return v; }
  static void write(Writer& out, const std::string& v) { out.string(v); }
};

template <>
struct Codec<bool> {
  static ReadResult<bool> read(const Node& n) {
    if (!n.value().is_boolean()) return std::unexpected(type_error(n.value(), "a boolean"));
    return n.value().get<bool>();
  }
  static ReadResult<bool> read(Reader& in) {
    auto k = in.kind();
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k != Reader::Kind::Boolean) return std::unexpected(in.type_error("a boolean"));
    bool b = false;
    if (auto st = in.boolean(b); !st) return std::unexpected(std::move(st.error()));
    return b;
  }
  static OJson write(bool v) { return v; }
  static void write(Writer& out, bool v) { out.boolean(v); }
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
  static ReadResult<I> from_unsigned(uint64_t u) {
    if (u > static_cast<uint64_t>(std::numeric_limits<I>::max()))
      return std::unexpected(ReadError{fmt::format("invalid value: integer `{}`, expected {}", u, int_name<I>()), {}});
    return static_cast<I>(u);
  }
  static ReadResult<I> from_signed(int64_t s) {
    bool fits = std::is_signed_v<I> ? (s >= static_cast<int64_t>(std::numeric_limits<I>::min()) &&
                                       s <= static_cast<int64_t>(std::numeric_limits<I>::max()))
                                    : (s >= 0 && static_cast<uint64_t>(s) <= static_cast<uint64_t>(std::numeric_limits<I>::max()));
    if (!fits)
      return std::unexpected(ReadError{fmt::format("invalid value: integer `{}`, expected {}", s, int_name<I>()), {}});
    return static_cast<I>(s);
  }
  static ReadResult<I> read(const Node& n) {
    const Json& v = n.value();
    if (v.is_number_unsigned()) return from_unsigned(v.get<uint64_t>());
    if (v.is_number_integer()) return from_signed(v.get<int64_t>());
    return std::unexpected(type_error(v, int_name<I>()));
  }
  static ReadResult<I> read(Reader& in) {
    auto k = in.kind();
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k != Reader::Kind::Number) return std::unexpected(in.type_error(int_name<I>()));
    Reader::Number num;
    if (auto st = in.number(num); !st) return std::unexpected(std::move(st.error()));
    if (num.type == Reader::Number::Type::Unsigned) return from_unsigned(num.u);
    if (num.type == Reader::Number::Type::Signed) return from_signed(num.i);
    return std::unexpected(type_error(Json(num.d), int_name<I>()));
  }
  static OJson write(I v) { return v; }
  static void write(Writer& out, I v) { out.integer(v); }
};

template <>
struct Codec<double> {
  static ReadResult<double> read(const Node& n) {
    if (!n.value().is_number()) return std::unexpected(type_error(n.value(), "f64"));
    return n.value().get<double>();
  }
  static ReadResult<double> read(Reader& in) {
    auto k = in.kind();
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k != Reader::Kind::Number) return std::unexpected(in.type_error("f64"));
    Reader::Number num;
    if (auto st = in.number(num); !st) return std::unexpected(std::move(st.error()));
    switch (num.type) {
      case Reader::Number::Type::Unsigned: return static_cast<double>(num.u);
      case Reader::Number::Type::Signed: return static_cast<double>(num.i);
      case Reader::Number::Type::Float: break;
    }
    return num.d;
  }
  static OJson write(double v) { return v; }
  static void write(Writer& out, double v) { out.number(v); }
};

// Free-form values are taken as they are.
template <>
struct Codec<Json> {
  static ReadResult<Json> read(const Node& n) { return n.value(); }
  static ReadResult<Json> read(Reader& in) {
    Json v;
    if (auto st = in.value(v); !st) return std::unexpected(std::move(st.error()));
    return v;
  }
  static OJson write(const Json& v) { return OJson(v); }
  static void write(Writer& out, const Json& v) { out.value(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static ReadResult<std::optional<T>> read(const Node& n) {
    if (n.value().is_null()) return std::optional<T>();
    auto r = Codec<T>::read(n);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }
  static ReadResult<std::optional<T>> read(Reader& in) {
    auto isnull = in.null();
    if (!isnull) return std::unexpected(std::move(isnull.error()));
    if (*isnull) return std::optional<T>();
    auto r = read_value<T>(in);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }
  static OJson write(const std::optional<T>& v) { return v ? Codec<T>::write(*v) : OJson(nullptr); }
  static void write(Writer& out, const std::optional<T>& v) {
    if (v) write_value(out, *v);
    else out.null();
  }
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
  static ReadResult<std::vector<T>> read(Reader& in) {
    auto k = in.kind();
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k != Reader::Kind::Array) return std::unexpected(in.type_error("a sequence"));
    std::vector<T> out;
    out.reserve(in.count_elements());
    if (auto st = in.enter_array(); !st) return std::unexpected(std::move(st.error()));
    for (size_t i = 0;; ++i) {
      auto more = in.next_element();
      if (!more) return std::unexpected(nest(std::move(more.error()), i));
      if (!*more) break;
      auto r = read_value<T>(in);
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
  static void write(Writer& out, const std::vector<T>& v) {
    out.begin_array();
    for (const auto& x : v) write_value(out, x);
    out.end_array();
  }
};

// A deque reads and writes as the vector of its elements.
template <class T>
struct Codec<std::deque<T>> {
  static ReadResult<std::deque<T>> from(ReadResult<std::vector<T>> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return std::deque<T>(std::make_move_iterator(r->begin()), std::make_move_iterator(r->end()));
  }
  static ReadResult<std::deque<T>> read(const Node& n) { return from(Codec<std::vector<T>>::read(n)); }
  static ReadResult<std::deque<T>> read(Reader& in) { return from(Codec<std::vector<T>>::read(in)); }
  static OJson write(const std::deque<T>& v) {
    OJson out = OJson::array();
    for (const auto& x : v) out.push_back(Codec<T>::write(x));
    return out;
  }
  static void write(Writer& out, const std::deque<T>& v) {
    out.begin_array();
    for (const auto& x : v) write_value(out, x);
    out.end_array();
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
  static ReadResult<std::map<std::string, T>> read(Reader& in) {
    auto k = in.kind();
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k != Reader::Kind::Object) return std::unexpected(in.type_error("a map"));
    if (auto st = in.enter_object(); !st) return std::unexpected(std::move(st.error()));
    std::map<std::string, T> out;
    for (;;) {
      std::string_view kv;
      auto more = in.next_key(kv);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      std::string key(kv);
      auto r = read_value<T>(in);
      if (!r) return std::unexpected(nest(std::move(r.error()), key));
      out.insert_or_assign(std::move(key), std::move(*r));
    }
    return out;
  }
  static OJson write(const std::map<std::string, T>& v) {
    OJson out = OJson::object();
    for (const auto& [k, x] : v) out[k] = Codec<T>::write(x);
    return out;
  }
  static void write(Writer& out, const std::map<std::string, T>& v) {
    out.begin_object();
    for (const auto& [k, x] : v) {
      out.key(k);
      write_value(out, x);
    }
    out.end_object();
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
  static ReadResult<std::unordered_map<std::string, T>> read(Reader& in) {
    auto r = Codec<std::map<std::string, T>>::read(in);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::unordered_map<std::string, T>(std::make_move_iterator(r->begin()), std::make_move_iterator(r->end()));
  }
  static OJson write(const std::unordered_map<std::string, T>& v) {
    OJson out = OJson::object();
    for (const auto& [k, x] : v) out[k] = Codec<T>::write(x);
    return out;
  }
  static void write(Writer& out, const std::unordered_map<std::string, T>& v) {
    out.begin_object();
    for (const auto& [k, x] : v) {
      out.key(k);
      write_value(out, x);
    }
    out.end_object();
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
  else if constexpr (std::is_arithmetic_v<M>) return v == M{};
  else return false;
}

}  // namespace detail

template <IsRecord T>
struct Codec<T> {
  static constexpr size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
  static_assert(field_count <= 64, "the text reader tracks the fields seen in one 64-bit mask");

  static std::string expecting() { return fmt::format("struct {}", Record<T>::name); }

  static ReadResult<T> read(const Node& n) {
    const Json& v = n.value();
    if (v.is_object()) return read_object(n);
    if (v.is_array()) return read_array(n);
    return std::unexpected(type_error(v, expecting()));
  }

  static ReadResult<T> read(Reader& in) {
    auto k = in.kind();
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k == Reader::Kind::Object) return read_object(in);
    if (*k == Reader::Kind::Array) return read_array(in);
    return std::unexpected(in.type_error(expecting()));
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

  static void write(Writer& out, const T& rec) {
    out.begin_object();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& m = rec.*(f.member);
                if ((f.flags & (kSkipIfNone | kSkipIfEmpty)) && detail::is_empty_value(m)) return;
                out.key(f.key);
                write_value(out, m);
              }(),
              ...);
        },
        Record<T>::fields);
    out.end_object();
  }

 private:
  // What a field left out of the text gets: its default, none, or an error.
  template <class F>
  static std::optional<ReadError> absent(T& rec, const F& f) {
    using M = std::remove_cvref_t<decltype(rec.*(f.member))>;
    if constexpr (detail::is_optional<M>::value) {
      if (!(f.flags & kDefault)) rec.*(f.member) = std::nullopt;
    } else if (!(f.flags & kDefault)) {
      return ReadError{fmt::format("missing field `{}`", f.key), {}};
    }
    return std::nullopt;
  }

  template <size_t I>
  static ReadStatus read_field(Reader& in, T& rec) {
    const auto& f = std::get<I>(Record<T>::fields);
    using M = std::remove_cvref_t<decltype(rec.*(f.member))>;
    auto r = read_value<M>(in);
    if (!r) return std::unexpected(std::move(r.error()));
    rec.*(f.member) = std::move(*r);
    return {};
  }

  template <size_t... I>
  static ReadStatus read_field_at(Reader& in, T& rec, size_t index, std::index_sequence<I...>) {
    ReadStatus st;
    (void)((index == I ? (st = read_field<I>(in, rec), true) : false) || ...);
    return st;
  }

  template <size_t... I>
  static size_t field_index(std::string_view key, std::index_sequence<I...>) {
    size_t found = field_count;
    (void)((std::get<I>(Record<T>::fields).key == key ? (found = I, true) : false) || ...);
    return found;
  }

  static ReadResult<T> read_object(Reader& in) {
    if (auto st = in.enter_object(); !st) return std::unexpected(std::move(st.error()));
    constexpr auto all = std::make_index_sequence<field_count>();
    T rec{};
    uint64_t seen = 0;
    for (;;) {
      std::string_view key;
      auto more = in.next_key(key);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      size_t i = field_index(key, all);
      if (i == field_count) {
        std::string unknown(key);  // the reader reuses the key's storage while skipping
        if (auto st = in.skip(); !st) return std::unexpected(nest(std::move(st.error()), unknown));
        continue;
      }
      const std::string_view name = key_of(i, all);
      if (seen & (uint64_t{1} << i)) return std::unexpected(ReadError{fmt::format("duplicate field `{}`", name), {}});
      seen |= uint64_t{1} << i;
      if (auto st = read_field_at(in, rec, i, all); !st) return std::unexpected(nest(std::move(st.error()), name));
    }
    std::optional<ReadError> err;
    size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                size_t idx = i++;
                if (err || (seen & (uint64_t{1} << idx))) return;
                err = absent(rec, f);
              }(),
              ...);
        },
        Record<T>::fields);
    if (err) return std::unexpected(std::move(*err));
    return rec;
  }

  template <size_t... I>
  static std::string_view key_of(size_t index, std::index_sequence<I...>) {
    std::string_view out;
    (void)((index == I ? (out = std::get<I>(Record<T>::fields).key, true) : false) || ...);
    return out;
  }

  static ReadResult<T> read_array(Reader& in) {
    if (auto st = in.enter_array(); !st) return std::unexpected(std::move(st.error()));
    constexpr auto all = std::make_index_sequence<field_count>();
    T rec{};
    size_t n = 0;
    for (;; ++n) {
      auto more = in.next_element();
      if (!more) return std::unexpected(nest(std::move(more.error()), n));
      if (!*more) break;
      if (n >= field_count) {
        if (auto st = in.skip(); !st) return std::unexpected(nest(std::move(st.error()), n));
        continue;
      }
      if (auto st = read_field_at(in, rec, n, all); !st) return std::unexpected(nest(std::move(st.error()), n));
    }
    if (n > field_count)
      return std::unexpected(ReadError{fmt::format("invalid length {}, expected fewer elements in array", n), {}});
    std::optional<ReadError> err;
    size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                size_t idx = i++;
                if (err || idx < n) return;
                if (absent(rec, f))
                  err = ReadError{fmt::format("invalid length {}, expected {} with {} elements", n, expecting(), field_count), {}};
              }(),
              ...);
        },
        Record<T>::fields);
    if (err) return std::unexpected(std::move(*err));
    return rec;
  }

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
                  err = absent(rec, f);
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
                  if (absent(rec, f))
                    err = ReadError{fmt::format("invalid length {}, expected {} with {} elements", v.size(),
                                                expecting(), field_count),
                                    {}};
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

// Reads a T straight from text, keeping the error's path. Nothing but white space may follow.
template <class T>
ReadResult<T> read_text(const Text& text, size_t max_depth = kStoreDepth) {
  Reader in(text, max_depth);
  auto r = read_value<T>(in);
  if (!r) return r;
  if (auto st = in.finish(); !st) return std::unexpected(std::move(st.error()));
  return r;
}

// Reads a whole file as a T, handing the file's text back to the system as the records grow.
// On failure: the errno value of a file that could not be read, or the read error.
struct FileReadError {
  int err = 0;  // errno of a failed read; 0 when the text did not read as a T
  ReadError read;
};
template <class T>
std::expected<T, FileReadError> read_file(const std::filesystem::path& path, FileStamp* stamp = nullptr,
                                          size_t max_depth = kStoreDepth, uint64_t max_bytes = kNoSizeLimit) {
  auto text = Text::read_file(path, stamp, max_bytes);
  if (!text) return std::unexpected(FileReadError{text.error(), {}});
  Reader in(*text, max_depth, true);
  auto r = read_value<T>(in);
  if (r) {
    if (auto st = in.finish(); !st) r = std::unexpected(std::move(st.error()));
  }
  if (!r) return std::unexpected(FileReadError{0, std::move(r.error())});
  return std::move(*r);
}

// "message at path", or the message alone.
inline std::string error_text(const ReadError& e) {
  return e.path.empty() ? e.message : fmt::format("{} at {}", e.message, e.path);
}

// Parses `text` and reads a T from it; any failure is one message.
template <class T>
Result<T> from_text(std::string_view text, size_t max_depth = kStoreDepth) {
  auto r = read_text<T>(Text::copy(text), max_depth);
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

// Appends the compact (indent < 0) or pretty JSON text of a value, in declaration order.
template <class T>
void write_text(std::string& out, const T& v, int indent = -1) {
  Writer w(out, indent);
  write_value(w, v);
}

// Compact (indent < 0) or pretty JSON text of a value, in declaration order.
template <class T>
std::string to_text(const T& v, int indent = -1) {
  std::string out;
  write_text(out, v, indent);
  return out;
}

}  // namespace util::json
