#pragma once
// Language runtimes: the interpreters and compilers that script tools and code runs use
// ("runtimes.json"). Detection probes a fixed table of commands on this machine; the shared list
// of the context (runtime::Store) is changed only by the operations in runtime/store.hpp.
//
// Programs are looked up on PATH in this process; only the version commands are started, through
// the process module, all rows at once, each ended after kProbeLimit: a program that hangs cannot
// stall detection. Detection blocks its thread until its slowest probe is done and touches
// nothing shared; call it outside any lock. The version commands run with a home folder of their
// own that mirrors the user's (see probe), so that what they write stays out of the user's home.
#include <chrono>
#include <stop_token>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/record_fields.hpp"
#include "util/result.hpp"

namespace runtime {

// The mode of a record read without one.
std::string default_mode();

struct Runtime {
  std::string id;
  std::string name;
  std::string path;
  std::string version;
  std::string lang;
  std::string mode = default_mode();
  std::vector<std::string> run_args;
  bool manual = false;
  bool enabled = true;
  // Why the program cannot be used (its version command failed or printed an error); empty
  // when it can. Such a runtime has no version.
  std::string unusable;

  bool operator==(const Runtime&) const = default;
};

// How long one version command may run before it is killed.
inline constexpr std::chrono::milliseconds kProbeLimit{10000};

// One row of the detection table.
struct Candidate {
  std::string_view command;
  std::string_view name;
  std::string_view lang;
  std::string_view mode;
  std::string_view version_args;  // split at spaces; "script:..." is a script file to run
};

// The 25 commands that detection probes, in order.
const std::vector<Candidate>& candidates();

// What a probe found: where the program is, and its version or why it cannot be used.
struct Found {
  std::string path;
  std::string version;   // the first line of its output, "unknown" when it printed nothing
  std::string unusable;  // set instead of the version: the error it printed
  bool operator==(const Found&) const = default;
};

// Finds `command` (on PATH as `which` would, then in the usual install folders) and reads its
// version by running it with `version_args`; none when it is not found, cannot start, times out,
// or fails without printing anything. A version command that fails, or whose first line is an
// error ("error: …", "fatal: …"), gives no version: its error line (standard error first) says
// why the program cannot be used.
// The command runs with a home of its own that mirrors the user's (proc::ShadowHome): version
// managers and toolchains installed there answer as usual, while what the command creates there
// (rustup's settings without a toolchain, say) goes with the probe.
std::optional<Found> probe(std::string_view command, std::string_view version_args,
                           std::chrono::milliseconds limit = kProbeLimit, std::stop_token stop = {});

// The runtimes found on this machine, in table order. "python3" is probed only when "python"
// was not found, and takes the id "python".
// A stop ends the probes still running (their process groups killed); they count as not found.
std::vector<Runtime> detect(std::chrono::milliseconds limit = kProbeLimit, std::stop_token stop = {});

// A copy of the first runtime with exactly this id; for "py" with no such runtime, the first
// whose lang is "py".
std::optional<Runtime> get(const std::vector<Runtime>& list, std::string_view id);

}  // namespace runtime

template <>
struct util::json::Record<runtime::Runtime> {
  using T = runtime::Runtime;
  static constexpr std::string_view name = "Runtime";
  static constexpr auto fields = std::tuple{field("id", &T::id),
                                            field("name", &T::name),
                                            field("path", &T::path),
                                            field("version", &T::version),
                                            field("lang", &T::lang),
                                            field("mode", &T::mode, kDefault),
                                            field("run_args", &T::run_args, kDefault),
                                            field("manual", &T::manual, kDefault),
                                            field("enabled", &T::enabled, kDefault),
                                            field("unusable", &T::unusable, kDefault | kSkipIfEmpty)};
};
