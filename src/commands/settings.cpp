#include "commands/settings.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "ai/system_prompt.hpp"
#include "app/version.hpp"
#include "audit/audit.hpp"
#include "config/config.hpp"
#include "platform/autostart.hpp"
#include "security/moderation.hpp"
#include "state/ctx.hpp"
#include "state/store.hpp"
#include "toolenv/toolenv.hpp"
#include "util/utf8.hpp"

namespace commands {

namespace {

constexpr std::string_view kSettingsActor = "local-user";

Json settings_ok() { return Json{{"ok", true}}; }

// Changes the configuration and saves it, unless "config.json" would then grow past what the
// program reads back: such a change is refused whole, before anything is changed or written.
Result<void> change_settings(state::Ctx& ctx, const std::function<void(config::Config&)>& edit) {
  return ctx.change_config(edit);
}

}  // namespace

Json get_system_prompt(state::Ctx& ctx) {
  std::string stored = ctx.config.with([](const config::Config& c) { return c.system_prompt; });
  const std::string_view trimmed = util::trim(stored);
  if (!trimmed.empty()) return Json{{"system_prompt", std::string(trimmed)}, {"is_default", false}};
  return Json{{"system_prompt", ai::default_system_prompt_for_display(ctx)}, {"is_default", true}};
}

Result<Json> set_system_prompt(state::Ctx& ctx, std::string_view text) {
  if (auto r = change_settings(ctx, [&](config::Config& c) { c.system_prompt = std::string(text); }); !r)
    return fail(std::move(r.error()));
  return settings_ok();
}

Json get_custom_prompt(state::Ctx& ctx) {
  return Json{{"custom_prompt", ctx.config.with([](const config::Config& c) { return c.custom_prompt; })}};
}

Result<Json> set_custom_prompt(state::Ctx& ctx, std::string_view text) {
  if (auto r = change_settings(ctx, [&](config::Config& c) { c.custom_prompt = std::string(util::trim(text)); }); !r)
    return fail(std::move(r.error()));
  return settings_ok();
}

Json get_desktop_tools(state::Ctx& ctx) {
  return ctx.config.with([](const config::Config& c) {
    return Json{{"screen", c.tool_screen},
                {"mouse", c.tool_mouse},
                {"keyboard", c.tool_keyboard},
                {"diagram", c.tool_diagram},
                {"viewimage", c.tool_viewimage}};
  });
}

Result<Json> set_desktop_tools(state::Ctx& ctx, bool screen, bool mouse, bool keyboard, bool diagram, bool viewimage) {
  auto changed = change_settings(ctx, [&](config::Config& c) {
    c.tool_screen = screen;
    c.tool_mouse = mouse;
    c.tool_keyboard = keyboard;
    c.tool_diagram = diagram;
    c.tool_viewimage = viewimage;
  });
  if (!changed) return fail(std::move(changed.error()));
  audit::record(ctx, kSettingsActor, "desktop.tools", "set",
                Json{{"screen", screen}, {"mouse", mouse}, {"keyboard", keyboard}, {"diagram", diagram},
                     {"viewimage", viewimage}},
                true);
  return settings_ok();
}

Json get_syntax_check(state::Ctx& ctx) {
  return Json{{"enabled", ctx.config.with([](const config::Config& c) { return c.syntax_check; })}};
}

Result<Json> set_syntax_check(state::Ctx& ctx, bool enabled) {
  if (auto r = change_settings(ctx, [&](config::Config& c) { c.syntax_check = enabled; }); !r)
    return fail(std::move(r.error()));
  return settings_ok();
}

Json get_hotkey(state::Ctx& ctx) {
  return Json{{"hotkey", ctx.config.with([](const config::Config& c) { return c.hotkey_show; })}};
}

Result<Json> set_hotkey(state::Ctx& ctx, std::string_view hotkey, const HotkeyRegistrar& register_hotkey) {
  const std::string wanted(util::trim(hotkey));
  // Refused before it is registered: a record that outgrows its file could never be saved.
  const bool fits = ctx.config.with([&](const config::Config& c) {
    config::Config changed = c;
    changed.hotkey_show = wanted;
    return config::fits_file(changed);
  });
  if (!fits) return fail(state::settings_too_large("config.json"));
  const std::string old = ctx.config.with([](const config::Config& c) { return c.hotkey_show; });
  // The registration reads the hotkey from the record: it is there while it is tried.
  ctx.config.with([&](config::Config& c) { c.hotkey_show = wanted; });
  Result<void> registered = register_hotkey ? register_hotkey() : Result<void>{};
  // Saved through the check: the file may have grown since the look above.
  Result<void> saved = registered ? change_settings(ctx, [&](config::Config& c) { c.hotkey_show = wanted; })
                                  : Result<void>{};
  if (registered && saved) return settings_ok();
  ctx.config.with([&](config::Config& c) { c.hotkey_show = old; });
  // The old hotkey was let go by the attempt; whether it comes back changes nothing here.
  if (register_hotkey) (void)register_hotkey();
  if (!registered) return fail("快捷键注册失败（可能已被其他应用占用或格式非法）：{}", registered.error());
  return fail(std::move(saved.error()));
}

Json get_guard_limits(state::Ctx& ctx) {
  return ctx.config.with([](const config::Config& c) {
    return Json{{"word_repeat_max", c.word_repeat_max}, {"tool_loop_max", c.tool_loop_max}};
  });
}

Result<Json> set_guard_limits(state::Ctx& ctx, uint32_t word_repeat_max, uint32_t tool_loop_max) {
  auto changed = change_settings(ctx, [&](config::Config& c) {
    c.word_repeat_max = std::min(word_repeat_max, kGuardLimitMax);
    c.tool_loop_max = std::min(tool_loop_max, kGuardLimitMax);
  });
  if (!changed) return fail(std::move(changed.error()));
  audit::record(ctx, kSettingsActor, "guard.limits", "set",
                Json{{"word_repeat_max", word_repeat_max}, {"tool_loop_max", tool_loop_max}}, true);
  return settings_ok();
}

bool valid_approval_mode(std::string_view mode) { return mode == "allow_all" || mode == "auto" || mode == "ask"; }

Json get_behavior_settings(state::Ctx& ctx) {
  return ctx.config.with([](const config::Config& c) {
    const bool custom = c.blocked_words && !c.blocked_words->empty();
    return Json{{"auto_drive", c.auto_drive},
                {"auto_delegate", c.auto_delegate},
                {"subagent_max", c.subagent_max},
                {"tool_approval", c.tool_approval},
                {"moderation_enabled", c.moderation_enabled},
                {"compat_mode", c.compat_mode},
                {"blocked_words", custom ? *c.blocked_words : security::builtin_blocked_phrases()},
                {"blocked_words_custom", custom}};
  });
}

Result<Json> set_behavior_settings(state::Ctx& ctx, bool auto_drive, std::string_view tool_approval,
                                   bool moderation_enabled, std::optional<bool> auto_delegate,
                                   std::optional<bool> compat_mode, std::optional<uint32_t> subagent_max,
                                   const std::optional<std::vector<std::string>>& blocked_words) {
  // A typo must not quietly make every call wait: the mode is checked like set_tool_approval does.
  if (!valid_approval_mode(tool_approval)) return fail("无效的审批模式");
  std::optional<std::vector<std::string>> words;
  if (blocked_words) {
    words.emplace();
    for (const auto& w : *blocked_words)
      if (auto t = util::trim(w); !t.empty()) words->emplace_back(t);
  }
  auto changed = change_settings(ctx, [&](config::Config& c) {
    c.auto_drive = auto_drive;
    c.tool_approval = std::string(tool_approval);
    c.moderation_enabled = moderation_enabled;
    if (auto_delegate) c.auto_delegate = *auto_delegate;
    if (compat_mode) c.compat_mode = *compat_mode;
    if (subagent_max) c.subagent_max = std::clamp<uint32_t>(*subagent_max, 1, 8);
    // Nothing left: the built-in phrases apply again.
    if (words) c.blocked_words = words->empty() ? std::nullopt : words;
  });
  if (!changed) return fail(std::move(changed.error()));
  return settings_ok();
}

Json get_tool_env_settings(state::Ctx& ctx) {
  auto cfg = ctx.config.with([](const config::Config& c) { return std::pair{c.tool_timeout_secs, c.default_shell}; });
  return Json{{"tool_timeout_secs", cfg.first},
              {"default_shell", cfg.second},
              {"available_shells", toolenv::available_shells()}};
}

Result<Json> set_tool_env_settings(state::Ctx& ctx, uint32_t tool_timeout_secs, std::string_view default_shell) {
  auto changed = change_settings(ctx, [&](config::Config& c) {
    c.tool_timeout_secs = std::clamp<uint32_t>(tool_timeout_secs, 10, 600);
    c.default_shell = std::string(default_shell);
  });
  if (!changed) return fail(std::move(changed.error()));
  audit::record(ctx, kSettingsActor, "toolenv.settings", "set",
                Json{{"tool_timeout_secs", tool_timeout_secs}, {"default_shell", std::string(default_shell)}}, true);
  return settings_ok();
}

Json get_autostart(state::Ctx& ctx) {
  const bool stored = ctx.config.with([](const config::Config& c) { return c.autostart; });
  auto entry = platform::autostart::is_enabled();
  return Json{{"enabled", entry ? *entry : stored}};
}

Result<Json> set_autostart(state::Ctx& ctx, bool enabled) {
  const std::string_view target = enabled ? "true" : "false";
  const auto was = platform::autostart::is_enabled();
  auto changed = enabled ? platform::autostart::enable(app::kIdentifier) : platform::autostart::disable();
  if (!changed) {
    audit::record(ctx, "local-app", "settings.autostart", target, Json{{"error", changed.error()}}, false);
    return fail("Failed to update launch-at-login entry: {}", changed.error());
  }
  auto saved = change_settings(ctx, [&](config::Config& c) {
    c.autostart = enabled;
    ++c.revision;
  });
  if (!saved) {
    // Not kept: the entry goes back to what it was, so the setting and the entry still agree.
    if (was && *was != enabled) (void)(*was ? platform::autostart::enable(app::kIdentifier) : platform::autostart::disable());
    return fail(std::move(saved.error()));
  }
  audit::record(ctx, "local-app", "settings.autostart", target, Json{{"enabled", enabled}}, true);
  return Json{{"enabled", enabled}};
}

}  // namespace commands
