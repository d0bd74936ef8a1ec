#pragma once
// The desktop's opener and file manager, for the paths and links the user asks to open: the
// freedesktop opener program (xdg-open) and the file manager's D-Bus interface
// (org.freedesktop.FileManager1). Programs are started with argument lists, never through a
// shell. Blocking; any thread.
#include <chrono>
#include <filesystem>
#include <string>

#include "util/result.hpp"

namespace platform {

// How one run of the opener went.
struct OpenerRun {
  bool finished = false;  // it exited within the wait
  bool success = false;   // ... with status 0
  std::string err;        // what it wrote to standard error by then
};

// Starts the opener with `target` as its one argument and waits up to `wait` for it to exit. An
// opener still running then (some run the application in the foreground) is left to run and is
// reaped in the background. The error is the system's text when it cannot be started.
Result<OpenerRun> xdg_open(const std::string& target, std::chrono::milliseconds wait);

// Asks the session's file manager to show `path` selected in its folder; false when none
// answers within a few seconds.
bool show_in_file_manager(const std::filesystem::path& path);

// The file:// URI of an absolute path; every byte but unreserved ones and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& path);

}  // namespace platform
