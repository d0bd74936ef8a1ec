#pragma once
// Putting a "qav" command-line link to the running program on the user's search path. The link
// goes to $QAV_CLI_DIR when set, else to /usr/local/bin, else to ~/.local/bin. A file named
// "qav" that is not a symbolic link is never replaced: it may be another program.
#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace commands {

// Installs the link and audits "cli.install"; answers {"hint", "path"} or the error text.
Result<nlohmann::json> install_cli_impl(state::Ctx& ctx);

// One link "qav" in `dir` (created with its parents) pointing to `target`. "hint" is empty for a
// directory under /usr, else a request to put the directory on PATH.
Result<nlohmann::json> install_cli_into(const std::filesystem::path& dir, const std::filesystem::path& target);

}  // namespace commands
