#pragma once
// The built-in tools "screen", "mouse" and "keyboard". Each checks its configuration switch
// before anything else, reads its arguments, runs the desktop_ctl call as one job on the
// blocking pool and waits for it. A stopped wait returns "Tool call cancelled" at once; the job
// still runs to its end and its result is dropped.
//
// Mouse and keyboard jobs take their place in the process-wide input queue when the tool is
// called, so the input of calls made one after another never interleaves on the desktop, even
// when they run at the same time.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "desktop_ctl/desktop_ctl.hpp"
#include "util/result.hpp"

namespace registry {

// The refusals while a switch (tool_screen, tool_mouse, tool_keyboard) is off.
inline constexpr std::string_view kScreenOff =
    "screen 能力未开启：请在 设置 → AI 行为设置 → 工具权限 打开（macOS 首次使用还需在 系统设置 → 隐私与安全性 → 屏幕录制 中授权）";
inline constexpr std::string_view kMouseOff =
    "mouse 能力未开启：请在 设置 → AI 行为设置 → 工具权限 打开（macOS 首次使用还需在 系统设置 → 隐私与安全性 → 辅助功能 中授权）";
inline constexpr std::string_view kKeyboardOff =
    "keyboard 能力未开启：请在 设置 → AI 行为设置 → 工具权限 打开（macOS 首次使用还需在 系统设置 → 隐私与安全性 → 辅助功能 中授权）";

// The bodies of the blocking jobs: the desktop_ctl calls, their outcome unchanged.
Result<std::string> screen_task(const std::filesystem::path& image_dir, size_t display,
                                std::optional<desktop_ctl::Rect> region);
Result<nlohmann::json> mouse_task(const std::string& action, const nlohmann::json& params);
Result<nlohmann::json> keyboard_task(const std::string& action, const nlohmann::json& params);

// "screen": `display` (a count, else 0) and the crop region `x`, `y`, `width`, `height` (used
// only when all four are counts, each taken modulo 2^32). Ok: {"image", "note", "path"}.
Result<nlohmann::json> screen_tool(bool enabled, const nlohmann::json& params, const std::filesystem::path& image_dir,
                                   std::stop_token stop = {});
// "mouse" and "keyboard": `action` must be a string; the backend reads the rest.
Result<nlohmann::json> mouse_tool(bool enabled, const nlohmann::json& params, std::stop_token stop = {});
Result<nlohmann::json> keyboard_tool(bool enabled, const nlohmann::json& params, std::stop_token stop = {});

}  // namespace registry
