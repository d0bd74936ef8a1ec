#include "registry/text.hpp"

#include "util/utf8.hpp"

namespace registry {

std::string safe_trunc(std::string_view text, size_t max_bytes) { return util::cut_bytes_ellipsis(text, max_bytes); }

}  // namespace registry
