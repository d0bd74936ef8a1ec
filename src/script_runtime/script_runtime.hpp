#pragma once
// External script runs: a piece of code run with one of the language runtimes ("runtimes.json"),
// the call's parameters as compact JSON on its standard input, a time limit and an 8 MiB cap per
// output stream. What it prints becomes the result: its trimmed standard output parsed as JSON,
// else {"stdout": text}; a failing program gives an error text.
//
// By the runtime's mode the code is a script passed to the interpreter ("interpret" and anything
// unknown), extra words for the runtime's program ("exec"), or one source file that is built in a
// temporary folder and run ("compile": C, C++, Rust, Swift; Go and Java run from source).
//
// Scripts and sources are written with O_EXCL|O_NOFOLLOW and mode 0600 inside a private folder
// made by mkdtemp in the system's temporary directory; the folder is removed after the run.
// At the limit or the cap the child's whole process group is ended, and so it is when the caller's
// stop token is triggered (the caller gave the run up). One limit covers the whole run: for
// compiled languages the build and the program share it.
//
// Every function blocks the calling thread until the run is over: call it on the blocking pool.
// Runs share nothing but the runtime list, read once at the start.
#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "proc/process.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"
#include "util/task.hpp"

namespace state {
class Ctx;
}

namespace script_runtime {

namespace fs = std::filesystem;
using Json = nlohmann::json;

inline constexpr size_t kOutputCap = 8 * 1024 * 1024;  // per stream
inline constexpr size_t kErrorCap = 4000;             // error messages, compiler output
inline constexpr size_t kResultCap = 8000;            // successful output

// What a finished child left: both output streams and its wait status.
struct RunOutput {
  std::string out;
  std::string err;
  proc::ExitStatus status{0};
};

// Runs `code` with the registered runtime `runtime_id` (see runtime::get): "Runtime `{}` is not
// registered; refresh the runtime detection on the Tools page first" when there is none.
Result<Json> run(state::Ctx& ctx, std::string_view runtime_id, std::string_view code,
                 const std::optional<Json>& params, std::chrono::seconds limit, std::stop_token stop = {});

// The same with the runtime record given. Interpreted runs start in toolhomes of `data_dir`, and
// Python runs use the tool virtual environment when it exists.
Result<Json> run(const fs::path& data_dir, const runtime::Runtime& rt, std::string_view code,
                 const std::optional<Json>& params, std::chrono::seconds limit, std::stop_token stop = {});

// Compile mode: builds the source in a fresh private folder, runs the program and removes the
// folder. The build and the run share the limit: one deadline, taken before the build.
Result<Json> run_compiled(const runtime::Runtime& rt, std::string_view code, const std::optional<Json>& params,
                          std::chrono::seconds limit, std::stop_token stop = {});

// Starts `cmd` (standard input: the parameters when given, else the null device) and watches it:
// "Failed to start runtime: {}", "Failed to wait for process: {}",
// "Execution aborted: output exceeded 8MB cap, process killed",
// "Execution timed out ({}s), process killed", "Execution cancelled, process killed" (on `stop`).
Result<RunOutput> run_with_limit(proc::Command cmd, const std::optional<Json>& params, std::chrono::seconds limit,
                                 std::stop_token stop = {});

// As run_with_limit with a deadline given: `limit` only names the time in the time-out message.
Result<RunOutput> run_until(proc::Command cmd, const std::optional<Json>& params, const util::Deadline& deadline,
                            std::chrono::seconds limit, std::stop_token stop = {});

// The result of a run: errors pass through; a non-zero status gives
// "Execution failed (exit code Some(N)|None): {message}".
Result<Json> finalize(Result<RunOutput> out);

// Creates `path` (it must not exist; a link there is not followed) with mode 0600 and writes
// `bytes` into it.
Result<void> write_private(const fs::path& path, std::string_view bytes);

// A new folder of mode 0700 in the system's temporary directory, named `prefix` and six random
// characters.
Result<fs::path> make_private_dir(std::string_view prefix);

// Makes run() the registry's runner of interpreter tools.
void install_interpreter_runner(state::Ctx& ctx);

}  // namespace script_runtime
