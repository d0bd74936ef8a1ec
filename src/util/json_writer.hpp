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
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace util::json {

// Appends the compact text of `v` (what dump(v) gives) to `out`.
void dump_compact_into(std::string& out, const Json& v);
void dump_compact_into(std::string& out, const OJson& v);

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

}  // namespace util::json
