// Preloaded into a benchmark (LD_PRELOAD) to make every flush to disk take as long as on a slow
// disk: fsync and fdatasync wait QAV_BENCH_FLUSH_MS milliseconds (default 10) first.
#include <dlfcn.h>

#include <cstdlib>
#include <ctime>

namespace {

void wait_flush() {
  const char* v = std::getenv("QAV_BENCH_FLUSH_MS");
  long ms = v ? std::atol(v) : 10;
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

}  // namespace

extern "C" int fsync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  wait_flush();
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
  wait_flush();
  return real(fd);
}
