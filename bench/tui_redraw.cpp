// Redraw cost of the full-screen interface: a frame of 120x40 with a side panel and a message
// area full of mixed Latin and Chinese text, drawn once, then drawn again with one character of
// the input changed, and again with one message appended (the whole message area scrolls).
// Prints the bytes each redraw writes and the time to compose and diff a frame with 8000
// messages.
//
// Target: one changed character writes at most 32 bytes. Exits with 1 when it is missed.
//
//   bench_tui_redraw [--width W] [--height H]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "tui/app.hpp"
#include "tui/render.hpp"
#include "tui/screen.hpp"

using namespace tui::full;

int main(int argc, char** argv) {
  int w = 120, h = 40;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--width")) w = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--height")) h = std::atoi(argv[i + 1]);
  }
  App app;
  for (int i = 0; i < 8000; ++i)
    app.push(static_cast<tui::MsgKind>(i % 5),
             i % 2 ? "第" + std::to_string(i) + "条消息：中文内容需要按显示宽度换行，每个字两列。"
                   : "message " + std::to_string(i) + ": some plain text that is long enough to wrap once or twice");
  app.panel = SidePanel::Sessions;
  StatusInfo status{"notes", "1a2b3c4d", "tui-自动", "proj", "gpt-x", 42, false};
  PanelContent panel{"会话 (F2 切换)", {"● 1a2b3c4d [42] notes", "  5e6f7a8b [3] 其它"}};
  app.input = "hello wor";
  app.cursor = app.input.size();

  auto frame = [&] {
    Buffer b(w, h);
    compose(b, status, panel, app, "12:34");
    return b;
  };
  auto t0 = std::chrono::steady_clock::now();
  Buffer first = frame();
  auto t1 = std::chrono::steady_clock::now();
  std::string full = repaint(first);

  app.input += "l";
  app.cursor = app.input.size();
  Buffer second = frame();
  std::string one = diff(first, second);

  app.push(tui::MsgKind::Ai, "新的一行");
  Buffer third = frame();
  auto t2 = std::chrono::steady_clock::now();
  std::string scrolled = diff(second, third);
  auto t3 = std::chrono::steady_clock::now();

  std::printf("frame %dx%d, %zu messages\n", w, h, app.messages.size());
  std::printf("full repaint:           %6zu bytes\n", full.size());
  std::printf("one character typed:    %6zu bytes\n", one.size());
  std::printf("one message appended:   %6zu bytes\n", scrolled.size());
  std::printf("compose a frame:        %6.2f ms\n", std::chrono::duration<double, std::milli>(t1 - t0).count());
  std::printf("diff a frame:           %6.2f ms\n", std::chrono::duration<double, std::milli>(t3 - t2).count());
  if (one.size() > 32) {
    std::printf("FAIL: one changed character wrote more than 32 bytes\n");
    return 1;
  }
  return 0;
}
