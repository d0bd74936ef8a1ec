#include "memory/add_memory.hpp"

#include <charconv>
#include <cstdint>
#include <string>

#include "memory/store.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace memory {

namespace {

// The id's value when it is a plain decimal number.
std::optional<uint64_t> numeric_id(std::string_view id) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
  if (ec != std::errc() || end != id.data() + id.size() || id.empty()) return std::nullopt;
  return v;
}

}  // namespace

Memory add_memory(state::JsonFile<std::vector<Memory>>& memories, std::string_view content, std::string_view kind,
                  std::string_view source) {
  Memory m;
  m.ts = util::now_ts();
  m.kind = std::string(kind);
  m.content = std::string(util::trim(content));
  m.source = std::string(source);
  {
    auto list = memories.lock();
    uint64_t top = 0;
    for (const auto& e : *list)
      if (auto n = numeric_id(e.id)) top = std::max(top, *n);
    m.id = std::to_string(top + 1);
    list->push_back(m);
    if (list->size() > kMaxMemories) list->erase(list->begin(), list->end() - kMaxMemories);
  }
  memories.save();
  return m;
}

}  // namespace memory
