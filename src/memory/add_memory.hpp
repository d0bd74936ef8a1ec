#pragma once
// Keeping one long-term memory in the memory store ("memories.json"). Any thread.
#include <string_view>
#include <vector>

#include "memory/records.hpp"
#include "state/store.hpp"

namespace memory {

// The most memories kept; the oldest go first.
inline constexpr size_t kMaxMemories = 500;

// Appends a memory with the trimmed `content`, the next numeric id (the largest numeric id plus
// one) and the current local time, keeps the newest kMaxMemories, writes "memories.json" and
// returns a copy of the new memory. Refuses nothing: callers check the content.
Memory add_memory(state::JsonFile<std::vector<Memory>>& memories, std::string_view content, std::string_view kind,
                  std::string_view source);

}  // namespace memory
