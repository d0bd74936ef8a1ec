// Isolated script runs start the built program in its hidden run mode; the test executable has
// no such mode, so every suite points them at the program.
#include <gtest/gtest.h>

#include "script/script.hpp"
#include "test_paths.hpp"

namespace {

struct UseBuiltProgram : testing::Environment {
  void SetUp() override { script::set_child_program(QAV_BINARY); }
};

[[maybe_unused]] testing::Environment* const registered = testing::AddGlobalTestEnvironment(new UseBuiltProgram);

}  // namespace
