#pragma once
// The workspace sandbox: with a root in effect, the paths of the file tools and the working
// directory of shell commands must lie inside it. The root is the process's own override (set
// by the terminal interface) when there is one, else the configured `workspace_root`; a blank
// value counts as none, and with no root nothing is checked.
//
// A path is first folded lexically ("." dropped, ".." removes the component before it, never
// above "/"), relative paths joined onto the root. Containment is then judged on where the path
// really leads: the deepest part of it that exists is resolved through its symbolic links (a
// dangling link is followed to its target too), the rest is taken as written, and the root is
// resolved the same way. So a link inside the root cannot lead out of it. The folded path is what
// callers get back.
//
// Only paths are checked: a shell command started in the root may still reach any file.
//
// Stateless; every function is safe from any thread. The context forms read the root afresh on
// every call, taking the override lock and the configuration lock one after the other.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace state {
class Ctx;
}

namespace sandbox {

namespace fs = std::filesystem;

// The root in effect for an override and a configured root: the override when set, else the
// configured root; blank values count as none. The value is used as given (not trimmed).
std::optional<fs::path> effective_root(const std::optional<fs::path>& override_root,
                                       const std::optional<std::string>& configured_root);

// The folded path for `path`, or the refusal
// "路径 `{path}` 越出工作区沙箱 `{root}`；文件操作只允许在工作区内进行". Without a root, `path` unchanged.
Result<fs::path> resolve_path(const std::optional<fs::path>& root, std::string_view path);

// The working directory for a shell command: a non-blank `dir` through resolve_path (as text,
// invalid UTF-8 replaced), else the root as text, else none (the program's own directory).
Result<std::optional<std::string>> resolve_cwd(const std::optional<fs::path>& root,
                                               const std::optional<std::string>& dir);

// The same three, with the root read from the context.
std::optional<fs::path> effective_root(state::Ctx& ctx);
Result<fs::path> resolve_path(state::Ctx& ctx, std::string_view path);
Result<std::optional<std::string>> resolve_cwd(state::Ctx& ctx, const std::optional<std::string>& dir);

// Lexical folding alone: "." dropped, ".." removes the previous component (never above "/").
fs::path fold(const fs::path& p);

}  // namespace sandbox
