#pragma once
// The chat turn that the terminal and the seams of other modules run: the turn engine, with its
// progress forwarded as stream events.
#include <memory>

#include "terminal/out.hpp"
#include "terminal/turn.hpp"

namespace state {
class Ctx;
}

namespace app {

// A terminal turn driver on the turn engine.
std::shared_ptr<tui::TurnDriver> engine_driver();

// Gives the sub-agent tool and the background-job reporter the turn engine for their turns. A
// job's follow-up turn is printed to `shown` while a terminal mode has attached its output.
void install_turn_seams(state::Ctx& ctx, std::shared_ptr<tui::BackgroundOut> shown = nullptr);

}  // namespace app
