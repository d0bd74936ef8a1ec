// Settings commands through the window's dispatcher, read back from "config.json" with jq; start
// at login against a private XDG configuration folder; and the hotkey on a private Xvfb, where
// a python3-xlib client holds the combination that the user asks for.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "ai/system_prompt.hpp"
#include "commands/appearance.hpp"
#include "audit/log.hpp"
#include "commands/remote.hpp"
#include "commands/settings.hpp"
#include "commands/system.hpp"
#include "app/version.hpp"
#include "config/config.hpp"
#include "ipc/bodies.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/autostart.hpp"
#include "security/moderation.hpp"
#include "state/ctx.hpp"
#include "state/device.hpp"
#include "state/store.hpp"
#include "support/process.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"
#include "toolenv/toolenv.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

#if QAV_TEST_DESKTOP
#include "app/desktop.hpp"
#include "app/shell.hpp"
#include "support/webview.hpp"
#include "tray/tray.hpp"
#endif

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct SettingsCmds : testing::Test {
  qav_test::TempDir dir;
  std::shared_ptr<state::Ctx> ctx = state::Ctx::load_from(dir.path());
  std::shared_ptr<ipc::Dispatcher> d = ipc::make_dispatcher(ctx);

  json ok(std::string_view name, const json& args = json::object()) {
    ipc::Answer a = d->call(name, ipc::Payload::json(args));
    EXPECT_TRUE(a.ok) << name << ": " << a.value.dump();
    return a.value;
  }
  std::string err(std::string_view name, const json& args = json::object()) {
    ipc::Answer a = d->call(name, ipc::Payload::json(args));
    EXPECT_FALSE(a.ok) << name << ": " << a.value.dump();
    return a.error();
  }
  // One member of "config.json" as jq prints it (compact); "absent" when the file lacks it.
  json on_disk(const std::string& key) {
    auto r = testsupport::run_process(
        {"jq", "-c", fmt::format("if has(\"{0}\") then .{0} else \"absent\" end", key), (dir.path() / "config.json").string()},
        {}, 20s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return json::parse(r.out, nullptr, false);
  }
  std::vector<json> audits(std::string_view action) {
    std::vector<json> out;
    for (const auto& e : util::json::to_value(ctx->audit.get().entries))
      if (e["action"] == action)
        out.push_back(json{{"actor", e["actor"]}, {"target", e["target"]}, {"detail", e["detail"]}, {"ok", e["ok"]}});
    return out;
  }
  json behaviour(std::optional<uint32_t> cap, std::optional<json> words, std::string approval = "auto") {
    json args{{"autoDrive", false}, {"toolApproval", approval}, {"moderationEnabled", false}};
    if (cap) args["subagentMax"] = *cap;
    if (words) args["blockedWords"] = *words;
    return args;
  }
  void SetUp() override {
    if (qav_test::find_program("jq").empty()) GTEST_SKIP() << "jq is not installed (scripts/install-deps.sh)";
  }
};

}  // namespace

TEST_F(SettingsCmds, PromptsDesktopToolsSyntaxCheckAndLimits) {
  ok("set_system_prompt", {{"systemPrompt", "   "}});
  EXPECT_EQ(on_disk("system_prompt"), "   ");
  EXPECT_EQ(ok("get_system_prompt"),
            (json{{"system_prompt", ai::default_system_prompt_for_display(*ctx)}, {"is_default", true}}));
  ok("set_system_prompt", {{"systemPrompt", "  be brief \n"}});
  EXPECT_EQ(on_disk("system_prompt"), "  be brief \n");
  EXPECT_EQ(ok("get_system_prompt"), (json{{"system_prompt", "be brief"}, {"is_default", false}}));

  ok("set_custom_prompt", {{"customPrompt", " \u3000 extra rules\n"}});
  EXPECT_EQ(on_disk("custom_prompt"), "extra rules");
  EXPECT_EQ(ok("get_custom_prompt"), (json{{"custom_prompt", "extra rules"}}));

  const json tools{{"screen", true}, {"mouse", false}, {"keyboard", true}, {"diagram", false}, {"viewimage", true}};
  EXPECT_EQ(ok("set_desktop_tools", tools), (json{{"ok", true}}));
  EXPECT_EQ(ok("get_desktop_tools"), tools);
  EXPECT_EQ(on_disk("tool_keyboard"), true);
  EXPECT_EQ(on_disk("tool_viewimage"), true);
  EXPECT_EQ(audits("desktop.tools"),
            (std::vector<json>{{{"actor", "local-user"}, {"target", "set"}, {"detail", tools}, {"ok", true}}}));

  ok("set_syntax_check", {{"enabled", false}});
  EXPECT_EQ(ok("get_syntax_check"), (json{{"enabled", false}}));
  EXPECT_EQ(on_disk("syntax_check"), false);

  ok("set_guard_limits", {{"wordRepeatMax", 20000}, {"toolLoopMax", 0}});
  EXPECT_EQ(ok("get_guard_limits"), (json{{"word_repeat_max", 10000}, {"tool_loop_max", 0}}));
  EXPECT_EQ(on_disk("word_repeat_max"), 10000);
  EXPECT_EQ(on_disk("tool_loop_max"), 0);
  EXPECT_EQ(audits("guard.limits").back()["detail"], (json{{"word_repeat_max", 20000}, {"tool_loop_max", 0}}));
}

TEST_F(SettingsCmds, ToolEnvironmentTimeoutIsClampedAndAuditedAsAsked) {
  struct Case {
    uint32_t asked, stored;
  } cases[] = {{0, 10}, {5, 10}, {10, 10}, {11, 11}, {600, 600}, {601, 600}, {4000000000u, 600}};
  for (const auto& c : cases) {
    ok("set_tool_env_settings", {{"toolTimeoutSecs", c.asked}, {"defaultShell", " zsh "}});
    EXPECT_EQ(on_disk("tool_timeout_secs"), c.stored) << c.asked;
    EXPECT_EQ(audits("toolenv.settings").back()["detail"],
              (json{{"tool_timeout_secs", c.asked}, {"default_shell", " zsh "}}));
  }
  EXPECT_EQ(ok("get_tool_env_settings"),
            (json{{"tool_timeout_secs", 600}, {"default_shell", " zsh "}, {"available_shells", toolenv::available_shells()}}));
}

TEST_F(SettingsCmds, BehaviourSettingsAndTheBuiltInPhrases) {
  json fresh = ok("get_behavior_settings");
  EXPECT_EQ(fresh["blocked_words"], json(security::builtin_blocked_phrases()));
  EXPECT_EQ(fresh["blocked_words"].size(), 45u);
  EXPECT_FALSE(fresh["blocked_words_custom"]);
  EXPECT_EQ(fresh.size(), 8u);

  // An unknown mode changes nothing at all.
  EXPECT_EQ(err("set_behavior_settings", behaviour(5, json::array({"x"}), "Auto")), "无效的审批模式");
  EXPECT_EQ(err("set_behavior_settings", behaviour(5, json::array({"x"}), " auto")), "无效的审批模式");
  EXPECT_EQ(ok("get_behavior_settings"), fresh);

  struct Case {
    std::optional<uint32_t> cap;
    uint32_t stored;
  } caps[] = {{0, 1}, {9, 8}, {5, 5}, {std::nullopt, 5}};
  for (const auto& c : caps) {
    ok("set_behavior_settings", behaviour(c.cap, std::nullopt));
    EXPECT_EQ(on_disk("subagent_max"), c.stored);
  }
  EXPECT_EQ(on_disk("tool_approval"), "auto");
  EXPECT_EQ(on_disk("auto_drive"), false);
  EXPECT_EQ(on_disk("moderation_enabled"), false);

  // Entries are trimmed, blanks dropped, duplicates kept; leaving the list out keeps it.
  ok("set_behavior_settings", behaviour(std::nullopt, json::array({" spam ", "", "spam", "\t"})));
  EXPECT_EQ(on_disk("blocked_words"), json::array({"spam", "spam"}));
  ok("set_behavior_settings", behaviour(std::nullopt, std::nullopt));
  json custom = ok("get_behavior_settings");
  EXPECT_EQ(custom["blocked_words"], json::array({"spam", "spam"}));
  EXPECT_TRUE(custom["blocked_words_custom"]);
  EXPECT_EQ(custom["subagent_max"], 5);

  // A list of blanks only makes the user's list absent: the built-in phrases apply again.
  ok("set_behavior_settings", behaviour(std::nullopt, json::array({"  ", ""})));
  EXPECT_EQ(on_disk("blocked_words"), nullptr);
  json back = ok("get_behavior_settings");
  EXPECT_EQ(back["blocked_words"], json(security::builtin_blocked_phrases()));
  EXPECT_FALSE(back["blocked_words_custom"]);

  ok("set_behavior_settings", behaviour(std::nullopt, json::array({"x"})));
  ok("set_behavior_settings", behaviour(std::nullopt, json::array()));
  EXPECT_FALSE(ok("get_behavior_settings")["blocked_words_custom"]);
  EXPECT_TRUE(audits("settings.behavior").empty());
}

TEST_F(SettingsCmds, HotkeyWithoutAWindowIsStoredTrimmed) {
  EXPECT_EQ(ok("get_hotkey"), (json{{"hotkey", "Alt+Shift+Q"}}));
  ok("set_hotkey", {{"hotkey", "  Ctrl+Alt+K "}});
  EXPECT_EQ(on_disk("hotkey_show"), "Ctrl+Alt+K");
  ok("set_hotkey", {{"hotkey", " \t "}});
  EXPECT_EQ(ok("get_hotkey"), (json{{"hotkey", ""}}));
  EXPECT_EQ(on_disk("hotkey_show"), "");
}

TEST_F(SettingsCmds, WindowBackgroundIsKeptForTheNextWindow) {
  EXPECT_EQ(commands::stored_window_background(dir.path()), "");
  EXPECT_EQ(ok("set_window_background", {{"color", "#18181B"}}), (json{{"background", "#18181b"}}));
  EXPECT_EQ(commands::stored_window_background(dir.path()), "#18181b");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "window.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const char* bad : {"18181b", "#18181", "#18181bb", "#gggggg", "red", ""}) {
    EXPECT_EQ(err("set_window_background", {{"color", bad}}), "颜色格式应为 #RRGGBB") << bad;
    EXPECT_EQ(commands::stored_window_background(dir.path()), "#18181b") << bad;
  }
  // A file that does not read, or holds no colour, gives none.
  for (std::string text : {std::string("{"), std::string(R"({"background": "white"})"), std::string(R"({"background": 1})"),
                           std::string("[]"), "{\"background\": \"#18181b\", \"pad\": \"" + std::string(8192, ' ') + "\"}"}) {
    ASSERT_TRUE(util::write_file(dir.path() / "window.json", text));
    EXPECT_EQ(commands::stored_window_background(dir.path()), "") << text.substr(0, 40);
  }
  // Nor does a FIFO, which is not waited on.
  fs::remove(dir.path() / "window.json");
  ASSERT_EQ(::mkfifo((dir.path() / "window.json").c_str(), 0600), 0);
  EXPECT_EQ(commands::stored_window_background(dir.path()), "");
}

TEST_F(SettingsCmds, RefusedHotkeyPutsTheOldOneBack) {
  int calls = 0;
  std::vector<std::string> seen;
  auto d2 = std::make_shared<ipc::Dispatcher>(ctx);
  ipc::register_settings_bodies(*d2, [&]() -> Result<void> {
    ++calls;
    std::string now = ctx->config.get().hotkey_show;
    seen.push_back(now);
    if (now == "Ctrl+Alt+H") return fail("held elsewhere");
    return {};
  });
  ipc::Answer a = d2->call("set_hotkey", R"({"hotkey": " Ctrl+Alt+H "})");
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.error(), "快捷键注册失败（可能已被其他应用占用或格式非法）：held elsewhere");
  EXPECT_EQ(seen, (std::vector<std::string>{"Ctrl+Alt+H", "Alt+Shift+Q"}));
  EXPECT_EQ(ctx->config.get().hotkey_show, "Alt+Shift+Q");
  EXPECT_EQ(on_disk("hotkey_show"), "Alt+Shift+Q");
}

TEST_F(SettingsCmds, StartAtLoginWritesAndRemovesTheEntry) {
  qav_test::TempDir home;
  qav_test::ScopedEnv xdg("XDG_CONFIG_HOME", (home.path() / "config").string());
  const fs::path entry = home.path() / "config" / "autostart" / "qav.desktop";
  EXPECT_EQ(ok("get_autostart"), (json{{"enabled", false}}));
  const uint64_t rev = on_disk("revision").get<uint64_t>();

  EXPECT_EQ(ok("set_autostart", {{"enabled", true}}), (json{{"enabled", true}}));
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_EQ(on_disk("autostart"), true);
  EXPECT_EQ(ok("get_autostart"), (json{{"enabled", true}}));
  // Already on: the revision still counts up.
  ok("set_autostart", {{"enabled", true}});
  EXPECT_EQ(on_disk("revision"), rev + 2);

  // The entry wins over the stored setting when they disagree.
  fs::remove(entry);
  EXPECT_EQ(ok("get_autostart"), (json{{"enabled", false}}));
  ok("set_autostart", {{"enabled", true}});
  EXPECT_EQ(ok("set_autostart", {{"enabled", false}}), (json{{"enabled", false}}));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(on_disk("autostart"), false);
  EXPECT_EQ(on_disk("revision"), rev + 4);
  auto ok_records = audits("settings.autostart");
  ASSERT_EQ(ok_records.size(), 4u);
  EXPECT_EQ(ok_records.back(),
            (json{{"actor", "local-app"}, {"target", "false"}, {"detail", {{"enabled", false}}}, {"ok", true}}));

  // An entry that cannot be written: audited as failed, the configuration untouched.
  {
    std::ofstream blocker(home.path() / "file");
  }
  qav_test::ScopedEnv broken("XDG_CONFIG_HOME", (home.path() / "file").string());
  const std::string e = err("set_autostart", {{"enabled", true}});
  EXPECT_TRUE(e.starts_with("Failed to update launch-at-login entry: ")) << e;
  auto last = audits("settings.autostart").back();
  EXPECT_EQ(last["ok"], false);
  EXPECT_EQ(last["target"], "true");
  EXPECT_EQ(last["detail"], (json{{"error", e.substr(std::string("Failed to update launch-at-login entry: ").size())}}));
  EXPECT_EQ(on_disk("autostart"), false);
  EXPECT_EQ(on_disk("revision"), rev + 4);
}

// Every writer of "config.json" outside the settings cards goes through the checked change: with
// the file at its bound, a change that would grow it is refused with the settings cards' words,
// and neither memory nor the file changes, the revision included. (These used to answer success
// while the file refused the save, so the window showed what the worker and the next start did
// not follow.)
TEST_F(SettingsCmds, WritersAtTheFilesBoundRefuseAndKeepMemoryAndFile) {
  qav_test::TempDir home;
  qav_test::ScopedEnv xdg("XDG_CONFIG_HOME", (home.path() / "config").string());
  const fs::path entry = home.path() / "config" / "autostart" / "qav.desktop";
  ASSERT_TRUE(platform::autostart::enable(app::kIdentifier));
  ctx->config.with([](config::Config& c) {
    c.tool_approval = "ask";
    c.autostart = true;
    c.elevated = commands::is_elevated();
    c.relay_id.clear();
    c.device_key.reset();
    c.revision = 9;  // every change adds a digit to it
    c.system_prompt.assign(state::kSettingsFileLimit - config::to_file_text(c).size(), 'p');
  });
  ctx->config.write_unchecked();
  const std::string before = util::read_file(dir.path() / "config.json").value_or("");
  ASSERT_EQ(before.size(), state::kSettingsFileLimit);
  const std::string refusal = state::settings_too_large("config.json");

  state::device::Registration reg;
  reg.collect = [] { return state::device::DeviceFp{"CPU", "?", "SER", 8}; };
  reg.fetch = [](const std::string&, std::stop_token) -> Result<std::string> { return fail("offline"); };
  reg.services = {"https://ip.example"};
  const std::vector<std::pair<std::string, std::function<std::string()>>> writers = {
      {"set_tool_approval", [&] { return err("set_tool_approval", {{"mode", "allow_all"}}); }},
      {"set_autostart", [&] { return err("set_autostart", {{"enabled", false}}); }},
      {"set_elevation",
       [&] {
         auto r = commands::set_elevation(*ctx, commands::is_elevated(), {});
         return r ? std::string("saved") : r.error();
       }},
      {"qr_payload",
       [&] {
         auto r = commands::qr_payload(*ctx, [](const auto&) { return json::object(); });
         return r ? std::string("saved") : r.error();
       }},
      {"device key",
       [&] {
         auto r = state::device::ensure_device_key(*ctx, reg);
         return r ? std::string("saved") : r.error();
       }},
  };
  for (const auto& [name, run] : writers) {
    SCOPED_TRACE(name);
    EXPECT_EQ(run(), refusal);
    EXPECT_EQ(util::read_file(dir.path() / "config.json").value_or(""), before);
    EXPECT_EQ(config::to_file_text(ctx->config.get()), before);
    EXPECT_EQ(ok("get_tool_approval"), (json{{"mode", "ask"}}));
  }
  // The entry was put back: it still agrees with the kept setting.
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_TRUE(audits("tool.approval_mode").empty());
  EXPECT_TRUE(audits("remote.relay_id").empty());
}

#if QAV_TEST_DESKTOP

namespace {

// python3-xlib: tries to grab argv[1] ("ctrl+alt+h") on the root window with the lock
// modifiers; prints "refused" when another client holds it, else "granted" and, with argv[2]
// "hold", keeps it until killed.
constexpr const char* kSettingsGrabScript = R"(
import sys, time
from Xlib import X, XK, display, error
d = display.Display()
root = d.screen().root
masks = {'ctrl': X.ControlMask, 'alt': X.Mod1Mask, 'shift': X.ShiftMask}
parts = sys.argv[1].split('+')
mods = 0
for p in parts[:-1]:
    mods |= masks[p]
kc = d.keysym_to_keycode(XK.string_to_keysym(parts[-1]))
catch = error.CatchError(error.BadAccess)
for extra in (0, X.LockMask, X.Mod2Mask, X.LockMask | X.Mod2Mask):
    root.grab_key(kc, mods | extra, True, X.GrabModeAsync, X.GrabModeAsync, onerror=catch)
d.sync()
if catch.get_error():
    print('refused', flush=True)
    sys.exit(0)
print('granted', flush=True)
if len(sys.argv) > 2:
    while True:
        time.sleep(1)
)";

std::string settings_grab_try(const std::string& combo) {
  auto r = testsupport::run_process({"/usr/bin/python3", "-c", kSettingsGrabScript, combo}, {}, 20s);
  return r.out.substr(0, r.out.find('\n'));
}

}  // namespace

TEST_F(SettingsCmds, HotkeyHeldByAnotherClientKeepsTheOldOne) {
  std::string why;
  if (!testsupport::webview_ready(&why)) GTEST_SKIP() << why;
  if (testsupport::run_process({"/usr/bin/python3", "-c", "import Xlib"}, {}, 20s).exit_code != 0)
    GTEST_SKIP() << "python3-xlib is not installed";
  app::Shell shell;
  shell.manage(ctx);
  app::Desktop desk;
  desk.shell = &shell;
  ASSERT_TRUE(tray::register_hotkey(desk));
  EXPECT_EQ(settings_grab_try("alt+shift+q"), "refused");

  auto bodies = std::make_shared<ipc::Dispatcher>(ctx);
  ipc::register_settings_bodies(*bodies, [&desk] { return tray::register_hotkey(desk); });
  // The body runs on the dispatcher's thread; registration goes through this thread's loop.
  auto call = [&](const std::string& hotkey) {
    std::optional<ipc::Answer> got;
    std::mutex mu;
    bodies->invoke("set_hotkey", ipc::Payload::json({{"hotkey", hotkey}}), [&](ipc::Answer a) {
      std::lock_guard g(mu);
      got = std::move(a);
    });
    EXPECT_TRUE(testsupport::pump_until([&] {
      std::lock_guard g(mu);
      return got.has_value();
    }));
    std::lock_guard g(mu);
    return got.value_or(ipc::Answer::failure("no answer"));
  };

  testsupport::BackgroundProcess holder({"/usr/bin/python3", "-c", kSettingsGrabScript, "ctrl+alt+h", "hold"});
  for (int i = 0; i < 200 && holder.output_so_far().find('\n') == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(holder.output_so_far(), "granted\n");

  ipc::Answer refused = call("Ctrl+Alt+H");
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.error().starts_with("快捷键注册失败（可能已被其他应用占用或格式非法）：")) << refused.error();
  EXPECT_EQ(ctx->config.get().hotkey_show, "Alt+Shift+Q");
  EXPECT_EQ(on_disk("hotkey_show"), "Alt+Shift+Q");
  EXPECT_EQ(settings_grab_try("alt+shift+q"), "refused");  // still ours

  EXPECT_TRUE(call(" Ctrl+Alt+J ").ok);
  EXPECT_EQ(on_disk("hotkey_show"), "Ctrl+Alt+J");
  EXPECT_EQ(settings_grab_try("ctrl+alt+j"), "refused");
  EXPECT_EQ(settings_grab_try("alt+shift+q"), "granted");

  EXPECT_TRUE(call("   ").ok);
  EXPECT_EQ(on_disk("hotkey_show"), "");
  EXPECT_EQ(settings_grab_try("ctrl+alt+j"), "granted");
}

#endif  // QAV_TEST_DESKTOP
