#include "runtime/runtime.hpp"

namespace runtime {

// Detection arrives with the tool execution backends; until then nothing is found.
std::vector<Runtime> detect() { return {}; }

}  // namespace runtime
