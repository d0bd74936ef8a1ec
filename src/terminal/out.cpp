#include "terminal/out.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "ai/records.hpp"
#include "ai/settings_store.hpp"
#include "session/session.hpp"
#include "state/ctx.hpp"
#include "util/utf8.hpp"

namespace tui {

namespace out_parts {

std::string_view sgr(MsgKind kind) {
  switch (kind) {
    case MsgKind::Info: return "90";
    case MsgKind::User: return "36";
    case MsgKind::Ai: return "32";
    case MsgKind::Tool: return "33";
    case MsgKind::Error: return "31";
    case MsgKind::Separator: return "90";
  }
  return "0";
}

bool bold(MsgKind kind) { return kind == MsgKind::User || kind == MsgKind::Error; }

std::string colour(MsgKind kind, std::string_view text) {
  return bold(kind) ? fmt::format("\x1b[1;{}m{}\x1b[0m", sgr(kind), text) : fmt::format("\x1b[{}m{}\x1b[0m", sgr(kind), text);
}

// How many bytes at the end of `s` begin a character that is not complete yet.
size_t incomplete_tail(std::string_view s) {
  const size_t n = s.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

}  // namespace out_parts

std::string visible_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t at = i;
    const char32_t c = util::next_char(text, i);
    if (c == U'\n' || c == U'\t') {
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      util::append_utf8(out, 0x2400 + c);  // ␀ .. ␟, ␛ for escape
    } else if (c == 0x7F) {
      util::append_utf8(out, 0x2421);  // ␡
    } else if (c >= 0x80 && c <= 0x9F) {
      out += fmt::format("<U+{:04X}>", static_cast<uint32_t>(c));
    } else if (c == 0xFFFD) {
      util::append_utf8(out, c);  // an invalid byte, or the character itself
    } else {
      out.append(text.substr(at, i - at));
    }
  }
  return out;
}

bool stdout_is_tty() { return ::isatty(STDOUT_FILENO) == 1; }

void write_stdout(std::string_view text) {
  // One write per call where the kernel allows it, so that lines of two threads interleave
  // line by line rather than inside a line.
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string format_line(MsgKind kind, std::string_view text, bool tty) {
  using namespace out_parts;
  const std::string shown = visible_text(text);
  return tty ? colour(kind, shown) + "\n" : shown + "\n";
}

void Out::line_with_kind(MsgKind kind, std::string text) {
  if (channel_) {
    channel_->try_send(OutLine{kind, std::move(text), false});
    return;
  }
  write_stdout(format_line(kind, text, stdout_is_tty()));
}

bool Out::piece(MsgKind kind, std::string_view text) {
  using namespace out_parts;
  if (text.empty()) return true;
  // A character cut between two pieces is shown whole with the later one.
  std::string whole = std::exchange(held_, {}) + std::string(text);
  const size_t tail = incomplete_tail(whole);
  held_ = whole.substr(whole.size() - tail);
  whole.erase(whole.size() - tail);
  const bool first = !open_;
  open_ = true;
  open_kind_ = kind;
  if (channel_) {
    if (!whole.empty() || first) channel_->try_send(OutLine{kind, std::move(whole), !first});
    return true;
  }
  if (first) {
    open_tty_ = stdout_is_tty();
    if (open_tty_) write_stdout(fmt::format("\x1b[{}{}m", bold(kind) ? "1;" : "", sgr(kind)));
  }
  write_stdout(visible_text(whole));
  return true;
}

void Out::end_pieces() {
  if (!open_) return;
  open_ = false;
  std::string rest = std::exchange(held_, {});
  if (channel_) {
    if (!rest.empty()) channel_->try_send(OutLine{open_kind_, std::move(rest), true});
    return;
  }
  write_stdout(visible_text(rest) + (open_tty_ ? "\x1b[0m\n" : "\n"));
}

void BackgroundOut::attach_stdout() {
  std::lock_guard g(mu_);
  attached_ = true;
  channel_.reset();
}

void BackgroundOut::attach(std::shared_ptr<OutChannel> channel) {
  std::lock_guard g(mu_);
  attached_ = channel != nullptr;
  channel_ = std::move(channel);
}

std::optional<Out> BackgroundOut::make() const {
  std::lock_guard g(mu_);
  if (!attached_) return std::nullopt;
  return channel_ ? Out(channel_) : Out();
}

std::string ansi_prompt(state::Ctx& ctx) {
  std::string short_id = "------";
  std::string title = "Untitled";
  {
    auto store = ctx.sessions.lock();
    for (const auto& s : store->sessions) {
      if (s.id != store->active) continue;
      short_id = std::string(util::cut_chars(s.id, 6));
      if (!util::trim(s.title).empty()) title = s.title;
      break;
    }
  }
  std::string model = "none";
  if (auto p = ctx.ai_config.get().active_provider()) model = p->model;
  return fmt::format("\x1b[1;36m[{}]\x1b[0;90m {} · {}\x1b[0m \x1b[1;32mqav>\x1b[0m ",
                     visible_text(util::cut_chars(title, 16)), visible_text(model), visible_text(short_id));
}

}  // namespace tui
