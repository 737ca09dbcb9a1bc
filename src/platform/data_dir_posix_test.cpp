// Modes of the data directory on POSIX, where the file-creation mask could widen them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/data_dir.hpp"
#include "platform/testing/temp_env.hpp"

namespace parlevo::platform {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Under an open file-creation mask (000) a plain mkdir would give 0777: anyone could replace the
// store or the settings in it.
TEST(DataDirPosixTest, CreatedWithAnExplicitModeWhateverTheMask) {
  testing::TempEnv env;
  const std::string base = env.dir() + "/pd";
  const mode_t old_mask = ::umask(0);
  ASSERT_EQ(::mkdir(base.c_str(), 0777), 0);  // someone else's folder above ours: left alone
  const std::string data = base + "/a/Parlevox";
  Status st = CreateDataDir(data);
  const std::string loose = env.dir() + "/loose";
  ASSERT_EQ(::mkdir(loose.c_str(), 0777), 0);
  Status again = CreateDataDir(loose);
  ::umask(old_mask);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(ModeOf(base), 0777u);
  EXPECT_EQ(ModeOf(base + "/a"), 0755u);
  EXPECT_EQ(ModeOf(data), 0755u);
  EXPECT_EQ(ModeOf(loose), 0755u) << "an existing data directory keeps group or other write";
  EXPECT_TRUE(CreateDataDir(data)) << "an existing one is fine";

}

}  // namespace
}  // namespace parlevo::platform
