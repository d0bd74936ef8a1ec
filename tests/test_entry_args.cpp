// The program's own command line, as a newcomer types it: help, version and unknown arguments are
// answered by the real binary before anything starts, without a display.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/version.hpp"
#include "support/process.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

struct ArgCase {
  std::vector<std::string> args;
  int exit_code;
  bool on_stdout;  // where the answer goes: standard output, else standard error
  std::string first;
};

TEST(EntryArgs, AnsweredBeforeAnythingStarts) {
  qav_test::TempDir home;
  const auto data = home.path() / "data";
  qav_test::ScopedEnv dir("QAV_DATA_DIR", data.string());
  qav_test::ScopedEnv headless("QAV_HEADLESS", "1");
  qav_test::ScopedEnv worker("QAV_WORKER_TOKEN", std::nullopt);
  qav_test::ScopedEnv no_display("DISPLAY", std::nullopt);
  qav_test::ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
  const std::string usage = "Usage: qav [--data-dir DIR] [tui [--plain]]";
  const std::string version = "QAV " + std::string(app::kVersion);
  const ArgCase cases[] = {
      {{"--help"}, 0, true, usage},
      {{"-h"}, 0, true, usage},
      {{"tui", "--help"}, 0, true, usage},
      {{"--data-dir", "/somewhere", "--plain", "-h"}, 0, true, usage},
      {{"--version"}, 0, true, version},
      {{"tui", "--version"}, 0, true, version},
      {{"--bogus"}, 2, false, "unknown argument: --bogus"},
      {{"tui", "extra"}, 2, false, "unknown argument: extra"},
      // The flag and its value joined by "=" are not the flag.
      {{"--data-dir=/x", "tui"}, 2, false, "unknown argument: --data-dir=/x"},
      // Refused before a help that comes later is looked at.
      {{"-x", "--help"}, 2, false, "unknown argument: -x"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{QAV_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const std::string label = testing::PrintToString(c.args);
    auto r = testsupport::run_process(argv, "", 30s);
    EXPECT_EQ(r.exit_code, c.exit_code) << label << "\n" << r.err;
    EXPECT_EQ(first_line(c.on_stdout ? r.out : r.err), c.first) << label;
    EXPECT_TRUE((c.on_stdout ? r.err : r.out).empty()) << label;
    // A refusal shows the usage too.
    if (c.exit_code == 2) {
      EXPECT_NE(r.err.find(usage), std::string::npos) << label;
    }
    // Nothing was started: no context, so no data folder.
    EXPECT_FALSE(std::filesystem::exists(data)) << label;
  }
}

#if QAV_TEST_DESKTOP
TEST(EntryArgs, DesktopWithoutADisplaySaysWhatToDo) {
  qav_test::TempDir data;
  qav_test::ScopedEnv dir("QAV_DATA_DIR", data.path().string());
  qav_test::ScopedEnv headless("QAV_HEADLESS", "1");
  qav_test::ScopedEnv worker("QAV_WORKER_TOKEN", std::nullopt);
  qav_test::ScopedEnv no_display("DISPLAY", std::nullopt);
  qav_test::ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
  auto r = testsupport::run_process({QAV_BINARY}, "", 30s);
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_EQ(first_line(r.err),
            "error while building QAV: cannot open display: no X11 display (DISPLAY is not set); run `qav tui` "
            "for the terminal interface")
      << r.err;
}
#endif

}  // namespace
