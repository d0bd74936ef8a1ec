// The bodies of the settings commands.
#include "commands/appearance.hpp"
#include "commands/settings.hpp"
#include "ipc/bodies.hpp"
#include "ipc/dispatcher.hpp"

namespace ipc {

void register_settings_bodies(Dispatcher& d, commands::HotkeyRegistrar register_hotkey) {
  using namespace commands;
  d.set_body("get_system_prompt", [](Call& c) { return answer(get_system_prompt(c.ctx())); });
  d.set_body("set_system_prompt", [](Call& c) { return answer(set_system_prompt(c.ctx(), c.str("systemPrompt"))); });
  d.set_body("get_custom_prompt", [](Call& c) { return answer(get_custom_prompt(c.ctx())); });
  d.set_body("set_custom_prompt", [](Call& c) { return answer(set_custom_prompt(c.ctx(), c.str("customPrompt"))); });
  d.set_body("get_desktop_tools", [](Call& c) { return answer(get_desktop_tools(c.ctx())); });
  d.set_body("set_desktop_tools", [](Call& c) {
    return answer(set_desktop_tools(c.ctx(), c.boolean("screen"), c.boolean("mouse"), c.boolean("keyboard"),
                                    c.boolean("diagram"), c.boolean("viewimage")));
  });
  d.set_body("get_syntax_check", [](Call& c) { return answer(get_syntax_check(c.ctx())); });
  d.set_body("set_syntax_check", [](Call& c) { return answer(set_syntax_check(c.ctx(), c.boolean("enabled"))); });
  d.set_body("get_hotkey", [](Call& c) { return answer(get_hotkey(c.ctx())); });
  d.set_body("set_hotkey", [reg = std::move(register_hotkey)](Call& c) {
    return answer(set_hotkey(c.ctx(), c.str("hotkey"), reg));
  });
  d.set_body("get_guard_limits", [](Call& c) { return answer(get_guard_limits(c.ctx())); });
  d.set_body("set_guard_limits", [](Call& c) {
    return answer(set_guard_limits(c.ctx(), c.count("wordRepeatMax"), c.count("toolLoopMax")));
  });
  d.set_body("get_behavior_settings", [](Call& c) { return answer(get_behavior_settings(c.ctx())); });
  d.set_body("set_behavior_settings", [](Call& c) {
    return answer(set_behavior_settings(c.ctx(), c.boolean("autoDrive"), c.str("toolApproval"),
                                        c.boolean("moderationEnabled"), c.opt_bool("autoDelegate"),
                                        c.opt_bool("compatMode"), c.opt_count("subagentMax"),
                                        c.opt_strings("blockedWords")));
  });
  d.set_body("get_tool_env_settings", [](Call& c) { return answer(get_tool_env_settings(c.ctx())); });
  d.set_body("set_tool_env_settings", [](Call& c) {
    return answer(set_tool_env_settings(c.ctx(), c.count("toolTimeoutSecs"), c.str("defaultShell")));
  });
  d.set_body("get_autostart", [](Call& c) { return answer(get_autostart(c.ctx())); });
  d.set_body("set_autostart", [](Call& c) { return answer(set_autostart(c.ctx(), c.boolean("enabled"))); });
  d.set_body("set_window_background", [](Call& c) { return answer(set_window_background(c.ctx(), c.str("color"))); });
}

}  // namespace ipc
