#pragma once
// Full-screen terminal mode joined to the terminal's line handler: each submitted line goes
// through the same slash commands and chat turn as line mode.
#include <memory>

#include "terminal/entry.hpp"

namespace app {

// The terminal's full-screen branch. Returns only when the terminal could not be set up (line
// mode runs then); otherwise ends the process.
void run_full_screen(const std::shared_ptr<state::Ctx>& ctx, const tui::AppHandle& app);

}  // namespace app
