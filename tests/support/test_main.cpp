#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

// The suites end as the program does: work given up on another thread (a script run past its
// wait, a pool job still ending) may run on, so the process ends without static destruction
// under it.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int code = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
