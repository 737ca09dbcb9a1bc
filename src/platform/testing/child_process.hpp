// Test helper: a second process of the running test program, for checks that need another
// process (locks and mutexes held across processes, a parent that dies).
//
//   PARLEVO_TEST_CHILD(TakeLock) { return Lock(arg) ? 0 : 1; }   // at namespace scope
//   ...
//   EXPECT_EQ(testing::RunChild("TakeLock", path).exit_code, 0);  // in a test
//
// The child is this program started again with PARLEVO_TEST_CHILD naming the body and
// PARLEVO_TEST_CHILD_ARG holding arg; it runs the body in place of the tests and exits with the
// body's result.
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
#include "platform/child.hpp"

namespace parlevo::platform::testing {

using ChildBody = int (*)(const std::string& arg);

// Registers body under name; used by PARLEVO_TEST_CHILD.
bool RegisterChildBody(const char* name, ChildBody body);

struct ChildRun {
  int exit_code = -1;
  std::string output;  // standard output and error, for failure messages
};

// Runs the body named name in a new process of this program and waits for it.
ChildRun RunChild(const std::string& name, const std::string& arg = "");

// Starts the body named name in a new process of this program without waiting.
Result<std::unique_ptr<Child>> StartChild(const std::string& name, const std::string& arg = "");

}  // namespace parlevo::platform::testing

#define PARLEVO_TEST_CHILD(name)                                                                      \
  static int ParlevoTestChild_##name(const std::string& arg);                                         \
  [[maybe_unused]] static const bool parlevo_test_child_registered_##name =                           \
      ::parlevo::platform::testing::RegisterChildBody(#name, &ParlevoTestChild_##name);               \
  static int ParlevoTestChild_##name([[maybe_unused]] const std::string& arg)
