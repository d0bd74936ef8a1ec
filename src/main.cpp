#include <cstdio>

int main() {
  std::printf("qav %s\n", QAV_VERSION);
  return 0;
}
