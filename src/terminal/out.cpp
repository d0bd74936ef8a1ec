#include "terminal/out.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "ai/records.hpp"
#include "ai/settings_store.hpp"
#include "session/session.hpp"
#include "state/ctx.hpp"
#include "util/utf8.hpp"

namespace tui {

namespace {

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

}  // namespace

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
  return tty ? colour(kind, text) + "\n" : std::string(text) + "\n";
}

void Out::line_with_kind(MsgKind kind, std::string text) {
  if (channel_) {
    channel_->try_send({kind, std::move(text)});
    return;
  }
  write_stdout(format_line(kind, text, stdout_is_tty()));
}

bool Out::piece(MsgKind kind, std::string_view text) {
  if (channel_) return false;
  if (text.empty()) return true;
  write_stdout(stdout_is_tty() ? colour(kind, text) : std::string(text));
  return true;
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
  return fmt::format("\x1b[1;36m[{}]\x1b[0;90m {} · {}\x1b[0m \x1b[1;32mqav>\x1b[0m ", util::cut_chars(title, 16), model,
                     short_id);
}

}  // namespace tui
