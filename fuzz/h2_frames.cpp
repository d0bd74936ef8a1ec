// Fuzz target: any bytes after the HTTP/2 preface, as a client sends them to the server's
// HTTP/2 connection. The server may refuse or end the connection, but never crashes, leaks or
// holds memory beyond its limits.
#include <cstdint>
#include <string>

#include "h2_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(fuzz_h2::kPreface);
  bytes.append(reinterpret_cast<const char*>(data), size);
  fuzz_h2::serve(bytes);
  return 0;
}
