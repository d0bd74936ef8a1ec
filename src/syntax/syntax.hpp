#pragma once
// The quick syntax check that follows a line-range edit: by the file's extension, "node --check"
// for JavaScript, a Python interpreter's ast.parse for Python, the JSON parser for JSON; any other
// file is not checked. A check yields nothing (fine, switched off, unchecked kind, or no checker
// could answer) or one finding, the checker's condensed report. Nothing inside a check is an
// error of the tool: the file is already written and a finding only asks the model to repair it.
//
// Every checker process gets an empty standard input and at most 5 seconds; past that, or when
// `stop` is requested, its process group is killed and it counts as no answer. Stateless; any
// thread. The calls block while a checker runs.
#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "proc/process.hpp"
#include "util/json.hpp"

namespace state {
class Ctx;
}

namespace syntax {

inline constexpr std::chrono::seconds kCheckerLimit{5};
// The limit run_cmd applies, kCheckerLimit unless set. Tests of what the checkers report raise
// it, so that a starved machine does not turn a finding into a time-out.
std::chrono::milliseconds checker_limit();
void set_checker_limit(std::chrono::milliseconds limit);
// How much of a checker's report reaches the model.
inline constexpr size_t kReportLines = 8;
inline constexpr size_t kReportBytes = 1200;

// The Python program each interpreter runs on the file (given as its one argument). "utf-8-sig"
// so that a byte-order mark is not taken for a syntax error.
inline constexpr std::string_view kPythonProgram =
    "import ast,sys;ast.parse(open(sys.argv[1],encoding='utf-8-sig').read())";

// What a checker process left behind.
struct RunOutput {
  proc::ExitStatus status{0};
  std::string out, err;
};

// Reads the `syntax_check` switch (no finding when off), then runs the checker for the path's
// extension.
std::optional<std::string> check(state::Ctx& ctx, const std::string& path, std::stop_token stop = {});

// The extension that chooses the checker: the text after the last "." of the file name, ASCII
// letters lower-cased; empty for a name without "." or whose only "." is its first character.
std::string extension_of(std::string_view path);

// "node --check <path>": a failed run's standard error, condensed. An extension written in
// capitals, which node would refuse as unknown, is checked through standard input instead.
std::optional<std::string> check_node(const std::string& path, std::stop_token stop = {});

// The tool environment's Python, then "python", then "python3": the first one that reports a
// syntax error (SyntaxError, IndentationError or TabError) gives its condensed standard error;
// one that succeeds ends the check without a finding; any other outcome (not installed, over
// its time, another failure) passes the file to the next interpreter.
std::optional<std::string> check_python(state::Ctx& ctx, const std::string& path, std::stop_token stop = {});

// Parses the file as exactly one JSON value: "JSON parse error: {}" with the parser's message
// (line and column) on failure; nothing when the file cannot be read.
std::optional<std::string> check_json(const std::string& path);

// Runs a checker with empty standard input (or `input`) and both outputs captured: nothing when
// it cannot start, passes checker_limit() or is stopped (its group is then killed).
std::optional<RunOutput> run_cmd(const proc::Command& cmd, std::stop_token stop = {},
                                 std::optional<std::string> input = std::nullopt);

// The first `n` lines of `bytes` that are not blank (invalid UTF-8 replaced, lines kept as they
// are but for a "\r" before the "\n"), joined by "\n"; past kReportBytes cut at a character
// boundary with " …(truncated)" appended.
std::string first_lines(std::string_view bytes, size_t n);

// With a finding: sets "syntax_warning" on an object result and sends "syntax-warning"
// {"error", "path", "session"} to the front ends (also when the result is no object). Without
// one the result comes back unchanged and nothing is sent.
util::json::Json annotate(state::Ctx& ctx, const std::optional<std::string>& session_id, const std::string& path,
                          const std::optional<std::string>& finding, util::json::Json result);

}  // namespace syntax
