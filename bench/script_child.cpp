// Cost of running a script tool in a child process of the program (script::run_isolated)
// against running it in this process (script::run), for `return 1+1`, interleaved in one run.
// The child is the built program in its hidden script mode.
//
//   bench_script_child [RUNS] [PROGRAM]   (default 200 runs, the program built beside this one)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "script/script.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return sum / static_cast<double>(v.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  script::set_child_program(argc > 2 ? argv[2] : QAV_BINARY);
  const util::json::Json params = util::json::Json::object();
  std::vector<double> here, child;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    auto a = script::run("return 1+1", params);
    here.push_back(ms_since(t0));
    t0 = Clock::now();
    auto b = script::run_isolated("return 1+1", params);
    child.push_back(ms_since(t0));
    if (!a || !b || *a != 2 || *b != 2) {
      std::fprintf(stderr, "unexpected result: %s\n", b ? b->dump().c_str() : b.error().c_str());
      return 2;
    }
  }
  std::printf("runs: %d\n", runs);
  std::printf("in process:       median %.3f ms, mean %.3f ms\n", median(here), mean(here));
  std::printf("child process:    median %.3f ms, mean %.3f ms\n", median(child), mean(child));
  std::printf("added per run:    median %.3f ms\n", median(child) - median(here));
  return 0;
}
