#include "runtime/runtime.hpp"

#include <algorithm>

namespace runtime {

std::optional<Runtime> get(const std::vector<Runtime>& list, std::string_view id) {
  auto it = std::ranges::find_if(list, [&](const Runtime& r) { return r.id == id; });
  // Tools written for "py" keep working with whichever Python was detected.
  if (it == list.end() && id == "py") it = std::ranges::find_if(list, [](const Runtime& r) { return r.lang == "py"; });
  if (it == list.end()) return std::nullopt;
  return *it;
}

}  // namespace runtime
