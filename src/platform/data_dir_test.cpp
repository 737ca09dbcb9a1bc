/*
 * Checks which folder is chosen for the service's data and how it is created. The choice is tested
 * in two layers: DataDirFor as a plain function of its inputs, which lets the Windows and root
 * rules run on any host, and DataDir with a temporary process environment. Creation is then tried
 * on a path with missing parents, on a folder that exists already, and on a path blocked by a
 * file.
 */
#include "platform/data_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.hpp"
#include "platform/env.hpp"
#include "platform/host.hpp"
#include "platform/testing/temp_env.hpp"

namespace parlevo::platform {
namespace {

TEST(DataDirTest, FollowsProgramDataThenHostDefaults) {
  struct Case {
    const char* name;
    DataDirInputs in;
    const char* want;
  };
  // The order of precedence is a non-empty ProgramData, then the Windows default, then root, then
  // an absolute XDG_STATE_HOME, then the home folder. An empty value counts as unset, and a
  // trailing slash must not be doubled in the result.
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
  // TempEnv is expected to have pointed ProgramData at a folder inside its own directory.
  EXPECT_EQ(DataDir(), (std::filesystem::path(env.dir()) / "programdata" / "Parlevox").string());
  // Emptying ProgramData makes the choice fall through to the host's defaults, which differ by
  // platform and user; hence the branches below.
  env.Set("ProgramData", "");
  env.Set("XDG_STATE_HOME", env.dir() + "/state");
  if (kIsWindows) {
    EXPECT_EQ(DataDir(), "C:\\ProgramData\\Parlevox");
  } else if (!IsRoot()) {
    EXPECT_EQ(DataDir(), env.dir() + "/state/parlevox");
  } else {
    // Root is decided before XDG_STATE_HOME is looked at, so the value set above has no effect
    // here.
    EXPECT_EQ(DataDir(), "/var/lib/parlevox");
  }
}

TEST(DataDirTest, CreatesMissingFoldersAndReportsABlockedPath) {
  testing::TempEnv env;
  const std::filesystem::path data = std::filesystem::path(env.dir()) / "pd" / "a" / "Parlevox";
  Status st = CreateDataDir(data.string());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(data));
  EXPECT_TRUE(CreateDataDir(data.string())) << "an existing one is fine";

  // A regular file stands where a parent folder is needed, so creation has to fail. The message
  // names the whole requested path, not the part that blocked it; only this prefix is compared
  // because the reason after it is the system's own wording.
  const std::string file = (std::filesystem::path(env.dir()) / "file").string();
  ASSERT_TRUE(WriteFileAtomic(file, "x"));
  const std::string under_file = (std::filesystem::path(file) / "Parlevox").string();
  Status blocked = CreateDataDir(under_file);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("mkdir " + under_file + ": ")) << blocked.error().message();
}

}  // namespace
}  // namespace parlevo::platform
