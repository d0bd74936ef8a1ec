#pragma once
// Desktop control: one display captured to a PNG file, and synthetic mouse and keyboard input
// driven by a tool call's arguments. Every function is synchronous and blocks its thread (the
// mouse actions pause between steps), so callers run them on the blocking pool. None keeps
// state between calls: each input call opens its own platform session and closes it on return,
// which lets go of any key it left down. Errors are the texts the model sees.
//
// Input calls that must not interleave on the desktop take an InputTurn first: turns are served
// process-wide in the order they were taken.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/input.hpp"
#include "util/result.hpp"

namespace util {
struct RgbaImage;
}

namespace desktop_ctl {

using Json = nlohmann::json;

// A crop rectangle in pixels of the captured image, origin top-left.
struct Rect {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Rect&) const = default;
};

// ---- Screen ----------------------------------------------------------------------------------

// Captures display `display` (0 = primary, then the others), crops it when `crop` is given and
// writes it as "shot_<local time %Y%m%d_%H%M%S + milliseconds>.png" into `image_dir` (created
// when missing). Returns the file's full path as UTF-8 text.
Result<std::string> screenshot(const std::filesystem::path& image_dir, size_t display, std::optional<Rect> crop);

// The crop rectangle moved and cut so that it lies on a width × height image and is at least
// one pixel wide and high.
Rect clamp_crop(uint32_t width, uint32_t height, Rect r);

// Writes `img` as a new PNG file named after `at` in `dir`. A name already taken (two shots in
// one millisecond) gets "_1", "_2", ... before ".png"; an existing file is never replaced.
Result<std::filesystem::path> save_shot(const std::filesystem::path& dir, const util::RgbaImage& img,
                                        std::chrono::system_clock::time_point at);

// ---- Input -----------------------------------------------------------------------------------

// The key of a name such as "Enter", "pageup" or "F5" (compared after full Unicode
// lower-casing); none for any other name.
std::optional<platform::NamedKey> named_key(std::string_view name);

// Opens an input session: "输入合成初始化失败: {}" with the platform's reason on failure.
Result<std::unique_ptr<platform::InputSession>> open_input();

// The text of a failed input step.
std::string ie2s(std::string_view platform_message);

// Runs a mouse action ("position", "move", "click", "double_click", "right_click", "drag",
// "scroll") with its arguments ("x", "y", "x2", "y2", "dx", "dy") read from `args`. A drag
// lets go of the left button on every path once it pressed it.
Result<Json> mouse(std::string_view action, const Json& args);
// The same on a session the caller opened.
Result<Json> mouse(platform::InputSession& session, std::string_view action, const Json& args);

// Runs a keyboard action: "type" ("text") or "key" ("key" with the flags "cmd", "ctrl",
// "shift", "option").
Result<Json> keyboard(std::string_view action, const Json& args);
Result<Json> keyboard(platform::InputSession& session, std::string_view action, const Json& args);

// A place in the process-wide queue of input calls. take() is cheap and never waits; wait()
// blocks until every turn taken earlier has ended (been destroyed). Movable, not copyable.
class InputTurn {
 public:
  static InputTurn take();
  InputTurn(InputTurn&& o) noexcept : ticket_(o.ticket_) { o.ticket_.reset(); }
  InputTurn& operator=(InputTurn&& o) noexcept;
  InputTurn(const InputTurn&) = delete;
  ~InputTurn();
  void wait() const;

 private:
  explicit InputTurn(uint64_t t) : ticket_(t) {}
  std::optional<uint64_t> ticket_;
};

}  // namespace desktop_ctl
