#pragma once
// The window's ties to the desktop: the run-as-administrator choice, opening a path or a link
// with the desktop's opener, and saving a copy of a file through the save dialog.
//
// The desktop application never runs as root here: a request to change the current state is
// recorded and refused, and the stored choice stays as it was.
//
// open_path and save_file_as block (the opener, the dialog) and run on threads of their own,
// never on the window's; open_external only starts the opener.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace commands {

// Whether this process runs as the superuser (effective user id 0).
bool is_elevated();

// {"active": is_elevated(), "enabled": the stored choice}.
util::json::Json get_elevation(state::Ctx& ctx);

// Switches the run-as-administrator choice. The state the process already has is stored at once
// (revision + 1). Any other is refused by relaunch_with_elevation, audited twice
// ("settings.elevation", then its failure), the guardian re-armed, the configuration unchanged.
// On a successful relaunch `exit` ends this instance.
Result<util::json::Json> set_elevation(state::Ctx& ctx, bool enabled, const std::function<void(int)>& exit);

// Starts this program again as root (`elevate`) or as the desktop's user. Never done on this
// platform: fails with "提权启动失败: {}" or "降权启动失败: {}".
Result<void> relaunch_with_elevation(const std::filesystem::path& exe, const std::string& data_dir, bool elevate);

// How long open_path waits for the opener before it counts the opening as started.
inline constexpr std::chrono::seconds kOpenerWait{5};

// Opens a file or folder with the desktop's opener, or with `reveal` shows it in the file
// manager. The path is normalised (normalize_user_path); a relative one that does not exist is
// looked up in the data directory. An executable file or a ".desktop" entry is revealed, never
// opened: the opener could run it.
Result<void> open_path(state::Ctx& ctx, std::string_view path, bool reveal);

// Opens an http(s) link in the browser without waiting ("仅支持 http(s) 链接" otherwise).
Result<void> open_external(std::string_view url);

// Runs a function on the window's thread (ipc::App::on_ui).
using UiRunner = std::function<void(std::function<void()>)>;

// Saves a copy of a file, or of the bytes of a Base64 data URL, where the user chooses in the
// save dialog titled "保存为". The chosen path, or none when the dialog was cancelled.
Result<std::optional<std::string>> save_file_as(const UiRunner& on_ui, std::string_view source,
                                                const std::optional<std::string>& suggested_name,
                                                std::stop_token stop = {});

}  // namespace commands
