// The full-screen interface without a terminal: key decoding, widths and wrapping, the cell
// renderer, the App with its key map and completion, frame layout and stream events.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "terminal/commands.hpp"
#include "tui/app.hpp"
#include "tui/full.hpp"
#include "tui/keys.hpp"
#include "tui/render.hpp"
#include "tui/screen.hpp"
#include "tui/text.hpp"

using namespace tui::full;
using tui::MsgKind;

namespace {

KeyEvent K(KeyCode c, uint8_t mods = 0) { return KeyEvent{c, 0, 0, mods, KeyKind::Press}; }
KeyEvent C(char32_t ch, uint8_t mods = 0) { return KeyEvent{KeyCode::Char, ch, 0, mods, KeyKind::Press}; }
KeyEvent Fn(uint8_t n, uint8_t mods = 0) { return KeyEvent{KeyCode::F, 0, n, mods, KeyKind::Press}; }

std::string row_text(const Buffer& b, int y) {
  std::string s;
  for (int x = 0; x < b.width(); ++x) s += b.at(x, y).sym;
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

TEST(TuiKeys, DecodesTerminalInput) {
  struct Case {
    std::string bytes;
    std::vector<KeyEvent> keys;
  };
  const std::vector<Case> cases = {
      {"a", {C('a')}},
      {"A", {C('A', kShift)}},
      {"\xe4\xbd\xa0", {C(U'你')}},
      {"\r", {K(KeyCode::Enter)}},
      {"\n", {K(KeyCode::Enter)}},
      {"\t", {K(KeyCode::Tab)}},
      {"\x7f", {K(KeyCode::Backspace)}},
      {"\x08", {K(KeyCode::Backspace)}},
      {"\x01", {C('a', kCtrl)}},
      {"\x03", {C('c', kCtrl)}},
      {"\x17", {C('w', kCtrl)}},
      {std::string(1, '\0'), {K(KeyCode::Null)}},
      {"\x1b[A", {K(KeyCode::Up)}},
      {"\x1b[B", {K(KeyCode::Down)}},
      {"\x1b[C", {K(KeyCode::Right)}},
      {"\x1b[D", {K(KeyCode::Left)}},
      {"\x1b[1;5D", {K(KeyCode::Left, kCtrl)}},
      {"\x1bOA", {K(KeyCode::Up)}},
      {"\x1b[H", {K(KeyCode::Home)}},
      {"\x1b[F", {K(KeyCode::End)}},
      {"\x1b[1~", {K(KeyCode::Home)}},
      {"\x1b[4~", {K(KeyCode::End)}},
      {"\x1b[3~", {K(KeyCode::Delete)}},
      {"\x1b[2~", {K(KeyCode::Insert)}},
      {"\x1b[5~", {K(KeyCode::PageUp)}},
      {"\x1b[6~", {K(KeyCode::PageDown)}},
      {"\x1b[Z", {K(KeyCode::BackTab, kShift)}},
      {"\x1bOP", {Fn(1)}},
      {"\x1bOQ", {Fn(2)}},
      {"\x1b[13~", {Fn(3)}},
      {"\x1b[14~", {Fn(4)}},
      {"\x1b[15~", {Fn(5)}},
      {"\x1b[24~", {Fn(12)}},
      {"\x1b[1;2P", {Fn(1, kShift)}},
      {"\x1bx", {C('x', kAlt)}},
      // Mouse reports (SGR and X10), focus changes and paste markers are dropped.
      {"\x1b[<0;10;5M", {}},
      {"\x1b[<0;10;5m", {}},
      {"\x1b[M !!", {}},
      {"\x1b[I", {}},
      {"\x1b[200~hi\x1b[201~", {C('h'), C('i')}},
      {"ab\x1b[Ac", {C('a'), C('b'), K(KeyCode::Up), C('c')}},
  };
  for (const auto& c : cases) {
    KeyDecoder d;
    auto got = d.feed(c.bytes);
    EXPECT_EQ(got, c.keys) << testing::PrintToString(c.bytes);
    EXPECT_FALSE(d.pending()) << testing::PrintToString(c.bytes);
  }
}

TEST(TuiKeys, WaitsForSplitSequencesAndTakesALoneEscapeOnFlush) {
  KeyDecoder d;
  EXPECT_TRUE(d.feed("\x1b").empty());
  EXPECT_TRUE(d.pending());
  EXPECT_TRUE(d.feed("[1;").empty());
  EXPECT_EQ(d.feed("5C"), std::vector<KeyEvent>{K(KeyCode::Right, kCtrl)});

  EXPECT_TRUE(d.feed("\xe4\xbd").empty());  // half a character
  EXPECT_EQ(d.feed("\xa0"), std::vector<KeyEvent>{C(U'你')});

  EXPECT_TRUE(d.feed("\x1b").empty());
  EXPECT_EQ(d.flush(), std::vector<KeyEvent>{K(KeyCode::Esc)});
  EXPECT_FALSE(d.pending());
  EXPECT_EQ(d.feed("\x1b\x1b"), std::vector<KeyEvent>{K(KeyCode::Esc)});
  EXPECT_EQ(d.flush(), std::vector<KeyEvent>{K(KeyCode::Esc)});
}

TEST(TuiText, WidthsOfCjkCombiningAndEmoji) {
  struct Case {
    std::string text;
    size_t width;
  };
  const std::vector<Case> cases = {
      {"abc", 3}, {"你好", 4}, {"ｱ", 1}, {"Ａ", 2}, {"e\u0301", 1}, {"e\u0301\u0302x", 2},
      {"💬", 2}, {"한국", 4}, {"\u200b", 0}, {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(text_width(c.text), c.width) << c.text;
  // A base letter and its marks make one cluster.
  auto cl = clusters("ae\u0301z");
  ASSERT_EQ(cl.size(), 3u);
  EXPECT_EQ(cl[1].text, "e\u0301");
  EXPECT_EQ(cl[1].width, 1);
}

TEST(TuiText, WrapsByDisplayWidth) {
  struct Case {
    std::string line;
    size_t width;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {"hello world foo", 11, {"hello world", "foo"}},
      {"hello world", 5, {"hello", "world"}},
      {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"    indented text", 12, {"    indented", "text"}},
      {"", 10, {""}},
      // Chinese breaks between any two characters, and a wide character never straddles rows.
      {"你好世界和平", 5, {"你好", "世界", "和平"}},
      {"你好世界和平", 6, {"你好世", "界和平"}},
      {"ab你好", 5, {"ab你", "好"}},
      // No row starts with closing punctuation.
      {"你好，世界", 4, {"你", "好，", "世界"}},
      // Marks stay on their base letter.
      {"e\u0301e\u0301e\u0301", 2, {"e\u0301e\u0301", "e\u0301"}},
      {"café au lait", 7, {"café au", "lait"}},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap(c.line, c.width), c.rows) << c.line << " @" << c.width;
  EXPECT_TRUE(wrap("x", 0).empty());
}

TEST(TuiText, PrintableDropsControlsAndRepairsUtf8) {
  EXPECT_EQ(printable("a\x1b[2Jb\tc", false), "a[2Jb    c");
  EXPECT_EQ(printable("x\ny\r", true), "x\ny");
  EXPECT_EQ(printable("x\ny", false), "xy");
  EXPECT_EQ(printable("bad\xff", false), "bad\uFFFD");
}

TEST(TuiScreen, DiffWritesOnlyChangedCells) {
  Buffer a(80, 24), b(80, 24);
  for (int y = 0; y < 24; ++y) {
    a.put(0, y, std::string(80, 'x'), {kWhite, kDefault, false}, 80);
    b.put(0, y, std::string(80, 'x'), {kWhite, kDefault, false}, 80);
  }
  EXPECT_EQ(diff(a, b), "");
  b.put(40, 12, "y", {kWhite, kDefault, false}, 1);
  std::string d = diff(a, b);
  EXPECT_EQ(d, "\x1b[13;41H\x1b[0;97my\x1b[0m");
  // A run of changed cells needs one cursor move.
  b.put(10, 3, "abc", {kWhite, kDefault, false}, 3);
  d = diff(a, b);
  EXPECT_NE(d.find("\x1b[4;11H\x1b[0;97mabc"), std::string::npos) << d;
}

TEST(TuiScreen, WideCellsAndOverwrites) {
  Buffer a(10, 1);
  EXPECT_EQ(a.put(0, 0, "你好世界和平", {}, 10), 10);
  EXPECT_EQ(a.put(0, 0, "你好世界和平", {}, 9), 8);  // the fifth would not fit whole
  Buffer b = a;
  b.put(1, 0, "x", {}, 1);  // lands on the right half of 你: the left half becomes a blank
  EXPECT_EQ(row_text(b, 0), " x好世界和");
  std::string d = diff(a, b);
  EXPECT_EQ(d, "\x1b[1;1H x");
  // Putting a wide character over two narrow ones.
  Buffer c(4, 1);
  c.put(0, 0, "abcd", {}, 4);
  Buffer e = c;
  e.put(1, 0, "你", {}, 2);
  EXPECT_EQ(row_text(e, 0), "a你d");
  EXPECT_EQ(diff(c, e), "\x1b[1;2H你");
}

TEST(TuiApp, PushKeepsTheNewest8000) {
  App app;
  ASSERT_EQ(app.messages.size(), 1u);
  EXPECT_EQ(app.messages[0].second, tui::kHelpText);
  EXPECT_EQ(tui::kHelpText.size(), 739u);
  for (int i = 0; i < 8000; ++i) app.push(MsgKind::Info, std::to_string(i));
  ASSERT_EQ(app.messages.size(), 8000u);
  EXPECT_EQ(app.messages.front().second, "0");
  EXPECT_EQ(app.messages.back().second, "7999");
  app.append(MsgKind::Ai, "a");
  app.append(MsgKind::Ai, "b");
  EXPECT_EQ(app.messages.back(), std::make_pair(MsgKind::Ai, std::string("ab")));
  EXPECT_EQ(app.messages.front().second, "1");
}

TEST(TuiApp, TabCompletion) {
  struct Case {
    std::string input;
    std::string after;
    std::string listed;  // the Info line pushed, empty when none
  };
  const std::vector<Case> cases = {
      {"/t", "/to", ""},
      {"/to", "/to", "可用命令: /todo /tools"},
      {"/m", "/mem", ""},
      {"/mem", "/mem", "可用命令: /mem /mems"},
      {"/c", "/c", "可用命令: /clear /cd"},
      {"/q", "/quit", ""},
      {"/", "/", "可用命令: /help /sessions /new /use /rename /delete /clear /goals /todo /approval /interrupt "
                 "/tools /runtimes /mem /mems /pwd /cd /install-cli /quit"},
      {"hello", "hello", ""},
      {"/use ", "/use ", ""},
      {"/use ab", "/use ab", ""},
      {"/rename /he", "/rename /help", ""},
      {"/H", "/H", ""},
  };
  for (const auto& c : cases) {
    App app;
    app.input = c.input;
    app.cursor = 0;
    app.history_pos = 0;
    app.tab_complete();
    EXPECT_EQ(app.input, c.after) << c.input;
    if (c.after != c.input) {
      EXPECT_EQ(app.cursor, c.after.size()) << c.input;
    }
    EXPECT_EQ(app.history_pos, size_t{0}) << c.input;
    if (c.listed.empty()) {
      EXPECT_EQ(app.messages.size(), 1u) << c.input;
    } else {
      ASSERT_EQ(app.messages.size(), 2u) << c.input;
      EXPECT_EQ(app.messages.back(), std::make_pair(MsgKind::Info, c.listed)) << c.input;
    }
  }
}

TEST(TuiApp, KeyMapEditing) {
  // Each case types its keys into a fresh App and checks the input, the cursor (bytes) and the
  // last outcome.
  struct Case {
    std::string name;
    std::string input;
    size_t cursor;
    std::vector<KeyEvent> keys;
    std::string want_input;
    size_t want_cursor;
    KeyAction last;
  };
  const std::vector<Case> cases = {
      {"insert", "", 0, {C('h'), C('i')}, "hi", 2, KeyAction::Redraw},
      {"insert before multibyte", "你", 0, {C('a')}, "a你", 1, KeyAction::Redraw},
      {"backspace multibyte", "a你", 4, {K(KeyCode::Backspace)}, "a", 1, KeyAction::Redraw},
      {"backspace at 0", "ab", 0, {K(KeyCode::Backspace)}, "ab", 0, KeyAction::Redraw},
      {"delete", "a你b", 1, {K(KeyCode::Delete)}, "ab", 1, KeyAction::Redraw},
      {"delete at end", "ab", 2, {K(KeyCode::Delete)}, "ab", 2, KeyAction::Redraw},
      {"left right", "你好", 6, {K(KeyCode::Left), K(KeyCode::Left), K(KeyCode::Right)}, "你好", 3, KeyAction::Redraw},
      {"ctrl left acts as left", "ab", 2, {K(KeyCode::Left, kCtrl)}, "ab", 1, KeyAction::Redraw},
      {"home end", "abc", 1, {K(KeyCode::Home)}, "abc", 0, KeyAction::Redraw},
      {"ctrl-a ctrl-e", "abc", 1, {C('a', kCtrl), C('e', kCtrl)}, "abc", 3, KeyAction::Redraw},
      {"ctrl-u", "foo bar", 4, {C('u', kCtrl)}, "bar", 0, KeyAction::Redraw},
      {"ctrl-w word", "foo bar", 7, {C('w', kCtrl)}, "foo ", 4, KeyAction::Redraw},
      {"ctrl-w after blank", "foo bar ", 8, {C('w', kCtrl)}, "foo bar ", 8, KeyAction::Redraw},
      {"ctrl-w ideographic space", "你好\u3000世界", 15, {C('w', kCtrl)}, "你好\u3000", 9, KeyAction::Redraw},
      {"ctrl-d with text", "x", 1, {C('d', kCtrl)}, "x", 1, KeyAction::None},
      {"ctrl-d empty quits", "", 0, {C('d', kCtrl)}, "", 0, KeyAction::Quit},
      {"ctrl-c quits", "x", 1, {C('c', kCtrl)}, "x", 1, KeyAction::Quit},
      {"alt-x ignored", "", 0, {C('x', kAlt)}, "", 0, KeyAction::None},
      {"ctrl-h is backspace", "ab", 2, {K(KeyCode::Backspace)}, "a", 1, KeyAction::Redraw},
      {"release ignored", "", 0, {KeyEvent{KeyCode::Char, 'x', 0, 0, KeyKind::Release}}, "", 0, KeyAction::None},
      {"repeat types", "", 0, {KeyEvent{KeyCode::Char, 'x', 0, 0, KeyKind::Repeat}}, "x", 1, KeyAction::Redraw},
      {"blank enter clears", "   ", 3, {K(KeyCode::Enter)}, "", 0, KeyAction::Redraw},
      {"insert and backtab", "", 0, {K(KeyCode::Insert), K(KeyCode::BackTab)}, "", 0, KeyAction::Redraw},
  };
  for (const auto& c : cases) {
    App app;
    app.input = c.input;
    app.cursor = c.cursor;
    KeyOutcome out;
    for (const auto& k : c.keys) out = apply_key(app, k);
    EXPECT_EQ(app.input, c.want_input) << c.name;
    EXPECT_EQ(app.cursor, c.want_cursor) << c.name;
    EXPECT_EQ(out.action, c.last) << c.name;
    EXPECT_TRUE(app.history.empty()) << c.name;
  }
}

TEST(TuiApp, SubmitHistoryScrollPanelsAndEsc) {
  App app;
  app.scroll = 7;
  for (char ch : std::string("  hi  ")) apply_key(app, C(static_cast<char32_t>(ch)));
  KeyOutcome out = apply_key(app, K(KeyCode::Enter));
  EXPECT_EQ(out.action, KeyAction::Submit);
  EXPECT_EQ(out.line, "hi");
  EXPECT_TRUE(app.busy);
  EXPECT_EQ(app.scroll, 0u);
  EXPECT_EQ(app.input, "");
  EXPECT_EQ(app.history, std::vector<std::string>{"hi"});
  ASSERT_EQ(app.messages.size(), 3u);
  EXPECT_EQ(app.messages[1], std::make_pair(MsgKind::Separator, std::string("───")));
  EXPECT_EQ(app.messages[2], std::make_pair(MsgKind::User, std::string("你: hi")));

  // Busy: Enter keeps the text and starts nothing; Esc asks for an interrupt.
  apply_key(app, C('x'));
  EXPECT_EQ(apply_key(app, K(KeyCode::Enter)).action, KeyAction::Redraw);
  EXPECT_EQ(app.input, "x");
  EXPECT_EQ(apply_key(app, K(KeyCode::Esc)).action, KeyAction::Interrupt);
  app.busy = false;
  apply_key(app, C('u', kCtrl));
  for (std::string line : {"one", "two"}) {
    app.input = line;
    app.cursor = line.size();
    ASSERT_EQ(apply_key(app, K(KeyCode::Enter)).action, KeyAction::Submit);
    app.busy = false;
  }
  // History: Up walks back and stops at the oldest; Down past the newest empties.
  App empty;
  EXPECT_EQ(apply_key(empty, K(KeyCode::Up)).action, KeyAction::None);
  apply_key(app, K(KeyCode::Up));
  EXPECT_EQ(app.input, "two");
  apply_key(app, K(KeyCode::Backspace));  // editing keeps browsing
  EXPECT_EQ(app.history_pos, size_t{2});
  apply_key(app, K(KeyCode::Up));
  EXPECT_EQ(app.input, "one");
  apply_key(app, K(KeyCode::Up));
  EXPECT_EQ(app.input, "hi");
  EXPECT_EQ(app.cursor, 2u);
  EXPECT_EQ(apply_key(app, K(KeyCode::Up)).action, KeyAction::None);
  apply_key(app, K(KeyCode::Down));
  EXPECT_EQ(app.input, "one");
  apply_key(app, C('!'));  // typing ends browsing: Up starts from the newest again
  EXPECT_FALSE(app.history_pos);
  apply_key(app, K(KeyCode::Up));
  EXPECT_EQ(app.input, "two");
  apply_key(app, K(KeyCode::Down));
  EXPECT_EQ(app.input, "");
  EXPECT_FALSE(app.history_pos);

  // Scrolling never wraps either way.
  apply_key(app, K(KeyCode::PageDown));
  EXPECT_EQ(app.scroll, 0u);
  apply_key(app, K(KeyCode::PageUp));
  EXPECT_EQ(app.scroll, 15u);
  app.scroll = SIZE_MAX - 3;
  apply_key(app, K(KeyCode::PageUp));
  EXPECT_EQ(app.scroll, SIZE_MAX);

  // Panels: F2 toggles, F3 switches, F1/F5/Esc hide.
  struct Step {
    KeyEvent key;
    SidePanel panel;
  };
  for (auto [key, panel] : std::vector<Step>{{Fn(2), SidePanel::Sessions}, {Fn(2), SidePanel::Hidden},
                                             {Fn(2), SidePanel::Sessions}, {Fn(3), SidePanel::Tools},
                                             {Fn(4), SidePanel::Goals}, {Fn(1), SidePanel::Hidden},
                                             {Fn(4), SidePanel::Goals}, {Fn(5), SidePanel::Hidden},
                                             {Fn(3), SidePanel::Tools}, {K(KeyCode::Esc), SidePanel::Hidden},
                                             {Fn(6), SidePanel::Hidden}}) {
    apply_key(app, key);
    EXPECT_EQ(app.panel, panel);
  }
}

namespace {

StatusInfo sample_status(bool busy = false) {
  return StatusInfo{"notes", "1a2b3c4d", "tui-自动", "proj", "gpt-x", 3, busy};
}

}  // namespace

TEST(TuiApp, ALineOverTheLimitIsRefusedWhole) {
  App app;
  app.input = std::string(tui::kMaxLineBytes - 1, 'a');
  app.cursor = app.input.size();
  EXPECT_EQ(apply_key(app, C('b')).action, KeyAction::Redraw);
  EXPECT_EQ(app.input.size(), tui::kMaxLineBytes);
  const size_t before = app.messages.size();
  apply_key(app, C('c'));  // one byte too many: the whole line goes
  EXPECT_EQ(app.input, "");
  EXPECT_TRUE(app.too_long);
  ASSERT_EQ(app.messages.size(), before + 1);
  EXPECT_EQ(app.messages.back(), std::make_pair(MsgKind::Error, "错误：" + std::string(tui::kLineTooLong)));
  // The rest of the paste is dropped up to its end; nothing is sent.
  EXPECT_EQ(apply_key(app, C('d')).action, KeyAction::None);
  EXPECT_EQ(app.input, "");
  EXPECT_EQ(apply_key(app, K(KeyCode::Enter)).action, KeyAction::Redraw);
  EXPECT_FALSE(app.busy);
  EXPECT_FALSE(app.too_long);
  apply_key(app, C('e'));
  EXPECT_EQ(app.input, "e");
}

TEST(TuiRender, FolderOfTheWorkspaceRoot) {
  const std::pair<const char*, const char*> cases[] = {
      {"/home/me/work", "work"}, {"/home/me/work/", "work"}, {"/home/me/work//", "work"}, {"/", ""}, {"//", ""}};
  for (auto [root, name] : cases) EXPECT_EQ(tui::full::folder_name(root), name) << root;
}

TEST(TuiRender, FrameLayoutAt80x24) {
  App app;
  app.messages.clear();
  app.push(MsgKind::Info, "hello");
  app.push(MsgKind::Separator, "───");
  app.push(MsgKind::User, "你: hi");
  app.push(MsgKind::Error, "错误：boom");
  app.input = "你好";
  app.cursor = app.input.size();
  Buffer buf(80, 24);
  compose(buf, sample_status(), {}, app, "12:34");
  EXPECT_TRUE(row_text(buf, 0).starts_with(" QAV · notes · 1a2b3c4d · 💬3 · 🤖gpt-x · 🛡tui-自动 · 📁proj ")) << row_text(buf, 0);
  EXPECT_EQ(buf.at(1, 0).style, (Style{kBlack, kCyan, true}));
  // The right part: right-aligned state text, black on green.
  EXPECT_EQ(buf.at(79, 0).sym, " ");
  EXPECT_EQ(buf.at(79, 0).style, (Style{kBlack, kGreen, true}));
  EXPECT_EQ(buf.at(75, 0).sym, "就");
  EXPECT_EQ(buf.at(73, 0).sym, "○");
  // Messages from the top when they fit, in their kinds' colours.
  EXPECT_EQ(row_text(buf, 1), "12:34 hello");
  EXPECT_EQ(row_text(buf, 2), "────── 回合 ───");
  EXPECT_EQ(row_text(buf, 3), "12:34 你 你: hi");
  EXPECT_EQ(row_text(buf, 4), "12:34 ERR 错误：boom");
  EXPECT_EQ(buf.at(0, 1).style.fg, kWhite);
  EXPECT_EQ(buf.at(0, 2).style.fg, kDarkGrey);
  EXPECT_EQ(buf.at(0, 3).style.fg, kCyan);
  EXPECT_EQ(buf.at(0, 4).style, (Style{kRed, kDefault, true}));
  // Styles cover the text only.
  EXPECT_EQ(buf.at(40, 1).style, Style{});
  // The input box: rounded, cyan, with the idle title; the cursor cell after two wide characters.
  EXPECT_EQ(row_text(buf, 21).substr(0, 3), "╭");
  EXPECT_NE(row_text(buf, 21).find(" 输入（Enter发送 · Tab补全 · ↑↓历史"), std::string::npos);
  EXPECT_EQ(buf.at(79, 21).sym, "╮");
  EXPECT_EQ(buf.at(0, 21).style.fg, kCyan);
  EXPECT_EQ(buf.at(3, 21).style.fg, kDarkGrey);
  EXPECT_EQ(row_text(buf, 22), "│你好" + std::string(74, ' ') + "│");
  EXPECT_EQ(buf.at(5, 22).style, (Style{kBlack, kCyan, false}));
  EXPECT_EQ(row_text(buf, 23), "╰" + [] { std::string s; for (int i = 0; i < 78; ++i) s += "─"; return s; }() + "╯");
}

TEST(TuiRender, BusyInputBoxAndCursorCases) {
  struct Case {
    std::string input;
    size_t cursor;
    int width;
    bool busy;
    int cursor_x;  // -1: no cursor cell
  };
  const std::vector<Case> cases = {
      {std::string(80, 'a'), 80, 60, false, -1},
      {std::string(80, 'a'), 10, 60, false, 11},
      {"", 0, 60, false, 1},
      {"你好", 6, 60, false, 5},
      {"你好", 3, 60, false, 3},
      {"abc", 3, 60, true, -1},
  };
  for (const auto& c : cases) {
    App app;
    app.input = c.input;
    app.cursor = c.cursor;
    app.busy = c.busy;
    Buffer buf(c.width, 3);
    draw_input_box(buf, {0, 0, c.width, 3}, app);
    int found = -1;
    for (int x = 0; x < c.width; ++x)
      if (buf.at(x, 1).style == Style{kBlack, kCyan, false}) {
        found = x;
        break;
      }
    EXPECT_EQ(found, c.cursor_x) << c.input << " @" << c.cursor;
    if (c.input.size() == 80) {
      EXPECT_EQ(row_text(buf, 1), "│" + std::string(58, 'a') + "│");
    }
    if (c.busy) {
      EXPECT_EQ(buf.at(0, 0).style.fg, kYellow);
      EXPECT_NE(row_text(buf, 0).find(" 输入（思考中，请稍候… Esc中断 · Ctrl+C退出） "), std::string::npos);
    }
  }
  Buffer bar(80, 1);
  App with_panel;
  with_panel.panel = SidePanel::Goals;
  draw_status_bar(bar, {0, 0, 80, 1}, sample_status(true), with_panel);
  EXPECT_EQ(bar.at(79, 0).style, (Style{kBlack, kYellow, true}));
  EXPECT_TRUE(row_text(bar, 0).ends_with(" ● 思考中 · F4开")) << row_text(bar, 0);
  StatusInfo untitled{"", "1a2b3c4d", "ask", "-", "未配置", 0, false};
  Buffer bar2(120, 1);
  draw_status_bar(bar2, {0, 0, 120, 1}, untitled, App{});
  EXPECT_TRUE(row_text(bar2, 0).starts_with(" QAV ·  · 1a2b3c4d · 💬0 · 🤖未配置 · 🛡ask · 📁- ")) << row_text(bar2, 0);
}

TEST(TuiRender, ScrollingWrapsAndPanel) {
  App app;
  app.messages.clear();
  for (int i = 1; i <= 30; ++i) app.push(MsgKind::Info, "m" + std::to_string(i));
  Buffer buf(40, 10);
  draw_message_area(buf, {0, 0, 40, 10}, app, "00:00");
  EXPECT_EQ(row_text(buf, 0), "00:00 m21");
  EXPECT_EQ(row_text(buf, 9), "00:00 m30");
  app.scroll = 15;
  buf = Buffer(40, 10);
  draw_message_area(buf, {0, 0, 40, 10}, app, "00:00");
  EXPECT_EQ(row_text(buf, 0), "00:00 m6");
  app.scroll = 1000;  // beyond the top: the first row stays at the top
  buf = Buffer(40, 10);
  draw_message_area(buf, {0, 0, 40, 10}, app, "00:00");
  EXPECT_EQ(row_text(buf, 0), "00:00 m1");
  EXPECT_EQ(row_text(buf, 9), "00:00 m10");

  // A Chinese answer wraps at the area's width; a line break starts a bare row.
  App cjk;
  cjk.messages = {{MsgKind::Ai, "一二三四五六七八九十"}, {MsgKind::Tool, "  ▶ shell → OK\n    {}"}};
  buf = Buffer(20, 6);
  draw_message_area(buf, {0, 0, 20, 6}, cjk, "09:05");
  EXPECT_EQ(row_text(buf, 0), "09:05 AI 一二三四五");
  EXPECT_EQ(row_text(buf, 1), "六七八九十");
  EXPECT_EQ(row_text(buf, 2), "09:05 tool   ▶ shell");
  EXPECT_EQ(row_text(buf, 3), "→ OK");
  EXPECT_EQ(row_text(buf, 4), "    {}");
  EXPECT_EQ(buf.at(0, 1).style.fg, kGreen);

  // Side panel: right border, bold title, entries cut at 29 columns, one row per line.
  App p;
  p.messages = {{MsgKind::Info, "hi"}};
  p.panel = SidePanel::Sessions;
  PanelContent content{"会话 (F2 切换)", {"● 1a2b3c4d [2] " + std::string(40, 'x'), "  5e6f [0] a\nb"}};
  buf = Buffer(80, 12);
  compose(buf, sample_status(), content, p, "00:00");
  EXPECT_EQ(row_text(buf, 1).substr(0, std::string("会话 (F2 切换)").size()), "会话 (F2 切换)");
  EXPECT_EQ(buf.at(0, 1).style, (Style{kCyan, kDefault, true}));
  EXPECT_EQ(buf.at(29, 1).sym, "│");
  EXPECT_EQ(buf.at(29, 5).style.fg, kCyan);
  std::string entry = "● 1a2b3c4d [2] " + std::string(14, 'x') + "│";
  EXPECT_EQ(row_text(buf, 2).substr(0, entry.size()), entry);
  EXPECT_EQ(row_text(buf, 3).substr(0, 12), "  5e6f [0] a");
  EXPECT_EQ(row_text(buf, 4).substr(0, 1), "b");
  // The message area starts right of the panel.
  EXPECT_EQ(buf.at(30, 1).sym, "0");
  EXPECT_EQ(buf.at(36, 1).sym, "h");
}

TEST(TuiFull, StreamEventsBecomeLines) {
  std::vector<Line> lines;
  auto show = [&](Line l) { lines.push_back(std::move(l)); };
  using nlohmann::json;
  json big = json::object();
  big["text"] = std::string(500, 'z');
  for (const json& ev : {json{{"type", "round_start"}}, json{{"type", "delta"}, {"text", "你好"}},
                         json{{"type", "think"}, {"text", "hmm"}},
                         json{{"type", "tools"},
                              {"visible", ""},
                              {"calls", json::array({json{{"tool", "shell"}, {"params", json::object()}, {"ok", true}},
                                                     json{{"tool", "write_file"}, {"params", big}, {"ok", false}}})}},
                         json{{"type", "final"}, {"messages", json::array()}}, json("junk"),
                         json{{"type", "net_retry"}, {"attempt", 1}, {"error", "timed out"}}})
    show_stream_event(ev, show);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[5].kind, MsgKind::Info);
  EXPECT_EQ(lines[5].text, "↻ retry 1: timed out");
  EXPECT_TRUE(lines[0].append);
  EXPECT_EQ(lines[0].kind, MsgKind::Ai);
  EXPECT_EQ(lines[0].text, "你好");
  EXPECT_EQ(lines[1].text, "  ▶ shell → OK");
  EXPECT_EQ(lines[2].text, "    {}");
  EXPECT_EQ(lines[3].text, "  ▶ write_file → FAIL");
  EXPECT_EQ(lines[4].kind, MsgKind::Tool);
  EXPECT_EQ(lines[4].text, "    {\n  \"text\": \"" + std::string(140 - 13, 'z') + "…");
}
