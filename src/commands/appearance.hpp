#pragma once
// The window's background colour as the page last drew it ("window.json" in the data directory:
// {"background": "#rrggbb"}). The page keeps its theme in the web view's own storage, which the
// desktop cannot read before the page runs; the page mirrors the colour here so that the next
// window starts with it. Any thread.
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace commands {

// Stores the colour ("#" and six hexadecimal digits, either case; stored in lower case):
// "颜色格式应为 #RRGGBB" otherwise. Writes only when it changed. {"background": colour}.
Result<nlohmann::json> set_window_background(state::Ctx& ctx, std::string_view color);

// Whether `c` is a hex colour: #rgb, #rgba, #rrggbb or #rrggbbaa. Colours drawn into the page's
// styles are kept only in this form.
bool hex_colour(std::string_view c);

// The stored colour, or empty when there is none or the file does not read.
std::string stored_window_background(const std::filesystem::path& data_dir);

}  // namespace commands
