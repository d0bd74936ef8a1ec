#pragma once
// Operations on the memories and skills of a process (the store of its context). Apart from refusing a blank memory they
// validate nothing beyond trimming: the callers check their input with their own messages. Adding writes late (see memory::Store); deleting and compressing
// write at once. Each operation holds one list's lock at a time. Any thread.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "memory/records.hpp"
#include "util/result.hpp"

namespace memory {

struct Store;

inline constexpr size_t kMaxMemories = 500;
inline constexpr size_t kMaxSkills = 200;
inline constexpr std::string_view kEmptyMemory = "add_memory requires the content parameter";

// Appends a memory (content trimmed, kind and source as given) with the next short id; the oldest
// go beyond kMaxMemories. A copy of the new record. Content that is blank after trimming is
// refused with kEmptyMemory: no memory is ever stored empty.
Result<Memory> add_memory(Store& store, std::string_view content, std::string_view kind, std::string_view source);
// Removes every skill of the same trimmed name (ASCII case ignored), then appends the new one
// with the next short id (counted before the removal); the oldest go beyond kMaxSkills.
Skill add_skill(Store& store, std::string_view name, std::string_view summary, std::string_view source);
// Remove the records whose id is exactly one of `ids`; the number removed.
size_t delete_memories(Store& store, const std::vector<std::string>& ids);
size_t delete_skills(Store& store, const std::vector<std::string>& ids);
// Replaces the listed memories by one "summary" memory from "autopilot" (appended even when no id
// matched; no cap). The number removed.
size_t compress_memories(Store& store, const std::vector<std::string>& ids, std::string_view summary);
// Writes both files now.
void persist(Store& store);
// Writes both files about 0.8 s from now, together with every other change made meanwhile.
void persist_deferred(Store& store);

}  // namespace memory
