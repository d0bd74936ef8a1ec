#pragma once
// Writing JSON text straight into a string: records stream their fields into the file's buffer
// without building a tree first. The output is byte for byte what dumping the equivalent
// nlohmann value gives (compact, or pretty with `indent` spaces per level; invalid UTF-8 in
// strings replaced), so files keep their form whichever way they were written.
//
// Calls must describe one well-formed value: begin/end pairs nest, and inside an object every
// value follows its key().
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace util::json {

// Appends `s` as a JSON string, as dump() writes it (invalid UTF-8 replaced).
void append_quoted(std::string& out, std::string_view s);

// Appends the compact text of `v` (what dump(v) gives) to `out`.
void dump_compact_into(std::string& out, const Json& v);
void dump_compact_into(std::string& out, const OJson& v);

// A tree written with some of its strings kept out of it, for values too large to copy into a
// tree only to write it out (a request's pictures): the tree holds a marker (mark()) where each
// goes, and write() gives the tree's compact text with every marker replaced by its string, byte
// for byte what dump() gives of the tree that holds the strings themselves. Each string is
// copied once, into the text. A marker carries a random tag of its set, so no other string of
// the tree is taken for one.
class Spliced {
 public:
  // The marker of the string that `parts` make in order; they must outlive write().
  Json mark(std::initializer_list<std::string_view> parts);
  std::string write(const Json& tree) const;

 private:
  std::string tag_;  // set with the first marker
  std::vector<std::vector<std::string_view>> strings_;
};

class Writer {
 public:
  explicit Writer(std::string& out, int indent = -1) : out_(out), indent_(indent) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view k);

  void string(std::string_view s);
  void boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
  }
  void null() {
    before_value();
    out_ += "null";
  }
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  void integer(I v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }
  void number(double d);
  // Free-form values, keys in their own order (sorted for Json).
  void value(const Json& v);
  void value(const OJson& v);

 private:
  void open(char c);
  void close(char c);
  void before_value();
  void quoted(std::string_view s);
  void newline_indent(size_t level);

  std::string& out_;
  int indent_;
  std::vector<bool> has_members_;  // per open container: something written inside yet
  bool after_key_ = false;
};

// A JSON literal written straight to text, without building a tree: for answers whose shape is
// fixed where they are written, e.g. ServerResponse::json(Obj{{"ok", true}, {"items", Arr{1, 2}}}).
// A literal refers to its parts (strings, trees, nested literals) where they are, so it must be
// written within the expression that spells it. The text is byte for byte what dumping the
// equivalent tree gives: keys sorted, of a repeated key the first value kept.
class Obj;
class Arr;
struct LiteralWriter;

class Val {
 public:
  Val(std::nullptr_t) : kind_(Kind::null) {}
  Val(bool b) : kind_(Kind::boolean) { u_.b = b; }
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Val(I v) {
    if constexpr (std::is_signed_v<I>) {
      kind_ = Kind::integer;
      u_.i = v;
    } else {
      kind_ = Kind::unsigned_integer;
      u_.u = v;
    }
  }
  template <std::floating_point F>
  Val(F d) : kind_(Kind::number) {
    u_.d = static_cast<double>(d);
  }
  Val(const char* s) : Val(std::string_view(s)) {}
  Val(std::string_view s) : kind_(Kind::string) { u_.s = {s.data(), s.size()}; }
  Val(const std::string& s) : Val(std::string_view(s)) {}
  Val(const Json& tree) : kind_(Kind::tree) { u_.tree = &tree; }
  Val(const Obj& o) : kind_(Kind::object) { u_.obj = &o; }
  Val(const Arr& a) : kind_(Kind::array) { u_.arr = &a; }

 private:
  friend struct LiteralWriter;
  enum class Kind : unsigned char { null, boolean, integer, unsigned_integer, number, string, tree, object, array };
  Kind kind_;
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double d;
    struct {
      const char* p;
      size_t n;
    } s;
    const Json* tree;
    const Obj* obj;
    const Arr* arr;
  } u_;
};

struct Member {
  std::string_view key;
  Val value;
};

class Obj {
 public:
  explicit Obj(std::initializer_list<Member> fields) : fields_(fields) {}
  // Appends the text.
  void write(std::string& out) const;

 private:
  friend struct LiteralWriter;
  std::initializer_list<Member> fields_;
};

class Arr {
 public:
  explicit Arr(std::initializer_list<Val> items) : items_(items) {}

 private:
  friend struct LiteralWriter;
  std::initializer_list<Val> items_;
};

}  // namespace util::json
