#pragma once
// The commands the main window's page may invoke, as data: each command's name, its parameters in
// the order its body takes them (the shared context, the application handle and the payload
// arguments with their keys and kinds), whether it runs in order on the IPC thread or as a task
// of its own, and the kind of its answer. The table is fixed at compile time; lookups allocate
// nothing and any thread may make them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ipc {

// What one parameter is and how a payload argument is read.
enum class Kind : uint8_t {
  Context,     // the process's shared context (error name `state`), never from the payload
  App,         // the application handle, never from the payload
  String,      // a JSON string
  Bool,        // true or false
  Port,        // an integer 0..65535
  Count,       // an integer 0..4294967295
  Strings,     // an array of strings
  Value,       // any JSON value; null is passed on as null
  OptString,   // the plain kinds again; absent or null reach the body as absent
  OptBool,
  OptCount,
  OptStrings,
  OptNumber,   // any JSON number, as a double
};

struct Param {
  Kind kind = Kind::Context;
  std::string_view key;  // the payload's member; empty for Context and App
};

// Synchronous commands run one at a time in delivery order (those that wait on the user or on
// other programs each on a thread of their own); asynchronous ones run as tasks.
enum class Mode : uint8_t { Sync, Async };

// What a command answers on success, and whether its body can fail.
enum class AnswerKind : uint8_t {
  Value,                // a JSON value; the body never fails
  ValueOrError,         // a JSON value, or the body's error text
  Integer,              // an unsigned integer
  Boolean,
  StringOrError,
  StringOrNullOrError,
  Nothing,              // null
  NothingOrError,       // null, or the body's error text
};

inline constexpr size_t kMaxParams = 8;

struct Command {
  std::string_view name;
  Mode mode = Mode::Sync;
  AnswerKind answer = AnswerKind::Value;
  uint8_t count = 0;
  std::array<Param, kMaxParams> slots{};
  // A synchronous command that waits on the user (a dialog) or on other programs: it runs on a
  // thread of its own, so that the ordered queue never stalls behind it.
  bool waits = false;

  std::span<const Param> params() const { return {slots.data(), count}; }
  // The declared payload argument of that key, or nullptr.
  const Param* param(std::string_view key) const {
    for (const auto& p : params())
      if (!p.key.empty() && p.key == key) return &p;
    return nullptr;
  }
  bool needs(Kind k) const {
    for (const auto& p : params())
      if (p.kind == k) return true;
    return false;
  }
};

inline constexpr size_t kCommandCount = 122;
// Names outside these lengths cannot match.
inline constexpr size_t kShortestName = 4;
inline constexpr size_t kLongestName = 26;

// Every command, grouped by family.
std::span<const Command> commands() noexcept;

// The command of exactly this name (byte for byte, case-sensitive), or nullptr. Allocates nothing
// and reads no more than the name's bytes.
const Command* find_command(std::string_view name) noexcept;

}  // namespace ipc
