#pragma once
// Embedded script runs (Lua 5.4) for tools of kind script. Every run gets a fresh interpreter
// with the call's arguments as the global "params", the functions http_get, now and to_json,
// and Lua's standard library without files, processes, modules or the debug library. A run
// blocks its thread until it ends; runs share nothing, so any number may run at once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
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
};

// Runs `code` with `params` in scope. The value of a script that is one expression is that
// expression (it is compiled as "return <code>" first); otherwise it is what a top-level
// return gives, or null. Errors: "参数转换失败: {}" when the arguments do not convert,
// "脚本执行失败: {}" for a compile error, a run-time error or an exhausted limit.
Result<Json> run(std::string_view code, const Json& params, const Limits& limits = {});

// The first place where `code` nests brackets and blocks deeper than `max_depth`, as an error
// text with its line ("script:3: ..."); none when the code stays within the limit. Function
// bodies start counting from zero. Text that does not tokenise is left to the compiler.
std::optional<std::string> nesting_error(std::string_view code, int max_depth);

// The answer of http_get for a response: {"status":N,"body":"..."} with the body made valid
// UTF-8 and cut to 4000 bytes (at a character boundary, then "…").
std::string http_answer(int status, std::string_view body);

}  // namespace script
