#include "platform/named_mutex.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/testing/temp_env.hpp"

namespace parlevo::platform {
namespace {

constexpr std::string_view kName = "Local\\Parlevox_Tray_SingleInstance_Mutex";

TEST(NamedMutexTest, OneOwnerAtATimeAcrossProcessesUntilReleased) {
  testing::TempEnv env;
  env.Set("XDG_RUNTIME_DIR", env.dir());
  EXPECT_EQ(NamedMutexPath(kName), env.dir() + "/parlevox-Local_Parlevox_Tray_SingleInstance_Mutex.lock");

  auto first = NamedMutex::Acquire(kName);
  ASSERT_TRUE(first) << first.error().message();
  auto second = NamedMutex::Acquire(kName);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrAlreadyExists));

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(NamedMutex::Acquire(kName) ? 1 : 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process took a held mutex";

  first->Release();
  EXPECT_TRUE(NamedMutex::Acquire(kName));
}

TEST(NamedMutexTest, FallsBackToTmpWithTheUserID) {
  testing::TempEnv env;
  env.Set("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(NamedMutexPath("a\\b"), "/tmp/parlevox-" + std::to_string(::getuid()) + "-a_b.lock");
}

}  // namespace
}  // namespace parlevo::platform
