#include "tui/shared.hpp"

#include <cstdio>

namespace tui {

void Out::deliver(Line l) {
  if (send_) {
    send_(std::move(l));
    return;
  }
  std::string s = std::move(l.text);
  if (!l.append) s += '\n';
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

void Out::line_with_kind(MsgKind kind, std::string text) { deliver(Line{kind, std::move(text), false}); }

void Out::append_with_kind(MsgKind kind, std::string text) { deliver(Line{kind, std::move(text), true}); }

}  // namespace tui
