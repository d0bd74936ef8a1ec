#pragma once
// The generated shell context: what the program carries for its shell, built once at start on a
// thread of its own with an 8 MiB stack: the product name, version and identifier (app/version.hpp
// holds them), the subtitle, the default window icon (32 x 32 RGBA, which the tray shows too)
// and the embedded front end (assets/table.hpp) that the app's URI scheme serves.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace assets {
class Table;
}

namespace app {

struct ShellContext {
  std::string product_name = "QAV";
  std::string subtitle;
  // The default window icon: RGBA pixels of a square of icon_size.
  int icon_size = 0;
  std::vector<uint8_t> icon_rgba;
  std::string identifier;
  std::string version;
  // The web front end: the app's scheme serves it (assets/serve.hpp).
  const assets::Table* assets = nullptr;
  std::string scheme = "qav";
  std::string asset_scheme = "qav-asset";
  std::string entry_url = "qav://app/";
};

// Builds the context (the work done on the large-stack thread).
Result<ShellContext> build_shell_context();

// Runs build_shell_context on a new thread with a stack of 8,388,608 bytes and waits for it.
// A thread that cannot be created ends the process with "unable to create thread with 8MiB
// stack"; a failed build, with a message and exit code 101.
std::shared_ptr<const ShellContext> build_shell_context_on_large_stack();

}  // namespace app
