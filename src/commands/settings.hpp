#pragma once
// The settings commands of the main window: the prompt texts, the desktop-tool switches, the
// syntax check, the show-window hotkey, the loop-guard limits, the agent's behaviour, the tool
// environment and start at login, all kept in "config.json".
//
// Getters copy what they report under the configuration lock and never fail. Setters change the
// record under the lock, release it, save (which asks a running worker to reload) and then write
// their audit record, if any. Two act outside the configuration first: set_hotkey registers the
// new hotkey before saving and puts the old one back when that fails; set_autostart changes the
// login entry before it touches the configuration. Any thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace commands {

using Json = nlohmann::json;

// {"system_prompt", "is_default"}: the stored prompt trimmed, or the built-in one when blank.
Json get_system_prompt(state::Ctx& ctx);
// Stores the text as given (white space kept).
Result<Json> set_system_prompt(state::Ctx& ctx, std::string_view text);
Json get_custom_prompt(state::Ctx& ctx);
// Stores the text trimmed.
Result<Json> set_custom_prompt(state::Ctx& ctx, std::string_view text);

// {"screen", "mouse", "keyboard", "diagram", "viewimage"}.
Json get_desktop_tools(state::Ctx& ctx);
Result<Json> set_desktop_tools(state::Ctx& ctx, bool screen, bool mouse, bool keyboard, bool diagram, bool viewimage);

Json get_syntax_check(state::Ctx& ctx);
Result<Json> set_syntax_check(state::Ctx& ctx, bool enabled);

// Registers the configured hotkey_show (the desktop's tray::register_hotkey); empty: a process
// without a window, where there is nothing to register.
using HotkeyRegistrar = std::function<Result<void>()>;

Json get_hotkey(state::Ctx& ctx);
// Stores the trimmed text (empty: no hotkey) and registers it. When registration fails the old
// value is put back and registered again, nothing is saved, and the answer is
// "快捷键注册失败（可能已被其他应用占用或格式非法）：{}".
Result<Json> set_hotkey(state::Ctx& ctx, std::string_view hotkey, const HotkeyRegistrar& register_hotkey);

// Both limits are stored as at most kGuardLimitMax; the audit shows them as requested.
inline constexpr uint32_t kGuardLimitMax = 10000;
Json get_guard_limits(state::Ctx& ctx);
Result<Json> set_guard_limits(state::Ctx& ctx, uint32_t word_repeat_max, uint32_t tool_loop_max);

// The approval modes the agent knows.
bool valid_approval_mode(std::string_view mode);

// {"auto_drive", "auto_delegate", "subagent_max", "tool_approval", "moderation_enabled",
// "compat_mode", "blocked_words", "blocked_words_custom"}: the user's blocked words when they
// have a non-empty list, else the built-in phrases.
Json get_behavior_settings(state::Ctx& ctx);
// "无效的审批模式" for an unknown approval mode, before anything changes. Optional members left
// out keep their value; the sub-agent cap is kept within 1..8; blocked words are trimmed, blanks
// dropped, and a list left empty makes the built-in phrases apply again.
Result<Json> set_behavior_settings(state::Ctx& ctx, bool auto_drive, std::string_view tool_approval,
                                   bool moderation_enabled, std::optional<bool> auto_delegate,
                                   std::optional<bool> compat_mode, std::optional<uint32_t> subagent_max,
                                   const std::optional<std::vector<std::string>>& blocked_words);

// {"tool_timeout_secs", "default_shell", "available_shells"}.
Json get_tool_env_settings(state::Ctx& ctx);
// The time-out is stored within 10..600 seconds, the shell as given.
Result<Json> set_tool_env_settings(state::Ctx& ctx, uint32_t tool_timeout_secs, std::string_view default_shell);

// {"enabled"}: what the login entry says, or the stored setting when it cannot be read.
Json get_autostart(state::Ctx& ctx);
// Writes or removes the login entry, then stores the flag and counts the configuration's
// revision up: {"enabled"}; "Failed to update launch-at-login entry: {}" (audited as failed,
// the configuration untouched).
Result<Json> set_autostart(state::Ctx& ctx, bool enabled);

}  // namespace commands
