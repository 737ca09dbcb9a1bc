// Where the POSIX named mutex keeps its lock file.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/named_mutex.hpp"
#include "platform/testing/temp_env.hpp"

namespace parlevo::platform {
namespace {

TEST(NamedMutexPosixTest, LockFileIsInTheRuntimeFolderElseTmpWithTheUserID) {
  testing::TempEnv env;
  env.Set("XDG_RUNTIME_DIR", env.dir());
  // The backslash becomes an underscore, and no user ID appears because the runtime folder is set.
  EXPECT_EQ(NamedMutexPath("Local\\Parlevox_Tray_SingleInstance_Mutex"),
            env.dir() + "/parlevox-Local_Parlevox_Tray_SingleInstance_Mutex.lock");
  // With the variable unset, user 1000 gets /tmp/parlevox-1000-a_b.lock for the second name.
  env.Set("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(NamedMutexPath("a\\b"), "/tmp/parlevox-" + std::to_string(::getuid()) + "-a_b.lock");
}

}  // namespace
}  // namespace parlevo::platform
