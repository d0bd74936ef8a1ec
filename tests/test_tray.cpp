// The tray's texts, its status signature and the hotkey text, as pure functions.
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "tray/hotkey_text.hpp"
#include "tray/status.hpp"
#include "tray/tray.hpp"
#include "test_support.hpp"
#include "util/fs.hpp"

namespace {

TEST(TrayStatus, LabelsFollowTheState) {
  EXPECT_EQ(tray::busy_label(false, 0), "状态: 空闲");
  // A turn in the worker makes the process busy with no turn of its own counted.
  EXPECT_EQ(tray::busy_label(true, 0), "状态: 工作中（0 回合在跑）");
  EXPECT_EQ(tray::busy_label(true, 3), "状态: 工作中（3 回合在跑）");
  EXPECT_EQ(tray::autopilot_label(true), "Autopilot: 运行中");
  EXPECT_EQ(tray::autopilot_label(false), "Autopilot: 已暂停");
  EXPECT_EQ(tray::engine_label(true, false), "引擎: worker 子进程");
  EXPECT_EQ(tray::engine_label(false, true), "引擎: 进程内（worker 回退中）");
  EXPECT_EQ(tray::engine_label(false, false), "引擎: 进程内（未启用 worker）");
  EXPECT_EQ(tray::tooltip(false), "QAV · 空闲");
  EXPECT_EQ(tray::tooltip(true), "QAV · 工作中…");

  config::Config c;
  c.remote_enabled = false;
  EXPECT_EQ(tray::remote_label(c), "远程服务: 已关闭");
  c.remote_enabled = true;
  c.host = "0.0.0.0";
  c.port = 9123;
  EXPECT_EQ(tray::remote_label(c), "远程服务: 0.0.0.0:9123");
}

TEST(TrayStatus, SignatureCarriesTheEngine) {
  tray::Status s;
  s.busy = true;
  s.running = 2;
  s.autopilot = false;
  s.remote = "远程服务: 已关闭";
  EXPECT_EQ(tray::status_signature(s), "true|2|false|远程服务: 已关闭|false|false");
  // A worker that comes up after the menu was built changes the engine line.
  tray::Status engine_changed = s;
  engine_changed.worker_up = !s.worker_up;
  EXPECT_NE(tray::status_signature(engine_changed), tray::status_signature(s));
  tray::Status remote_changed = s;
  remote_changed.remote = "远程服务: 127.0.0.1:8600";
  EXPECT_NE(tray::status_signature(remote_changed), tray::status_signature(s));
}

TEST(TrayStatus, MenuHasItsItemsInOrder) {
  tray::Status s;
  s.remote = "远程服务: 已关闭";
  auto m = tray::menu_entries(s);
  ASSERT_EQ(m.size(), 8u);
  std::vector<std::string> ids;
  for (const auto& e : m) ids.push_back(e.separator ? "-" : e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"st-busy", "st-autopilot", "st-engine", "-", "show", "remote", "-", "quit"}));
  EXPECT_FALSE(m[0].enabled);
  EXPECT_FALSE(m[1].enabled);
  EXPECT_FALSE(m[2].enabled);
  EXPECT_TRUE(m[4].enabled);
  EXPECT_EQ(m[4].label, "显示主窗口");
  EXPECT_EQ(m[5].label, "远程服务: 已关闭");
  EXPECT_EQ(m[7].label, "退出 QAV");
}

TEST(TrayHotkeyText, ParsesTheSettingsForm) {
  struct Case {
    const char* text;
    const char* accel;  // nullptr: refused
  } cases[] = {
      {"Alt+Shift+Q", "<Alt><Shift>q"},
      {"  Alt+Shift+Q \t", "<Alt><Shift>q"},
      {"alt + shift + q", "<Alt><Shift>q"},
      {"CmdOrCtrl+Space", "<Control>space"},
      {"Super+F12", "<Super>F12"},
      {"Ctrl+Alt+Delete", "<Control><Alt>Delete"},
      {"Shift+ArrowUp", "<Shift>Up"},
      {"Control+PageDown", "<Control>Page_Down"},
      {"F9", "F9"},
      {"Alt+7", "<Alt>7"},
      {"Alt+Alt+Q", "<Alt>q"},
      {"Alt+Shift", nullptr},
      {"Alt++Q", nullptr},
      {"Alt+Q+W", nullptr},
      {"Alt+Shift+Nope", nullptr},
      {"Hyper+Q", nullptr},
      {"F0", nullptr},
      {"F25", nullptr},
      {"", nullptr},
      {"   ", nullptr},
  };
  for (const auto& c : cases) {
    auto r = tray::parse_hotkey(c.text);
    if (c.accel) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, c.accel) << c.text;
    } else {
      EXPECT_FALSE(r) << c.text << " gave " << *r;
      if (!r) {
        EXPECT_FALSE(r.error().empty());
      }
    }
  }
}

// The indicator's icon file: written as PNG, or refused with a reason when "icons" cannot hold it
// (the start then goes on without it).
TEST(TrayIconFile, WrittenOrRefused) {
  qav_test::TempDir dir;
  const std::vector<uint8_t> rgba(4 * 2 * 2, 0xff);
  auto made = tray::write_icon_file(dir.path(), rgba, 2);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, (dir.path() / "icons" / "qav-tray.png").string());
  EXPECT_TRUE(util::read_file(*made).value_or("").starts_with("\x89PNG"));
  qav_test::TempDir blocked;
  ASSERT_TRUE(util::write_file(blocked.path() / "icons", "a file, not a folder"));
  auto refused = tray::write_icon_file(blocked.path(), rgba, 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot write " + (blocked.path() / "icons" / "qav-tray.png").string());
}

}  // namespace
