// Lua's parser only stops at its C-stack limit (about 200 levels); scripts get a tighter limit,
// checked on the token stream before the code is compiled.
#include <vector>

#include <fmt/format.h>

#include "script/script.hpp"

namespace script {

namespace {

enum class Open { Bracket, Block, Function };

bool ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }

class Scanner {
 public:
  Scanner(std::string_view s, int max) : s_(s), max_(max) {}

  std::optional<std::string> run() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\n') {
        ++line_;
        ++i_;
      } else if (c == '-' && peek(1) == '-') {
        i_ += 2;
        if (!skip_long_bracket()) skip_line();
      } else if (c == '"' || c == '\'') {
        if (!skip_quoted(c)) return std::nullopt;
      } else if (c == '[') {
        if (long_bracket_level() >= 0) {
          if (!skip_long_bracket()) return std::nullopt;
        } else {
          ++i_;
          if (auto e = push(Open::Bracket)) return e;
        }
      } else if (c == '(' || c == '{') {
        ++i_;
        if (auto e = push(Open::Bracket)) return e;
      } else if (c == ')' || c == ']' || c == '}') {
        ++i_;
        pop();
      } else if (ident_start(c)) {
        size_t b = i_;
        while (i_ < s_.size() && ident_char(s_[i_])) ++i_;
        if (auto e = keyword(s_.substr(b, i_ - b))) return e;
      } else if (c >= '0' && c <= '9') {
        while (i_ < s_.size() && (ident_char(s_[i_]) || s_[i_] == '.')) ++i_;
      } else {
        ++i_;
      }
    }
    return std::nullopt;
  }

 private:
  char peek(size_t off) const { return i_ + off < s_.size() ? s_[i_ + off] : '\0'; }

  // Depth of the current function body: what was opened since the innermost "function".
  int depth() const {
    int d = 0;
    for (auto it = stack_.rbegin(); it != stack_.rend() && *it != Open::Function; ++it) ++d;
    return d;
  }

  std::optional<std::string> push(Open o) {
    // The function expression itself is one level of the enclosing body; its own body starts anew.
    if (depth() + 1 > max_)
      return fmt::format("script:{}: expressions nested deeper than {} levels", line_, max_);
    stack_.push_back(o);
    return std::nullopt;
  }
  void pop() {
    if (!stack_.empty()) stack_.pop_back();
  }

  std::optional<std::string> keyword(std::string_view w) {
    if (w == "function") return push(Open::Function);
    if (w == "do" || w == "then" || w == "repeat") return push(Open::Block);
    if (w == "end" || w == "until" || w == "elseif") pop();
    return std::nullopt;
  }

  void skip_line() {
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
  }

  // At '[': the level of a long bracket "[==[" (number of '='), or -1 when it is none.
  int long_bracket_level() const {
    if (i_ >= s_.size() || s_[i_] != '[') return -1;
    size_t j = i_ + 1;
    int level = 0;
    while (j < s_.size() && s_[j] == '=') ++j, ++level;
    return j < s_.size() && s_[j] == '[' ? level : -1;
  }

  // Skips a long string or comment; false when it is not one (nothing consumed) or unterminated.
  bool skip_long_bracket() {
    int level = long_bracket_level();
    if (level < 0) return false;
    i_ += static_cast<size_t>(level) + 2;
    const std::string close = "]" + std::string(static_cast<size_t>(level), '=') + "]";
    size_t end = s_.find(close, i_);
    size_t stop = end == std::string_view::npos ? s_.size() : end + close.size();
    for (; i_ < stop; ++i_)
      if (s_[i_] == '\n') ++line_;
    return end != std::string_view::npos;
  }

  bool skip_quoted(char q) {
    ++i_;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\\') {
        if (peek(1) == '\n') ++line_;
        i_ += 2;
      } else if (c == q) {
        ++i_;
        return true;
      } else if (c == '\n') {
        return false;
      } else {
        ++i_;
      }
    }
    return false;
  }

  std::string_view s_;
  int max_;
  size_t i_ = 0;
  int line_ = 1;
  std::vector<Open> stack_;
};

}  // namespace

std::optional<std::string> nesting_error(std::string_view code, int max_depth) {
  return Scanner(code, max_depth).run();
}

}  // namespace script
