#pragma once
// The loop guards of a turn. The tool-loop guard, decided once per model round before its calls
// run, stops a turn that has used up its tool rounds or asks for the same set of calls a third
// round in a row. The repetition guard flags a final answer in which one word occurs too often.
// Neither raises an error: both end in a note appended to the final answer, and auto-drive makes
// no further turn after a reply that carries one of the markers.
//
// LoopGuard belongs to the one thread that runs the turn; the functions are pure.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ai/records.hpp"

namespace agent {

inline constexpr std::string_view kToolLoopMarker = "[tool-loop-guard]";
inline constexpr std::string_view kRepetitionMarker = "[repetition-guard]";

// The round's call signatures, sorted bytewise, duplicates removed, joined with ";"; "" without calls.
std::string round_key(std::span<const ai::NativeToolCall> calls);

// The tool-loop guard's state for one turn; starts fresh with every turn.
struct LoopGuard {
  uint64_t tool_rounds = 0;  // rounds whose calls were let through
  std::string previous_key;
  uint64_t repeats = 0;  // how many rounds in a row repeated the previous round's key

  // Decides one round with its calls under the round limit `limit` (0: no limit). True stops the
  // turn; false with calls counts the round, whose calls the caller then runs. A round without
  // calls is a normal finish and never stops the turn; it resets the repeat count.
  bool decide(std::span<const ai::NativeToolCall> calls, uint32_t limit);
};

// The final answer: `text` with the tool-loop note when `stopped` (after two line feeds, or alone
// for a blank text), then the repetition note when a word occurs `word_repeat_max` times or more
// outside fenced code (0 switches that guard off).
std::string guard_suffix(std::string_view text, bool stopped, uint64_t tool_rounds, uint32_t limit, uint64_t repeats,
                         uint32_t word_repeat_max);

// Whether a reply carries one of the guard markers.
bool has_guard_note(std::string_view reply);

}  // namespace agent
