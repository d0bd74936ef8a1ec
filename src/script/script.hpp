#pragma once
// Embedded script runs (Lua 5.4) for tools of kind script. Every run gets a fresh interpreter
// with the call's arguments as the global "params", the functions http_get, now and to_json,
// and Lua's standard library without files, processes, modules or the debug library. A run
// blocks its thread until it ends; runs share nothing, so any number may run at once.
//
// The engine's limits act between instructions, and some code never gets there: a loop in an
// error handler or a finalizer, or a pattern that backtracks inside one library call. Tools
// therefore use run_isolated, which runs the same engine in a child process of this program
// that is killed once the budget has passed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace script {

using util::json::Json;

struct Limits {
  // Lua VM instructions per run, coroutines included; the next one fails the run.
  uint64_t max_operations = 500000;
  // Wall time from the start of the run; checked between instructions and by http_get.
  std::chrono::milliseconds budget{25000};
  // Nesting of brackets and blocks, counted afresh inside each function body.
  int max_nesting = 64;
  // Memory the interpreter may hold, so that a script cannot exhaust the process.
  size_t max_memory = size_t{256} << 20;
  // run_isolated: how long after the budget the child process is killed if it has not ended.
  std::chrono::milliseconds kill_grace{2000};
  // Longest code accepted. Compiling takes several times the code's size, and run_isolated holds
  // it in two processes: longer code is refused before anything is copied (code_too_long).
  size_t max_code = size_t{1} << 20;
};

// The refusal of code longer than `limit` bytes: "脚本执行失败: script code is larger than {}"
// ("1 MiB" for a whole number of MiB, else "{n} bytes").
std::string code_too_long(size_t limit);

// Runs `code` with `params` in scope. The value of a script that is one expression is that
// expression (it is compiled as "return <code>" first); otherwise it is what a top-level
// return gives, or null. Errors: "参数转换失败: {}" when the arguments do not convert,
// "脚本执行失败: {}" for code over max_code, a compile error, a run-time error or an exhausted
// limit.
Result<Json> run(std::string_view code, const Json& params, const Limits& limits = {});

// The argument by which this program serves one isolated run (child_main); the entry point
// checks for it before anything else.
inline constexpr std::string_view kChildArg = "--qav-script-run";

// Runs `code` as run() does, in a child process of child_program() with its own process group.
// The child is killed when the budget has passed by `kill_grace`, or when `stop` is requested,
// and the run then fails with "脚本执行失败: script time budget exhausted" (or "... script run
// cancelled"). Results and the other error texts are those of run(); what the script prints
// goes to this process's standard error.
Result<Json> run_isolated(std::string_view code, const Json& params, const Limits& limits = {},
                          std::stop_token stop = {});

// The program that run_isolated starts with kChildArg: this executable unless set otherwise
// (the test suites set the built program). Any thread.
void set_child_program(std::filesystem::path program);
std::filesystem::path child_program();

// The child's side: reads one request from standard input, runs it, writes the answer to
// standard output and returns the exit code (0 once a request was read).
int child_main();

// The first place where `code` nests brackets and blocks deeper than `max_depth`, as an error
// text with its line ("script:3: ..."); none when the code stays within the limit. Function
// bodies start counting from zero. Text that does not tokenise is left to the compiler.
std::optional<std::string> nesting_error(std::string_view code, int max_depth);

// The answer of http_get for a response: {"status":N,"body":"..."} with the body made valid
// UTF-8 and cut to 4000 bytes (at a character boundary, then "…").
std::string http_answer(int status, std::string_view body);

}  // namespace script
