#pragma once
// Keeping one long-term memory in the context's memory store. Any thread.
#include <string_view>

#include "memory/records.hpp"

namespace state {
class Ctx;
}

namespace memory {

// The most memories kept; the oldest go first.
inline constexpr size_t kMaxMemories = 500;

// Appends a memory with the trimmed `content`, the next numeric id (the largest numeric id plus
// one) and the current local time, keeps the newest kMaxMemories, writes "memories.json" and
// returns a copy of the new memory. Refuses nothing: callers check the content.
Memory add_memory(state::Ctx& ctx, std::string_view content, std::string_view kind, std::string_view source);

}  // namespace memory
