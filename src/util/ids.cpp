#include "util/ids.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <cerrno>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace util {

namespace {

// The kernel's generator (the one OpenSSL seeds itself from): no library to load and set up
// for the identifiers of a start.
bool fill_random(unsigned char* out, size_t n) {
  while (n > 0) {
    const ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

std::vector<unsigned char> random_bytes(size_t n) {
  std::vector<unsigned char> out(n);
  if (!fill_random(out.data(), n)) {
    // The generator only fails when the system has no entropy source at all.
    throw std::runtime_error("random generator unavailable");
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string random_hex(size_t n) {
  auto b = random_bytes(n);
  return to_hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

namespace {

// Bumped in a forked child, so that it never hands out the bytes its parent has buffered.
std::atomic<uint64_t> fork_generation{0};

// Identifiers are many (one per audit record) and public: each thread takes them from a buffer
// of the generator's bytes instead of asking the generator for 16 bytes each time.
void fill_id_bytes(unsigned char* out, size_t n) {
  static std::once_flag at_fork;
  std::call_once(at_fork, [] { ::pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1); }); });
  struct Buffer {
    unsigned char bytes[1024];
    size_t used = sizeof bytes;
    uint64_t generation = 0;
  };
  thread_local Buffer b;
  const uint64_t gen = fork_generation.load(std::memory_order_relaxed);
  if (b.generation != gen || b.used + n > sizeof b.bytes) {
    if (!fill_random(b.bytes, sizeof b.bytes)) throw std::runtime_error("random generator unavailable");
    b.used = 0;
    b.generation = gen;
  }
  std::memcpy(out, b.bytes + b.used, n);
  ::explicit_bzero(b.bytes + b.used, n);
  b.used += n;
}

std::array<unsigned char, 16> uuid_bytes() {
  std::array<unsigned char, 16> b;
  fill_id_bytes(b.data(), b.size());
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return b;
}

}  // namespace

std::string uuid_simple() {
  auto b = uuid_bytes();
  return to_hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

std::string uuid_hyphenated() {
  static constexpr char digits[] = "0123456789abcdef";
  const auto b = uuid_bytes();
  std::string out(36, '-');
  size_t at = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;  // the hyphens stay
    out[at++] = digits[b[i] >> 4];
    out[at++] = digits[b[i] & 15];
  }
  return out;
}

uint64_t random_range(uint64_t lo, uint64_t hi) {
  if (hi <= lo) return lo;
  uint64_t span = hi - lo + 1;
  uint64_t v = 0;
  auto b = random_bytes(8);
  for (unsigned char c : b) v = (v << 8) | c;
  return span == 0 ? v : lo + v % span;
}

}  // namespace util
