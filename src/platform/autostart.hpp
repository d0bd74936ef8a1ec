#pragma once
// Start at login as an XDG autostart entry: "$XDG_CONFIG_HOME/autostart/qav.desktop" (the
// configuration folder falls back to "~/.config"). The entry starts this executable with no
// arguments and names the window's class (the application identifier, which the caller hands
// in) as its StartupWMClass. Plain files only: any thread, any run mode.
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace platform::autostart {

// Where the entry lives; fails without XDG_CONFIG_HOME and HOME.
Result<std::filesystem::path> entry_path();

// Whether the entry exists and is not marked hidden.
Result<bool> is_enabled();
// Writes the entry (through a temporary file) for `exe`, the running executable when empty.
Result<void> enable(std::string_view app_id, const std::filesystem::path& exe = {});
// Removes the entry; a missing one is no error.
Result<void> disable();
// Brings the entry in line with the setting `want`: on, an entry that is missing, hidden or not
// what enable() writes for `exe` (an earlier version's, say) is written, and one that is already
// so is left untouched; off, an enabled entry is removed. A failed look at the entry counts as
// none.
Result<void> sync(bool want, std::string_view app_id, const std::filesystem::path& exe = {});

// The entry's text for `exe` (its Exec line quoted by the desktop-entry rules).
std::string entry_text(const std::filesystem::path& exe, std::string_view app_id);

}  // namespace platform::autostart
