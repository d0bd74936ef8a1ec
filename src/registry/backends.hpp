#pragma once
// The backends of a process's tools: the handlers of built-in tools, by handler name, the
// runners of interpreter and script tools, and the pool on which those runs block. Start-up
// installs them into the context; the dispatcher looks them up for each call. Any thread; a
// lookup returns a copy, so no lock is held while a backend runs.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "ai/records.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace state {
class Ctx;
}
namespace util {
class Pool;
}

namespace registry {

// A built-in tool's handler: (context, parameters, caller name, session id, stop) → result.
using BuiltinHandler =
    std::function<Result<util::json::Json>(state::Ctx&, const util::json::Json& params, const std::string& invoked_by,
                                           const std::optional<std::string>& session_id, std::stop_token)>;

// Runs an interpreter tool's code with a registered runtime, ending its process after
// `limit_secs` or once `stop` is requested. Blocking; runs on the blocking pool.
using InterpreterRunner =
    std::function<Result<util::json::Json>(state::Ctx&, const std::string& runtime, const std::string& code,
                                           const util::json::Json& params, uint32_t limit_secs, std::stop_token stop)>;

// Runs a script tool's code in the embedded engine, ending the run at its budget or once `stop`
// is requested. Blocking; runs on the blocking pool.
using ScriptRunner =
    std::function<Result<util::json::Json>(const std::string& code, const util::json::Json& params, std::stop_token stop)>;

// Runs one chat turn of an existing session with `message` as the user's message (no images)
// and returns the session's messages after it, or the turn's error text. This is how a
// sub-agent's turn is run; whoever builds the process installs the engine here. A stopped
// `stop` asks the turn to stop acting as soon as it can. Blocking.
using SubTurnRunner = std::function<Result<std::vector<ai::ChatMessage>>(
    state::Ctx&, const std::string& session_id, const std::string& message, std::stop_token stop)>;

class Backends {
 public:
  // Installs (or with an empty function removes) the handler named `handler`.
  void set_builtin(const std::string& handler, BuiltinHandler fn);
  // The handler of that name; empty when none is installed.
  BuiltinHandler builtin(std::string_view handler) const;

  void set_interpreter(InterpreterRunner fn);
  InterpreterRunner interpreter() const;

  // Empty: the dispatcher's own (script::run_isolated with the standard limits).
  void set_script(ScriptRunner fn);
  ScriptRunner script() const;

  // The pool on which script and interpreter runs block; none: util::Pool::global().
  void set_blocking_pool(std::shared_ptr<util::Pool> pool);
  std::shared_ptr<util::Pool> blocking_pool() const;

  void set_sub_turn(SubTurnRunner fn);
  // Empty until installed.
  SubTurnRunner sub_turn() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, BuiltinHandler, std::less<>> builtins_;
  InterpreterRunner interpreter_;
  ScriptRunner script_;
  std::shared_ptr<util::Pool> pool_;
  SubTurnRunner sub_turn_;
};

}  // namespace registry
