#include "platform/data_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/file.hpp"
#include "platform/env.hpp"
#include "platform/testing/temp_env.hpp"

namespace parlevo::platform {
namespace {

TEST(DataDirTest, FollowsProgramDataThenHostDefaults) {
  struct Case {
    const char* name;
    DataDirInputs in;
    const char* want;
  };
  const Case cases[] = {
      {"program data set", {.program_data = "/srv/pd", .home = "/home/u"}, "/srv/pd/Parlevox"},
      {"program data trailing slash", {.program_data = "/srv/pd/", .home = "/home/u"}, "/srv/pd/Parlevox"},
      {"program data wins for root", {.program_data = "/srv/pd", .root = true}, "/srv/pd/Parlevox"},
      {"windows program data", {.program_data = "D:\\Data", .windows = true}, "D:\\Data\\Parlevox"},
      {"windows empty program data", {.program_data = "", .windows = true}, "C:\\ProgramData\\Parlevox"},
      {"windows unset program data", {.windows = true}, "C:\\ProgramData\\Parlevox"},
      {"root", {.root = true, .home = "/root"}, "/var/lib/parlevox"},
      {"empty program data as root", {.program_data = "", .root = true}, "/var/lib/parlevox"},
      {"user with state home", {.xdg_state_home = "/xdg/state", .home = "/home/u"}, "/xdg/state/parlevox"},
      {"user default", {.home = "/home/u"}, "/home/u/.local/state/parlevox"},
      {"user with empty state home", {.xdg_state_home = "", .home = "/home/u"}, "/home/u/.local/state/parlevox"},
      {"relative state home is ignored", {.xdg_state_home = "rel", .home = "/home/u"}, "/home/u/.local/state/parlevox"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DataDirFor(c.in), c.want);
  }
}

TEST(DataDirTest, ReadsProgramDataFromTheEnvironment) {
  testing::TempEnv env;
  EXPECT_EQ(DataDir(), env.dir() + "/programdata/Parlevox");
  env.Set("ProgramData", "");
  env.Set("XDG_STATE_HOME", env.dir() + "/state");
  if (!IsRoot()) {
    EXPECT_EQ(DataDir(), env.dir() + "/state/parlevox");
  } else {
    EXPECT_EQ(DataDir(), "/var/lib/parlevox");
  }
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Under an open file-creation mask (000) a plain mkdir would give 0777: anyone could replace the
// store or the settings in it.
TEST(DataDirTest, CreatedWithAnExplicitModeWhateverTheMask) {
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

  ASSERT_TRUE(WriteFileAtomic(env.dir() + "/file", "x"));
  Status blocked = CreateDataDir(env.dir() + "/file/Parlevox");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("mkdir " + env.dir() + "/file/Parlevox: ")) << blocked.error().message();
}

}  // namespace
}  // namespace parlevo::platform
