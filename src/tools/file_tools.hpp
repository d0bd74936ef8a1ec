#pragma once
// The file tools the model works with: "read_file" (a numbered window of a text file's lines),
// "write_file" (creates or replaces a whole file, creating its folders) and "edit" (replaces an
// exact piece of text, or a range of the numbers read_file shows, then runs the syntax check).
// Every path goes through the workspace sandbox first. Results are JSON objects, failures the
// plain texts the model reads.
//
// Only regular files up to kMaxFileBytes are read, so a FIFO, a device or a huge log never hangs
// or floods a call. Files are replaced through a temporary file in the same folder and a rename,
// keeping their permission bits, so a failed write leaves the old file whole; writes of one file
// by the tools of one context run one at a time, so two edits in one round both land.
//
// Handlers run on the caller's thread and block on file work and the syntax check.
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace tools {

inline constexpr size_t kMaxFileBytes = 20u * 1024 * 1024;

// Registers the "read_file", "write_file" and "edit" handlers in ctx.backends.
void install_file_tools(state::Ctx& ctx);

// A text's lines as the tools count them: split at "\n", a "\r" before it belongs to the line
// break, a last line without "\n" counts, the empty text has none.
struct Line {
  std::string text;
  std::string eol;  // "\n", "\r\n", or "" for a last line without a break
};
std::vector<Line> split_lines(std::string_view text);

}  // namespace tools
