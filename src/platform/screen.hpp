#pragma once
// Screen capture: the displays of the desktop and the pixels of one of them. Both calls open
// their own connection to the display server and may run on any thread at once. Failures are
// Result errors with the platform's message (no display, a Wayland session, a protocol error).
#include <cstdint>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace platform {

// One display as a rectangle of the global screen space.
struct DisplayInfo {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string name;
};

// Pixels as RGBA, 8 bits per channel, row after row without padding.
struct Capture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

// The displays, the primary one first, then the others in the server's order.
Result<std::vector<DisplayInfo>> list_displays();

// The current pixels of that display.
Result<Capture> capture_display(const DisplayInfo& display);

}  // namespace platform
