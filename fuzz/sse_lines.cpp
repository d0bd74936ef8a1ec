// Fuzz target: splitting a streamed answer into event-stream lines. However the bytes arrive in
// chunks, the lines and the unfinished rest are those of the whole body at once; every line is
// valid UTF-8 without a line feed or surrounding white space, and a "data:" payload is part of it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ai/sse.hpp"
#include "util/utf8.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte seeds the chunk sizes; the rest is the body.
  uint32_t seed = data[0] * 2654435761u + 1;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string whole_rest;
  const auto whole = ai::drain_complete_lines(whole_rest, body);

  std::string rest;
  std::vector<std::string> lines;
  for (size_t at = 0; at < body.size();) {
    seed = seed * 1103515245u + 12345u;
    size_t n = 1 + (seed >> 16) % 17;
    if (n > body.size() - at) n = body.size() - at;
    for (auto& l : ai::drain_complete_lines(rest, body.substr(at, n))) lines.push_back(std::move(l));
    at += n;
  }
  check(lines == whole);
  check(rest == whole_rest);
  check(rest.find('\n') == std::string::npos);

  for (const auto& l : whole) {
    check(l.find('\n') == std::string::npos);
    check(util::is_valid_utf8(l));
    check(util::trim(l) == std::string_view(l));
    if (auto p = ai::sse_payload(l)) {
      check(l.starts_with("data:"));
      check(p->data() >= l.data() && p->data() + p->size() <= l.data() + l.size());
      check(util::trim(*p) == *p);
    } else {
      check(!l.starts_with("data:"));
    }
  }
  return 0;
}
