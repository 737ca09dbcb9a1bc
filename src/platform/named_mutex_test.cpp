#include "platform/named_mutex.hpp"

#include <gtest/gtest.h>

#include "platform/os/os.hpp"
#include "platform/testing/child_process.hpp"
#include "platform/testing/temp_env.hpp"

namespace parlevo::platform {
namespace {

// A second process of this program takes the mutex named arg: 0 when it got it, 1 when another
// owner held it, 2 on any other failure.
PARLEVO_TEST_CHILD(AcquireMutex) {
  auto m = NamedMutex::Acquire(arg);
  if (m) return 0;
  return Is(m.error(), ErrAlreadyExists) ? 1 : 2;
}

TEST(NamedMutexTest, OneOwnerAtATimeAcrossProcessesUntilReleased) {
  testing::TempEnv env;
  env.Set("XDG_RUNTIME_DIR", env.dir());
  // Windows names are seen by every program of the session: one of this process's own.
  const std::string name = "Local\\Parlevox_Test_" + std::to_string(os::ProcessId());

  auto first = NamedMutex::Acquire(name);
  ASSERT_TRUE(first) << first.error().message();
  auto second = NamedMutex::Acquire(name);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrAlreadyExists));

  testing::ChildRun held = testing::RunChild("AcquireMutex", name);
  EXPECT_EQ(held.exit_code, 1) << "another process took a held mutex\n" << held.output;

  first->Release();
  EXPECT_TRUE(NamedMutex::Acquire(name));
  testing::ChildRun released = testing::RunChild("AcquireMutex", name);
  EXPECT_EQ(released.exit_code, 0) << released.output;
}

}  // namespace
}  // namespace parlevo::platform
