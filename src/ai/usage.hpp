#pragma once
// Token counts of one model request.
#include <cstdint>

namespace ai {

struct TokenUsage {
  uint64_t prompt_tokens = 0;
  uint64_t cache_read_tokens = 0;
  uint64_t cache_write_tokens = 0;
  uint64_t completion_tokens = 0;
  bool cache_known = false;
};

}  // namespace ai
