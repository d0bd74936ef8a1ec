// The entry point's run-mode decision and the environment it prepares.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include <fmt/ranges.h>

#include "app/modes.hpp"
#include "app/setup.hpp"

namespace {

using app::Mode;

struct Case {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  bool stdin_tty;
  Mode mode;
  std::optional<std::string> data_dir;
};

TEST(AppModes, Decision) {
  const std::string token = "tok-123";
  const Case cases[] = {
      {{"qav", "--qav-guardian", "/d", "42"}, {}, true, Mode::Guardian, std::nullopt},
      {{"qav", "--qav-guardian", "/d", "42", "tui", "more"}, {{"QAV_WORKER_TOKEN", token}}, false, Mode::Guardian, std::nullopt},
      // Too few arguments: the flag is ignored.
      {{"qav", "--qav-guardian", "/d"}, {}, false, Mode::Desktop, std::nullopt},
      {{"qav"}, {}, false, Mode::Desktop, std::nullopt},
      {{"qav"}, {}, true, Mode::Terminal, std::nullopt},
      {{"qav"}, {{"QAV_HEADLESS", ""}}, true, Mode::Desktop, std::nullopt},
      {{"qav", "--plain"}, {}, true, Mode::Desktop, std::nullopt},
      {{"qav", "x", "tui"}, {}, false, Mode::Terminal, std::nullopt},
      {{"qav", "TUI"}, {}, false, Mode::Desktop, std::nullopt},
      {{"qav", "--data-dir", "tui"}, {}, false, Mode::Terminal, "tui"},
      {{"qav", "--data-dir", "/a", "--data-dir", "/b"}, {}, false, Mode::Desktop, "/a"},
      {{"qav", "tui", "--data-dir"}, {}, false, Mode::Terminal, std::nullopt},
      {{"qav", "--data-dir=/a", "tui"}, {}, false, Mode::Terminal, std::nullopt},
      {{"qav", "tui"}, {{"QAV_WORKER_TOKEN", "   "}}, false, Mode::Terminal, std::nullopt},
      {{"qav", "tui"}, {{"QAV_WORKER_TOKEN", token}}, false, Mode::Worker, std::nullopt},
      {{"qav", "--agent-worker"}, {{"QAV_WORKER_TOKEN", " \xff "}}, false, Mode::Desktop, std::nullopt},
      {{"qav"}, {{"QAV_WORKER_TOKEN", token}}, true, Mode::Worker, std::nullopt},
  };
  for (const auto& c : cases) {
    auto env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    auto d = app::decide(c.args, env, c.stdin_tty);
    std::string label = fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(d.mode, c.mode) << label;
    EXPECT_EQ(d.data_dir, c.data_dir) << label;
    EXPECT_EQ(d.worker, c.mode == Mode::Worker) << label;
    EXPECT_EQ(d.windowless, c.mode == Mode::Worker || c.mode == Mode::Terminal) << label;
    if (c.mode == Mode::Guardian) {
      EXPECT_EQ(d.guardian_state, "/d");
      EXPECT_EQ(d.guardian_log, "42");
    }
  }
}

TEST(AppModes, WebviewArguments) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "--no-proxy-server"},
      {"", "--no-proxy-server"},
      {"--a --b", "--a --b --no-proxy-server"},
      {"--x --no-proxy-server", "--x --no-proxy-server"},
      {"--no-proxy-server-ish", "--no-proxy-server-ish"},
      {"\xff", "--no-proxy-server"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(app::webview_args(in), out) << in.value_or("<unset>");
}

TEST(AppModes, PluginsPerMode) {
  app::Decision desktop, terminal;
  terminal.windowless = true;
  EXPECT_EQ(app::plugins_for(desktop), (std::vector<std::string>{"notification", "autostart", "single-instance", "global-shortcut"}));
  EXPECT_EQ(app::plugins_for(terminal), (std::vector<std::string>{"notification", "autostart"}));
}

TEST(AppShell, RunsSetupThenLoopsUntilExitRequestedFromAnotherThread) {
  app::Shell shell;
  std::vector<std::string> order;
  shell.add_plugin({"one", [&](app::Shell&) -> Result<void> {
                      order.push_back("one");
                      return {};
                    }});
  std::thread worker;
  auto code = shell.run([&](app::Shell& s) -> Result<void> {
    order.push_back("setup");
    worker = std::thread([&s] {
      s.invoke([&s] { s.request_exit(7); });
    });
    return {};
  });
  worker.join();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 7);
  EXPECT_EQ(order, (std::vector<std::string>{"one", "setup"}));

  app::Shell failing;
  auto err = failing.run([](app::Shell&) -> Result<void> { return fail("no window"); });
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error(), "no window");
}

// The windowless modes' loop keeps GLib's rule: a call on the loop's thread, or while nobody
// runs the loop, happens at once; calls from other threads wait in order for the loop.
TEST(AppShell, PlainLoopRunsCallsAtOnceOnItsThreadAndInOrderFromOthers) {
  app::Shell shell(app::LoopKind::Plain);
  std::vector<std::string> order;
  shell.invoke([&] { order.push_back("before run"); });
  std::thread worker;
  auto code = shell.run([&](app::Shell& s) -> Result<void> {
    worker = std::thread([&s, &order] {
      for (std::string name : {"a", "b", "c"})
        s.invoke([&s, &order, name] {
          order.push_back(name);
          s.invoke([&order, name] { order.push_back(name + " nested"); });  // on the loop: at once
        });
      s.request_exit(3);
    });
    return {};
  });
  worker.join();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 3);
  EXPECT_EQ(order, (std::vector<std::string>{"before run", "a", "a nested", "b", "b nested", "c", "c nested"}));
}

}  // namespace

TEST(AppShell, AnExitAskedForAsTheLoopStartsEndsIt) {
  // The exit comes from another thread while run() goes from its setup into the loop.
  for (auto kind : {app::LoopKind::Toolkit, app::LoopKind::Plain}) {
    for (int i = 0; i < 1000; ++i) {
      app::Shell shell(kind);
      std::thread worker;
      auto code = shell.run([&](app::Shell& s) -> Result<void> {
        worker = std::thread([&s] { s.request_exit(5); });
        return {};
      });
      worker.join();
      ASSERT_TRUE(code.has_value());
      ASSERT_EQ(*code, 5);
    }
  }
}
