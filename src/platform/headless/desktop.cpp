// Stand-ins for a build without desktop support: every call says so.
#include "platform/input.hpp"
#include "platform/screen.hpp"

namespace platform {

namespace {
constexpr const char* kNoDesktop = "this build of QAV has no desktop support";
}

Result<std::unique_ptr<InputSession>> open_input() { return fail(kNoDesktop); }
Result<std::vector<DisplayInfo>> list_displays() { return fail(kNoDesktop); }
Result<Capture> capture_display(const DisplayInfo&) { return fail(kNoDesktop); }

}  // namespace platform
