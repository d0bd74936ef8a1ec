#include "tui/app.hpp"

#include <limits>

#include "terminal/commands.hpp"
#include "util/utf8.hpp"

namespace tui::full {

namespace {

constexpr size_t kPage = 15;

bool is_boundary(const std::string& s, size_t i) {
  return i == 0 || i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xc0) != 0x80;
}

size_t prev_boundary(const std::string& s, size_t i) {
  if (i == 0) return 0;
  do --i;
  while (i > 0 && !is_boundary(s, i));
  return i;
}

size_t next_boundary(const std::string& s, size_t i) {
  if (i >= s.size()) return s.size();
  do ++i;
  while (i < s.size() && !is_boundary(s, i));
  return i;
}

char32_t char_at(const std::string& s, size_t i) {
  size_t j = i;
  return util::next_char(s, j);
}

void recall(App& app, size_t i) {
  app.history_pos = i;
  app.input = app.history[i];
  app.cursor = app.input.size();
}

KeyOutcome redraw() { return {KeyAction::Redraw, {}}; }
KeyOutcome none() { return {KeyAction::None, {}}; }

KeyOutcome submit(App& app) {
  if (app.busy) return redraw();
  if (app.too_long) {
    app.too_long = false;  // the rest of the refused line ends here
    return redraw();
  }
  std::string line(util::trim(app.input));
  app.input.clear();
  app.cursor = 0;
  app.history_pos.reset();
  app.scroll = 0;
  if (line.empty()) return redraw();
  app.history.push_back(line);
  app.push(MsgKind::Separator, "\u2500\u2500\u2500");
  app.push(MsgKind::User, "你: " + line);
  app.busy = true;
  return {KeyAction::Submit, std::move(line)};
}

KeyOutcome apply(App& app, const KeyEvent& k) {
  switch (k.code) {
    case KeyCode::Enter: return submit(app);
    case KeyCode::Backspace:
      if (app.cursor > 0) {
        size_t b = prev_boundary(app.input, app.cursor);
        app.input.erase(b, app.cursor - b);
        app.cursor = b;
      }
      return redraw();
    case KeyCode::Delete:
      if (app.cursor < app.input.size()) app.input.erase(app.cursor, next_boundary(app.input, app.cursor) - app.cursor);
      return redraw();
    case KeyCode::Left: app.cursor = prev_boundary(app.input, app.cursor); return redraw();
    case KeyCode::Right: app.cursor = next_boundary(app.input, app.cursor); return redraw();
    case KeyCode::Home: app.cursor = 0; return redraw();
    case KeyCode::End: app.cursor = app.input.size(); return redraw();
    case KeyCode::Up:
      if (app.history.empty() || app.history_pos == size_t{0}) return none();
      recall(app, app.history_pos ? *app.history_pos - 1 : app.history.size() - 1);
      return redraw();
    case KeyCode::Down:
      if (!app.history_pos) return redraw();
      if (*app.history_pos + 1 >= app.history.size()) {
        app.history_pos.reset();
        app.input.clear();
        app.cursor = 0;
      } else {
        recall(app, *app.history_pos + 1);
      }
      return redraw();
    case KeyCode::PageUp:
      app.scroll = app.scroll > std::numeric_limits<size_t>::max() - kPage ? std::numeric_limits<size_t>::max()
                                                                          : app.scroll + kPage;
      return redraw();
    case KeyCode::PageDown: app.scroll = app.scroll > kPage ? app.scroll - kPage : 0; return redraw();
    case KeyCode::Tab: app.tab_complete(); return redraw();
    case KeyCode::F:
      switch (k.fn) {
        case 1:
        case 5: app.panel = SidePanel::Hidden; break;
        case 2:
        case 3:
        case 4: {
          auto p = static_cast<SidePanel>(k.fn - 1);
          app.panel = app.panel == p ? SidePanel::Hidden : p;
          break;
        }
        default: break;
      }
      return redraw();
    case KeyCode::Esc:
      if (app.busy) return {KeyAction::Interrupt, {}};
      app.panel = SidePanel::Hidden;
      return redraw();
    case KeyCode::Char: break;
    default: return redraw();  // BackTab, Insert, Null, others
  }
  if (k.mods & kCtrl) {
    switch (k.ch) {
      case 'c': return {KeyAction::Quit, {}};
      case 'd': return app.input.empty() ? KeyOutcome{KeyAction::Quit, {}} : none();
      case 'a': app.cursor = 0; return redraw();
      case 'e': app.cursor = app.input.size(); return redraw();
      case 'u':
        app.input.erase(0, app.cursor);
        app.cursor = 0;
        return redraw();
      case 'w': {
        size_t stop = app.cursor;
        while (stop > 0) {
          size_t b = prev_boundary(app.input, stop);
          if (util::is_white_space(char_at(app.input, b))) break;
          stop = b;
        }
        app.input.erase(stop, app.cursor - stop);
        app.cursor = stop;
        return redraw();
      }
      default: return none();
    }
  }
  if (k.mods & kAlt) return none();
  std::string s;
  util::append_utf8(s, k.ch);
  if (app.too_long) return none();
  if (app.input.size() + s.size() > kMaxLineBytes) {
    // A line this long is refused whole, as line mode does, rather than sent cut.
    app.input.clear();
    app.cursor = 0;
    app.history_pos.reset();
    app.too_long = true;
    app.push(MsgKind::Error, "错误：" + std::string(kLineTooLong));
    return redraw();
  }
  app.input.insert(app.cursor, s);
  app.cursor += s.size();
  app.history_pos.reset();
  return redraw();
}

}  // namespace

App::App() { messages.emplace_back(MsgKind::Info, std::string(kHelpText)); }

void App::push(MsgKind kind, std::string text) {
  messages.emplace_back(kind, std::move(text));
  if (messages.size() > kMaxMessages) messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(messages.size() - kMaxMessages));
}

void App::append(MsgKind kind, std::string_view text) {
  if (!messages.empty() && messages.back().first == kind) {
    messages.back().second += text;
    return;
  }
  push(kind, std::string(text));
}

void App::tab_complete() {
  if (input.empty() || input[0] != '/') return;
  size_t sp = input.rfind(' ');
  size_t start = sp == std::string::npos ? 0 : sp + 1;
  std::string_view word = std::string_view(input).substr(start);
  if (word.empty()) return;
  std::vector<std::string_view> cands;
  for (const auto& c : kSlashCommands)
    if (c.name.starts_with(word)) cands.push_back(c.name);
  if (cands.empty()) return;
  if (cands.size() == 1) {
    input = input.substr(0, start) + std::string(cands[0]);
    cursor = input.size();
    return;
  }
  size_t common = cands[0].size();
  for (auto c : cands) {
    size_t i = 0;
    while (i < common && i < c.size() && c[i] == cands[0][i]) ++i;
    common = i;
  }
  if (common > word.size()) {
    input = input.substr(0, start) + std::string(cands[0].substr(0, common));
    cursor = input.size();
    return;
  }
  std::string list = "可用命令: ";
  for (auto c : cands) {
    list += c;
    list += ' ';
  }
  push(MsgKind::Info, std::string(util::trim_end(list)));
}

KeyOutcome apply_key(App& app, const KeyEvent& key) {
  if (key.kind == KeyKind::Release) return none();
  KeyOutcome out = apply(app, key);
  if (app.cursor > app.input.size()) app.cursor = app.input.size();
  return out;
}

}  // namespace tui::full
