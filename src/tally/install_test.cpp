#include "tally/install.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/registry.hpp"
#include "platform/testing/temp_env.hpp"

namespace parlevo::tally {
namespace {

namespace fs = std::filesystem;
using platform::testing::TempEnv;

// A fake PC: Program Files trees, a system drive and a registry hive, all in a temporary folder,
// with every variable Detect reads cleared.
class DetectTest : public ::testing::Test {
 protected:
  DetectTest() {
    for (const char* name : {"PARLEVO_TALLY_DIR", "ProgramFiles", "ProgramFiles(x86)", "ProgramW6432", "SystemDrive"})
      env_.Set(name, std::nullopt);
  }
  std::string Dir(const std::string& rel) {
    fs::path p = fs::path(env_.dir()) / rel;
    fs::create_directories(p);
    return p.string();
  }
  // A folder with tally.exe in it.
  std::string Tally(const std::string& rel) {
    std::string d = Dir(rel);
    std::ofstream(fs::path(d) / "tally.exe") << "MZ";
    return d;
  }
  void RegValue(const char* key, const char* name, const std::string& value, platform::View view = platform::View::k64) {
    auto k = platform::RegistryKey::Create(platform::Hive::kLocalMachine, key, platform::Access::kReadWrite, view);
    ASSERT_TRUE(k) << k.error().message();
    ASSERT_TRUE(k->SetString(name, value));
  }
  std::vector<std::string> Dirs() {
    auto got = Detect();
    std::vector<std::string> out;
    if (got)
      for (const Install& in : *got) out.push_back(in.InstallDir);
    return out;
  }
  TempEnv env_;
};

TEST_F(DetectTest, OverrideVariableIsTheOnlyCandidate) {
  std::string pf = Dir("pf");
  Tally("pf/TallyPrime");
  env_.Set("ProgramFiles", pf);
  std::string own = Tally("custom tally");
  env_.Set("PARLEVO_TALLY_DIR", own);
  auto got = Detect();
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].InstallDir, own);
  EXPECT_EQ((*got)[0].IniPath, (fs::path(own) / "tally.ini").string());
  EXPECT_EQ((*got)[0].Version, "");

  // An override without tally.exe finds nothing, though Tally is installed elsewhere.
  env_.Set("PARLEVO_TALLY_DIR", Dir("empty"));
  auto none = Detect();
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrTallyNotFound));
  EXPECT_EQ(none.error().message(), "tally: TallyPrime installation not found");
}

TEST_F(DetectTest, SameFolderThroughSeveralRoutesIsReportedOnceAsFoundFirst) {
  std::string pf = Dir("Program Files");
  std::string prime = Tally("Program Files/TallyPrime");
  // The registry names it with a trailing separator; ProgramFiles and ProgramW6432 name the same
  // root, as on every 64-bit Windows.
  RegValue("SOFTWARE\\TallyPrime", "InstallPath", prime + "/");
  env_.Set("ProgramFiles", pf);
  env_.Set("ProgramW6432", pf);
  EXPECT_EQ(Dirs(), std::vector<std::string>{prime + "/"});
}

TEST_F(DetectTest, SearchesRegistryThenProgramFilesThenSystemDrive) {
  std::string from_reg32 = Tally("D/Tally9");
  std::string from_vendor_key = Tally("E/Accounts");
  // Only in the 32-bit view: found after the 64-bit view fails to open the key.
  RegValue("SOFTWARE\\TallyPrime", "InstallPath", from_reg32, platform::View::k32);
  RegValue("SOFTWARE\\Tally Solutions Pvt. Ltd.\\Tally", "InstallPath", from_vendor_key);
  RegValue("SOFTWARE\\TallyPrime", "Path", "", platform::View::k32);  // empty: skipped
  std::string pf = Dir("pf"), pf86 = Dir("pf86");
  std::string vendor = Tally("pf/Tally Solutions/TallyPrime");
  std::string erp = Tally("pf86/Tally.ERP9");
  Tally("pf86/NotTally");
  Dir("pf/TallyPrime");  // a folder without tally.exe is no installation
  env_.Set("ProgramFiles", pf);
  env_.Set("ProgramFiles(x86)", pf86);
  env_.Set("ProgramW6432", "");  // set but empty: ignored
  std::string drive = Dir("sysdrive");
  std::string on_drive = Tally("sysdrive/Tally");
  env_.Set("SystemDrive", drive);
  EXPECT_EQ(Dirs(), (std::vector<std::string>{from_reg32, from_vendor_key, vendor, erp, on_drive}));
}

TEST_F(DetectTest, NothingInstalledIsNotFound) {
  env_.Set("ProgramFiles", Dir("pf"));
  RegValue("SOFTWARE\\TallyPrime", "InstallPath", Dir("uninstalled"));
  auto got = Detect();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrTallyNotFound));
}

TEST(DedupeInstallsTest, ComparesFoldersByWindowsRules) {
  std::vector<Install> in = {
      {.InstallDir = "C:\\Program Files\\TallyPrime"},
      {.InstallDir = "c:/program files/tallyprime/"},
      {.InstallDir = "C:\\Program Files\\TallyPrime2"},
      {.InstallDir = "C:\\Program Files\\X\\..\\TallyPrime"},
  };
  auto out = dedupeInstalls(in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].InstallDir, "C:\\Program Files\\TallyPrime");
  EXPECT_EQ(out[1].InstallDir, "C:\\Program Files\\TallyPrime2");
}

}  // namespace
}  // namespace parlevo::tally
