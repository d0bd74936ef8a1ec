#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

// The suites end as the program does: work given up on another thread (a script run past its
// wait, a pool job still ending) may run on, so the process ends without static destruction
// under it.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int code = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
  // _Exit skips the exit-time leak check, so it runs here (and ends the process on a leak).
  __lsan_do_leak_check();
#endif
  std::_Exit(code);
}
