#include "agent/guards.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "repetition/repetition.hpp"
#include "util/utf8.hpp"

namespace agent {

std::string round_key(std::span<const ai::NativeToolCall> calls) {
  std::vector<std::string> sigs;
  sigs.reserve(calls.size());
  for (const auto& c : calls) sigs.push_back(repetition::call_signature(c.name, c.arguments));
  std::sort(sigs.begin(), sigs.end());
  sigs.erase(std::unique(sigs.begin(), sigs.end()), sigs.end());
  std::string key;
  for (std::size_t i = 0; i < sigs.size(); ++i) {
    if (i) key += ';';
    key += sigs[i];
  }
  return key;
}

bool LoopGuard::decide(std::span<const ai::NativeToolCall> calls, uint32_t limit) {
  std::string key = round_key(calls);
  if (!key.empty() && key == previous_key) ++repeats;
  else repeats = 0;
  previous_key = std::move(key);

  // The limit is only tested for a round that asks for tools: a plain answer after the last
  // allowed tool round is a normal finish, not a stopped turn.
  if (calls.empty()) return false;
  if ((limit != 0 && tool_rounds >= limit) || repeats >= 2) return true;
  ++tool_rounds;
  return false;
}

std::string guard_suffix(std::string_view text, bool stopped, uint64_t tool_rounds, uint32_t limit, uint64_t repeats,
                         uint32_t word_repeat_max) {
  std::string out(text);
  if (stopped) {
    const std::string note =
        repeats > 1 ? fmt::format("[tool-loop-guard] stopped: the same tool calls repeated {} consecutive rounds with "
                                  "identical arguments (rounds used {}/{}).",
                                  repeats + 1, tool_rounds, limit)
                    : fmt::format("[tool-loop-guard] stopped after {} tool rounds (limit {}).", tool_rounds, limit);
    if (util::trim(out).empty()) out = note;
    else out += "\n\n" + note;
  }
  if (word_repeat_max == 0) return out;

  repetition::Counts counts;
  for (auto& token : repetition::tokenize(out)) ++counts[std::move(token)];
  if (auto hit = repetition::find_repeat(counts, word_repeat_max))
    out += fmt::format("\n\n[repetition-guard] word \"{}\" repeated {} times (limit {}); auto-continue paused.",
                       hit->first, hit->second, word_repeat_max);
  return out;
}

bool has_guard_note(std::string_view reply) {
  return reply.find(kToolLoopMarker) != std::string_view::npos ||
         reply.find(kRepetitionMarker) != std::string_view::npos;
}

}  // namespace agent
