#include "platform/lock_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testing/child_process.hpp"
#include "platform/testing/temp_env.hpp"

namespace parlevo::platform {
namespace {

// A second process of this program tries the lock on the file at arg: 0 when it took it, 1 when
// another holder had it, 2 on any other failure.
PARLEVO_TEST_CHILD(TryLockFile) {
  auto f = LockFile::Open(arg, 0600);
  if (!f) return 2;
  auto taken = f->TryLock();
  if (!taken) return 2;
  return *taken ? 0 : 1;
}

TEST(LockFileTest, OneHolderAcrossProcessesUntilClosed) {
  testing::TempEnv env;
  const std::string path = (std::filesystem::path(env.dir()) / "outbox.lock").string();
  auto first = LockFile::Open(path, 0600);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->TryLock().value_or(false), true);

  // Another open file of this process is another holder too.
  auto second = LockFile::Open(path, 0600);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->TryLock().value_or(true), false);
  testing::ChildRun held = testing::RunChild("TryLockFile", path);
  EXPECT_EQ(held.exit_code, 1) << "another process took a held lock\n" << held.output;

  first->Close();
  testing::ChildRun freed = testing::RunChild("TryLockFile", path);
  EXPECT_EQ(freed.exit_code, 0) << freed.output;
}

}  // namespace
}  // namespace parlevo::platform
