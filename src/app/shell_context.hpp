#pragma once
// The generated shell context: what the program carries for its shell, built once at start on a
// thread of its own with an 8 MiB stack (the front end's asset table can be large): the product
// name and subtitle, the default window icon and the front-end pages of the app's URI scheme.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace app {

struct ShellContext {
  std::string product_name = "QAV";
  std::string subtitle;
  // The default window icon: RGBA pixels of a square of icon_size.
  int icon_size = 0;
  std::vector<uint8_t> icon_rgba;
  // Front-end assets by path ("/index.html"): MIME type and bytes.
  struct Asset {
    std::string mime;
    std::string body;
  };
  std::map<std::string, Asset, std::less<>> assets;
  std::string scheme = "qav";
  std::string entry_url = "qav://app/index.html";

  const Asset* asset(std::string_view path) const;
};

// Builds the context (the work done on the large-stack thread).
Result<ShellContext> build_shell_context();

// Runs build_shell_context on a new thread with a stack of 8,388,608 bytes and waits for it.
// A thread that cannot be created ends the process with "unable to create thread with 8MiB
// stack"; a failed build, with a message and exit code 101.
std::shared_ptr<const ShellContext> build_shell_context_on_large_stack();

}  // namespace app
