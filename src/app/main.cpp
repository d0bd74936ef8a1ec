// The entry point: decides the run mode and hands the main thread to the application shell.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/setup.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  int code = app::start(args, app::Branches{});
  // Threads of the run mode may still be running; end without tearing down under them.
  std::fflush(nullptr);
  std::_Exit(code);
}
