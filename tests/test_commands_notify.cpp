// The notification of a finished chat turn, on a real desktop session: a private session bus
// (dbus-daemon) with a real notification daemon (dunst) on a private Xvfb, the main window of the
// toolkit layer, and dbus-monitor watching the Notify calls on the bus.
#include "test_paths.hpp"

#if QAV_TEST_DESKTOP

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "ai/records.hpp"
#include "commands/chat.hpp"
#include "platform/shell.hpp"
#include "session/session.hpp"
#include "state/ctx.hpp"
#include "support/process.hpp"
#include "support/webview.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using testsupport::BackgroundProcess;
using testsupport::run_process;

namespace {

bool cmn_bus_has(const std::string& name) {
  auto r = run_process({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus.NameHasOwner", "string:" + name},
                       {}, 10s);
  return r.exit_code == 0 && r.out.find("boolean true") != std::string::npos;
}

ai::ChatMessage cmn_reply(std::string text) {
  ai::ChatMessage m;
  m.role = "assistant";
  m.content = std::move(text);
  return m;
}

}  // namespace

TEST(NotifyDone, AHiddenWindowGetsTheNotificationAVisibleOneDoesNot) {
  for (const char* p : {"dbus-daemon", "dbus-send", "dbus-monitor", "dunst"})
    if (qav_test::find_program(p).empty()) GTEST_SKIP() << p << " is not installed (scripts/install-deps.sh)";

  // The bus comes first: the toolkit and libnotify connect to the session bus they find.
  BackgroundProcess bus({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
  std::string addr;
  for (int i = 0; i < 100 && addr.find('\n') == std::string::npos; ++i) {
    addr = bus.output_so_far();
    if (addr.find('\n') == std::string::npos) std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(addr.find('\n'), std::string::npos) << "dbus-daemon printed no address";
  addr.resize(addr.find('\n'));
  qav_test::ScopedEnv bus_env("DBUS_SESSION_BUS_ADDRESS", addr);
  qav_test::TempDir home;
  qav_test::ScopedEnv xdg("XDG_CONFIG_HOME", home.path().string());

  std::string why;
  if (!testsupport::webview_ready(&why)) GTEST_SKIP() << why;
  BackgroundProcess daemon({"dunst"});
  bool owned = false;
  for (int i = 0; i < 100 && !(owned = cmn_bus_has("org.freedesktop.Notifications")); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(owned) << "dunst did not take the notification service";
  BackgroundProcess monitor(
      {"dbus-monitor", "--session", "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"});
  std::this_thread::sleep_for(300ms);

  ASSERT_TRUE(platform::notify_init("QAV"));
  platform::WindowSpec spec;
  spec.label = "main";
  spec.title = "QAV";
  spec.url = "about:blank";
  ASSERT_TRUE(platform::create_window(spec));

  qav_test::TempDir dir;
  auto ctx = state::Ctx::load_from(dir.path());
  auto s = session::Session::make("周报");
  const std::string id = s.id;
  ctx->sessions.lock()->sessions.push_back(std::move(s));
  commands::OnUi now = [](std::function<void()> fn) { fn(); };

  std::string cjk30, cjk26;
  for (int i = 0; i < 30; ++i) cjk30 += "完";
  for (int i = 0; i < 26; ++i) cjk26 += "完";

  // Visible: nothing is sent.
  ASSERT_TRUE(platform::window_show("main"));
  commands::notify_done(*ctx, now, id, {cmn_reply("shown while visible")});
  // Hidden: one Notify with the session's title and the cut reply.
  ASSERT_TRUE(platform::window_hide("main"));
  commands::notify_done(*ctx, now, id, {cmn_reply(cjk30)});

  const std::string body = cjk26 + "…";
  ASSERT_TRUE(testsupport::pump_until(
      [&] { return monitor.output_so_far().find(body) != std::string::npos; }, 15s))
      << monitor.output_so_far();
  const std::string seen = monitor.output_so_far();
  EXPECT_NE(seen.find("string \"QAV · 周报\""), std::string::npos) << seen;
  EXPECT_NE(seen.find("string \"" + body + "\""), std::string::npos) << seen;
  EXPECT_EQ(seen.find("shown while visible"), std::string::npos) << seen;
  EXPECT_EQ(seen.find(cjk30), std::string::npos);
}

#endif
