// The save dialog of save_file_as on a real display: the command waits on its thread while the
// dialog titled "保存为" runs on the window's thread; Escape cancels it and the answer is null.
#include "test_paths.hpp"
#if QAV_TEST_DESKTOP
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "ipc/bodies.hpp"
#include "ipc/dispatcher.hpp"
#include "state/ctx.hpp"
#include "support/process.hpp"
#include "support/webview.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"

namespace {

using namespace std::chrono_literals;

// The window's thread is the test's: work for it waits in a queue that the pumping drains.
class SaveDialogQueueApp : public ipc::App {
 public:
  void on_ui(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
  }
  void exit(int) override {}
  void drain() {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lock(mu_);
      now.swap(queue_);
    }
    for (auto& fn : now) fn();
  }

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
};


// Invokes save_file_as with `args`, waits for the dialog and hands its window id to `keys`, and
// pumps the test's thread (the window's) until the answer comes.
std::optional<ipc::Answer> save_dialog_run(ipc::Dispatcher& d, SaveDialogQueueApp& app, nlohmann::json args,
                                           const std::function<void(const std::string& id)>& keys, bool* found) {
  std::mutex mu;
  std::optional<ipc::Answer> answer;
  d.invoke("save_file_as", ipc::Payload::json(std::move(args)), [&](ipc::Answer a) {
    std::lock_guard lock(mu);
    answer = std::move(a);
  });
  std::atomic<bool> seen{false};
  std::thread typist([&] {
    auto s = testsupport::run_process({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^保存为$"}, {}, 30s);
    if (s.exit_code != 0 || s.out.empty()) return;
    seen = true;
    const std::string id = s.out.substr(0, s.out.find('\n'));
    testsupport::run_process({"xdotool", "windowfocus", "--sync", id}, {}, 10s);
    keys(id);
  });
  testsupport::pump_until(
      [&] {
        app.drain();
        std::lock_guard lock(mu);
        return answer.has_value();
      },
      60s);
  typist.join();
  *found = seen.load();
  std::lock_guard lock(mu);
  return answer;
}

}  // namespace

TEST(SaveDialogWebview, EscapeCancelsAndAChosenNameIsWritten) {
  std::string why;
  if (!testsupport::webview_ready(&why)) GTEST_SKIP() << why;
  if (qav_test::find_program("xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
  // The chooser keeps its settings (last folder, size) in memory, not in the user's dconf.
  qav_test::ScopedEnv settings("GSETTINGS_BACKEND", "memory");
  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  auto app = std::make_shared<SaveDialogQueueApp>();
  auto d = ipc::make_dispatcher(ctx, app);
  const auto source = dir.path() / "report.txt";
  ASSERT_TRUE(util::write_file(source, "r"));

  bool found = false;
  auto cancelled = save_dialog_run(*d, *app, {{"path", source.string()}}, [](const std::string&) {
    testsupport::run_process({"xdotool", "key", "Escape"}, {}, 10s);
  }, &found);
  EXPECT_TRUE(found) << "no window named 保存为";
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->ok) << cancelled->value;
  EXPECT_TRUE(cancelled->value.is_null()) << cancelled->value;
  EXPECT_EQ(util::read_file(source), "r");

  // A data URL's bytes go where the name typed into the dialog says.
  const auto target = dir.path() / "saved.bin";
  auto saved = save_dialog_run(*d, *app, {{"path", "data:application/octet-stream;base64,AAEC/w=="}, {"suggestedName", "x.bin"}},
                               [&](const std::string&) {
                                 testsupport::run_process({"xdotool", "key", "ctrl+a"}, {}, 10s);
                                 testsupport::run_process({"xdotool", "type", "--delay", "20", target.string()}, {}, 30s);
                                 testsupport::run_process({"xdotool", "key", "Return"}, {}, 10s);
                               }, &found);
  EXPECT_TRUE(found);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved->ok) << saved->value;
  EXPECT_EQ(saved->value, target.string());
  EXPECT_EQ(util::read_file(target), std::string("\x00\x01\x02\xff", 4));
}
#endif  // QAV_TEST_DESKTOP
