#include "platform/data_dir.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace parlevo::platform
