#include "util/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <simdjson.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/ids.hpp"

namespace util::json {

namespace {

template <class J>
void dump_into(std::string& out, const J& v, int indent, size_t level) {
  nlohmann::detail::serializer<J> s(nlohmann::detail::output_adapter<char>(out), ' ', J::error_handler_t::replace);
  const bool pretty = indent >= 0;
  const auto step = static_cast<unsigned>(pretty ? indent : 0);
  s.dump(v, pretty, false, step, static_cast<unsigned>(level) * step);
}

// Bytes that a JSON string cannot hold as they are.
bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

void escape_valid(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const char* run = p;
#if defined(__SSE2__)
    while (end - p >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
      __m128i low = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1f)), _mm_set1_epi8(0x1f));
      int mask = _mm_movemask_epi8(_mm_or_si128(hit, low));
      if (mask != 0) {
        p += __builtin_ctz(static_cast<unsigned>(mask));
        break;
      }
      p += 16;
    }
#endif
    while (p < end && !needs_escape(static_cast<unsigned char>(*p))) ++p;
    out.append(run, p);
    if (p == end) break;
    auto c = static_cast<unsigned char>(*p++);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
}

// Whether a short string is printable ASCII that needs no escape: copied as it is, without the
// UTF-8 check's call (keys and most small values).
bool plain_short(std::string_view s) {
  if (s.size() > 32) return false;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || needs_escape(c)) return false;
  }
  return true;
}

// A string as the tree dumper writes it.
template <class J>
void put_string(std::string& out, std::string_view s) {
  if (plain_short(s)) {
    // The size handed to the writer is not used: GCC 12 hands it the grown capacity.
    const size_t at = out.size();
    const size_t end = at + s.size() + 2;
    out.resize_and_overwrite(end, [&](char* p, size_t) {
      p[at] = '"';
      std::memcpy(p + at + 1, s.data(), s.size());
      p[end - 1] = '"';
      return end;
    });
    return;
  }
  if (!simdjson::validate_utf8(s.data(), s.size())) {
    // The tree dumper decides how invalid bytes are replaced; keep its exact output.
    dump_into(out, J(std::string(s)), -1, 0);
    return;
  }
  out.push_back('"');
  escape_valid(out, s);
  out.push_back('"');
}

// The compact dump of a tree, byte for byte the tree dumper's, without its byte-by-byte
// UTF-8 decoding of every string: strings are checked at once and copied in runs.
template <class J>
void dump_compact(std::string& out, const J& v) {
  switch (v.type()) {
    // The containers themselves are walked: the tree's own iterators ask the type at every step.
    case nlohmann::detail::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, x] : v.template get_ref<const typename J::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        put_string<J>(out, key);
        out.push_back(':');
        dump_compact(out, x);
      }
      out.push_back('}');
      break;
    }
    case nlohmann::detail::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& x : v.template get_ref<const typename J::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        dump_compact(out, x);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::detail::value_t::string: put_string<J>(out, v.template get_ref<const typename J::string_t&>()); break;
    case nlohmann::detail::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
    case nlohmann::detail::value_t::null: out += "null"; break;
    case nlohmann::detail::value_t::number_integer: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.template get<int64_t>());
      out.append(buf, r.ptr);
      break;
    }
    case nlohmann::detail::value_t::number_unsigned: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.template get<uint64_t>());
      out.append(buf, r.ptr);
      break;
    }
    default: dump_into(out, v, -1, 0); break;  // floating point, binary, discarded: as the tree dumper has it
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) { put_string<Json>(out, s); }

void dump_compact_into(std::string& out, const Json& v) { dump_compact(out, v); }
void dump_compact_into(std::string& out, const OJson& v) { dump_compact(out, v); }

void Writer::newline_indent(size_t level) {
  out_.push_back('\n');
  out_.append(level * static_cast<size_t>(indent_), ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_members_.empty()) return;
  if (has_members_.back()) out_.push_back(',');
  has_members_.back() = true;
  if (indent_ >= 0) newline_indent(has_members_.size());
}

void Writer::open(char c) {
  before_value();
  out_.push_back(c);
  has_members_.push_back(false);
}

void Writer::close(char c) {
  bool had = has_members_.back();
  has_members_.pop_back();
  if (had && indent_ >= 0) newline_indent(has_members_.size());
  out_.push_back(c);
}

void Writer::key(std::string_view k) {
  before_value();
  quoted(k);
  out_ += indent_ >= 0 ? ": " : ":";
  after_key_ = true;
}

void Writer::string(std::string_view s) {
  before_value();
  quoted(s);
}

void Writer::quoted(std::string_view s) { put_string<Json>(out_, s); }

void Writer::number(double d) {
  before_value();
  dump_into(out_, Json(d), -1, 0);
}

void Writer::value(const Json& v) {
  before_value();
  if (indent_ < 0) return dump_compact(out_, v);
  dump_into(out_, v, indent_, has_members_.size());
}

void Writer::value(const OJson& v) {
  before_value();
  if (indent_ < 0) return dump_compact(out_, v);
  dump_into(out_, v, indent_, has_members_.size());
}

// Writes literals through a small buffer of its own, appended to the string once it fills or at
// the end: the pieces of a literal are a few bytes each, and a call into the string for each one
// cost more than the bytes.
struct LiteralWriter {
  explicit LiteralWriter(std::string& o) : out(o) {}
  ~LiteralWriter() { flush(); }
  LiteralWriter(const LiteralWriter&) = delete;
  LiteralWriter& operator=(const LiteralWriter&) = delete;

  void flush() {
    out.append(buf, n);
    n = 0;
  }
  void put(char c) {
    if (n == sizeof buf) flush();
    buf[n++] = c;
  }
  void put(const char* p, size_t k) {
    if (k > sizeof buf - n) {
      flush();
      if (k > sizeof buf) {
        out.append(p, k);
        return;
      }
    }
    std::memcpy(buf + n, p, k);
    n += k;
  }
  // What the string itself writes (escapes, invalid UTF-8, trees) goes after what is buffered.
  std::string& direct() {
    flush();
    return out;
  }

  void string(std::string_view s) {
    if (plain_short(s)) {
      put('"');
      put(s.data(), s.size());
      put('"');
    } else {
      put_string<Json>(direct(), s);
    }
  }

  template <class I>
  void integer(I v) {
    if (sizeof buf - n < 24) flush();
    n = static_cast<size_t>(std::to_chars(buf + n, buf + sizeof buf, v).ptr - buf);
  }

  void value(const Val& v) {
    using K = Val::Kind;
    switch (v.kind_) {
      case K::null: put("null", 4); break;
      case K::boolean: v.u_.b ? put("true", 4) : put("false", 5); break;
      case K::integer: integer(v.u_.i); break;
      case K::unsigned_integer: integer(v.u_.u); break;
      case K::number: dump_into(direct(), Json(v.u_.d), -1, 0); break;
      case K::string: string(std::string_view(v.u_.s.p, v.u_.s.n)); break;
      case K::tree: dump_compact(direct(), *v.u_.tree); break;
      case K::object: object(*v.u_.obj); break;
      case K::array: array(*v.u_.arr); break;
    }
  }

  void object(const Obj& o) {
    // The tree would keep its keys sorted and the first of a repeated key: sort the fields'
    // places (stable, so that among equal keys the first stays first) and skip the repeats.
    constexpr size_t kOnStack = 32;
    const size_t size = o.fields_.size();
    const Member* stack_room[kOnStack];
    std::vector<const Member*> heap_room;
    const Member** order = stack_room;
    if (size > kOnStack) {
      heap_room.resize(size);
      order = heap_room.data();
    }
    for (size_t i = 0; i < size; ++i) {
      const Member* f = o.fields_.begin() + i;
      size_t j = i;
      for (; j > 0 && key_less(f->key, order[j - 1]->key); --j) order[j] = order[j - 1];
      order[j] = f;
    }
    put('{');
    for (size_t i = 0; i < size; ++i) {
      if (i > 0 && !key_less(order[i - 1]->key, order[i]->key)) continue;  // a repeat
      if (i > 0) put(',');
      string(order[i]->key);
      put(':');
      value(order[i]->value);
    }
    put('}');
  }

  // The order of std::string keys (bytes as unsigned), inline: keys are short, and a call to
  // memcmp for each comparison cost more than the bytes.
  static bool key_less(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  }

  void array(const Arr& a) {
    put('[');
    bool first = true;
    for (const Val& v : a.items_) {
      if (!first) put(',');
      first = false;
      value(v);
    }
    put(']');
  }

  std::string& out;
  char buf[512];
  size_t n = 0;
};

void Obj::write(std::string& out) const {
  LiteralWriter w(out);
  w.object(*this);
}

namespace {

// The quoted string made of `parts`, as put_string writes the whole.
void put_parts(std::string& out, const std::vector<std::string_view>& parts) {
  if (parts.size() == 1) return put_string<Json>(out, parts.front());
  bool valid = true;
  for (auto p : parts) valid = valid && simdjson::validate_utf8(p.data(), p.size());
  if (!valid) {
    // A piece that is not UTF-8 on its own: the whole, as the tree dumper replaces it.
    std::string whole;
    for (auto p : parts) whole += p;
    return put_string<Json>(out, whole);
  }
  out.push_back('"');
  for (auto p : parts) escape_valid(out, p);
  out.push_back('"');
}

}  // namespace

Json Spliced::mark(std::initializer_list<std::string_view> parts) {
  if (tag_.empty()) tag_ = "\x01" + random_hex(12) + ":";
  strings_.emplace_back(parts);
  return Json(tag_ + std::to_string(strings_.size() - 1) + "\x01");
}

std::string Spliced::write(const Json& tree) const {
  const std::string skeleton = dump(tree);
  if (strings_.empty()) return skeleton;
  // A marker as dump() writes it: "\u0001<tag>:<index>\u0001".
  const std::string open = "\"\\u0001" + tag_.substr(1);
  constexpr std::string_view kClose = "\\u0001\"";
  size_t size = skeleton.size();
  for (const auto& parts : strings_)
    for (auto p : parts) size += p.size();
  std::string out;
  out.reserve(size + 2 * strings_.size());
  size_t at = 0;
  for (size_t found; (found = skeleton.find(open, at)) != std::string::npos;) {
    const size_t digits = found + open.size();
    const size_t close = skeleton.find(kClose, digits);
    size_t index = strings_.size();
    if (close != std::string::npos) {
      auto [end, ec] = std::from_chars(skeleton.data() + digits, skeleton.data() + close, index);
      if (ec != std::errc() || end != skeleton.data() + close) index = strings_.size();
    }
    if (index >= strings_.size()) {
      // Not one of ours (cannot happen with the random tag): left as it stands.
      out.append(skeleton, at, digits - at);
      at = digits;
      continue;
    }
    out.append(skeleton, at, found - at);
    put_parts(out, strings_[index]);
    at = close + kClose.size();
  }
  out.append(skeleton, at, std::string::npos);
  return out;
}

}  // namespace util::json
