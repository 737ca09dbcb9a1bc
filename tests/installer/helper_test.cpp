/*
 * Runs the installer helper as a child process against a pretend PC and checks its exit status,
 * its two output streams and the tally.ini files it leaves. The fixture points the Program Files
 * variables at a temporary folder, and each test then puts in the Tally installations and TDL
 * files it needs before starting the helper. Exit status 2 stands for a wrong command line, 1 for
 * work that failed and 0 for success, which includes having no Tally to work on. Most expectations
 * compare whole texts, so a change of wording in the helper has to be made here too.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/file.hpp"
#include "platform/process.hpp"
#include "platform/testing/temp_env.hpp"
#include "tally/ini.hpp"

namespace parlevo {
namespace {

namespace fs = std::filesystem;

// Compared in full with what the helper writes to its error stream, so spacing and line ends
// count.
const std::string kUsage =
    "parlevo-installer-helper \u2014 custom-action helper for the WiX installer\n"
    "\n"
    "Subcommands:\n"
    "  patch-tally-ini   --tdl-dir <abs-path>   add our TDL files to every detected tally.ini\n"
    "  unpatch-tally-ini --tdl-dir <abs-path>   remove our TDL entries from every detected tally.ini\n"
    "  detect-tally                             print discovered TallyPrime installs as JSON\n"
    "  configure-service --program <abs-path>   service recovery, start right for users, firewall rules\n"
    "  remove-firewall-rules                    remove the firewall rules configure-service added\n"
    "\n"
    "All subcommands exit 0 when no Tally is installed; the installer treats\n"
    "that as a deferred patch (we'll re-run on next boot of the service).\n";

// What one run left behind. A status of -1 means the helper could not be run to its end, with the
// reason in err.
struct Outcome {
  int status;
  std::string out, err;
};

// A PC with a Program Files tree, an empty registry and our TDL folder, all in a temporary folder.
class InstallerHelperTest : public ::testing::Test {
 protected:
  InstallerHelperTest() {
    // Cleared first, so that a Tally installed on the machine running the tests cannot turn up in
    // the results.
    for (const char* name : {"PARLEVO_TALLY_DIR", "ProgramFiles", "ProgramFiles(x86)", "ProgramW6432", "SystemDrive"})
      env_.Set(name, std::nullopt);
    pf_ = Dir("Program Files");
    pf86_ = Dir("Program Files (x86)");
    env_.Set("ProgramFiles", pf_);
    env_.Set("ProgramFiles(x86)", pf86_);
    tdl_ = Dir("Program Files/Parlevox/TDL");
    // The unnamed stream is closed at the end of the statement, so the file is complete before a
    // helper starts.
    std::ofstream(tdl_ + "/Parlevox.tdl") << "[#Menu: Gateway of Tally]\n";
  }
  std::string Dir(const std::string& rel) {
    std::string p = env_.dir() + "/" + rel;
    fs::create_directories(p);
    return p;
  }
  // A Tally installation; its tally.ini path.
  std::string Tally(const std::string& root) {
    // The ini already has a foreign TDL entry and CR LF line ends; patching and unpatching must
    // leave both as they are.
    std::string dir = root + "/TallyPrime";
    fs::create_directories(dir);
    std::ofstream(dir + "/tally.exe") << "MZ";
    std::ofstream(dir + "/tally.ini") << "[TALLY]\r\nUser TDL=Yes\r\nTDL=D:\\Addons\\Some.tdl\r\nLoad=10000\r\n";
    return dir + "/tally.ini";
  }
  // Puts the helper's path in front of the arguments and gives it 60 seconds, so a hanging helper
  // fails the test instead of stopping the run.
  Outcome Helper(std::vector<std::string> args) {
    args.insert(args.begin(), HELPER_BIN);
    auto r = platform::RunProcess(Context().WithTimeout(std::chrono::seconds(60)), args);
    if (!r) return {-1, "", r.error().message()};
    return {r->exit_code, r->out, r->err};
  }
  // A file that cannot be read gives a text no expectation asks for, so a comparison fails with a
  // readable message.
  std::string Read(const std::string& path) { return ReadFile(path).value_or("<missing>"); }

  platform::testing::TempEnv env_;
  std::string pf_, pf86_, tdl_;
};

TEST_F(InstallerHelperTest, CommandLine) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Asking for help succeeds, while no arguments gives the same text with status 2. The
  // single-dash -tdl-dir= form is understood as well: its case fails over the relative path, not
  // over an unknown option.
  const Case cases[] = {
      {"no arguments", {}, 2, kUsage},
      {"help", {"help"}, 0, kUsage},
      {"--help", {"--help"}, 0, kUsage},
      {"wrong case", {"PATCH-TALLY-INI"}, 2, "unknown subcommand \"PATCH-TALLY-INI\"\n\n" + kUsage},
      {"relative folder", {"patch-tally-ini", "--tdl-dir", "TDL"}, 2, "patch-tally-ini: --tdl-dir must be an absolute path\n"},
      {"missing folder option", {"patch-tally-ini"}, 2, "patch-tally-ini: --tdl-dir must be an absolute path\n"},
      {"unpatch relative", {"unpatch-tally-ini", "-tdl-dir=.\\TDL"}, 2,
       "unpatch-tally-ini: --tdl-dir must be an absolute path\n"},
      {"configure without program", {"configure-service"}, 2, "configure-service: --program must be an absolute path\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = Helper(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    // Even the help text belongs on the error stream; standard output stays empty.
    EXPECT_EQ(r.out, "");
  }
  // The option parser's own messages: an unknown option and the subcommand's help.
  for (std::vector<std::string> args : {std::vector<std::string>{"patch-tally-ini", "--tdl", "x"},
                                        std::vector<std::string>{"unpatch-tally-ini", "-h"},
                                        std::vector<std::string>{"detect-tally", "--verbose"}}) {
    SCOPED_TRACE(args[1]);
    Outcome r = Helper(args);
    // Unlike the top-level help, -h after a subcommand ends with 2. Only the heading is looked
    // for, as the rest is the option parser's wording.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Usage of " + args[0]), std::string::npos) << r.err;
  }
}

TEST_F(InstallerHelperTest, WithoutTallyEverySubcommandSucceeds) {
  Outcome detect = Helper({"detect-tally"});
  EXPECT_EQ(detect.status, 0);
  EXPECT_EQ(detect.out, "[]\n");
  Outcome patch = Helper({"patch-tally-ini", "--tdl-dir", tdl_});
  EXPECT_EQ(patch.status, 0);
  // Patching says that it skipped, whereas unpatching has nothing to report and stays silent. Both
  // must exit 0, or an installation without Tally would count as failed.
  EXPECT_EQ(patch.out, "no TallyPrime install found; skipping patch\n");
  Outcome unpatch = Helper({"unpatch-tally-ini", "--tdl-dir=" + tdl_});
  EXPECT_EQ(unpatch.status, 0);
  EXPECT_EQ(unpatch.out, "");
  EXPECT_EQ(patch.err + unpatch.err + detect.err, "");
}

TEST_F(InstallerHelperTest, DetectPrintsInstallsAsJSON) {
  Tally(pf_);
  Tally(pf86_);
  Outcome r = Helper({"detect-tally"});
  EXPECT_EQ(r.status, 0);
  // Program Files comes before the x86 folder, an order the patch tests rely on too. Version is
  // empty for these two-byte tally.exe files.
  EXPECT_EQ(r.out, "[\n  {\n    \"InstallDir\": \"" + pf_ + "/TallyPrime\",\n    \"IniPath\": \"" + pf_ +
                       "/TallyPrime/tally.ini\",\n    \"Version\": \"\"\n  },\n  {\n    \"InstallDir\": \"" + pf86_ +
                       "/TallyPrime\",\n    \"IniPath\": \"" + pf86_ + "/TallyPrime/tally.ini\",\n    \"Version\": \"\"\n  }\n]\n");
}

TEST_F(InstallerHelperTest, PatchesEveryInstallOnceAndUnpatchesThem) {
  std::string ini = Tally(pf_), ini86 = Tally(pf86_);
  // Hidden copies, other files and a folder named like a TDL are not ours to add.
  std::ofstream(tdl_ + "/.old.tdl") << "x";
  // The upper-case ending and the space in the name are the point: the file must still be found
  // and written whole.
  std::ofstream(tdl_ + "/A Reports.TDL") << "x";
  std::ofstream(tdl_ + "/readme.txt") << "x";
  Dir("Program Files/Parlevox/TDL/x.tdl");

  Outcome first = Helper({"patch-tally-ini", "--tdl-dir", tdl_});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "patched " + ini + "\npatched " + ini86 + "\n");
  // The old text stays byte for byte, followed by an empty line, the marker and one line per TDL
  // file, with A Reports.TDL before Parlevox.tdl.
  const std::string want = "[TALLY]\r\nUser TDL=Yes\r\nTDL=D:\\Addons\\Some.tdl\r\nLoad=10000\r\n\r\n" +
                           std::string(tally::kMarker) + "\r\nTDL = " + tdl_ + "/A Reports.TDL\r\nTDL = " + tdl_ +
                           "/Parlevox.tdl\r\n";
  EXPECT_EQ(Read(ini), want);
  EXPECT_EQ(Read(ini86), want);
  EXPECT_TRUE(fs::exists(ini + ".bak"));

  // Running again must not add the entries twice. This run also uses the --tdl-dir= spelling,
  // which must name the same folder.
  Outcome second = Helper({"patch-tally-ini", "--tdl-dir=" + tdl_});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "already up to date: " + ini + "\nalready up to date: " + ini86 + "\n");

  Outcome clean = Helper({"unpatch-tally-ini", "--tdl-dir", tdl_});
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_EQ(clean.out, "cleaned " + ini + "\ncleaned " + ini86 + "\n");
  EXPECT_EQ(Read(ini).find("Parlevox.tdl"), std::string::npos);
  // Finding the foreign entry also proves that the file was read; the check above would pass on a
  // missing file.
  EXPECT_NE(Read(ini).find("TDL=D:\\Addons\\Some.tdl"), std::string::npos);
  Outcome again = Helper({"unpatch-tally-ini", "--tdl-dir", tdl_});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "");
}

TEST_F(InstallerHelperTest, AFolderWithoutTDLFilesIsAFailure) {
  // A Tally has to be installed here, since without one the command is expected to skip the patch
  // and exit 0.
  Tally(pf_);
  std::string empty = Dir("NoTDLs");
  std::ofstream(empty + "/readme.txt") << "x";
  Dir("NoTDLs/x.tdl");
  std::ofstream(empty + "/.old.tdl") << "x";
  Outcome r = Helper({"patch-tally-ini", "--tdl-dir", empty});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "patch-tally-ini: no .tdl files in " + empty + "\n");

  Outcome missing = Helper({"patch-tally-ini", "--tdl-dir", empty + "/gone"});
  EXPECT_EQ(missing.status, 1);
  // rfind with position 0 matches only at the start, so the system's own reason after the colon is
  // left open.
  EXPECT_EQ(missing.err.rfind("list tdls: open " + empty + "/gone: ", 0), 0u) << missing.err;
}

TEST_F(InstallerHelperTest, OneReadOnlyIniFailsAndTheOtherIsPatched) {
  // The read-only file belongs to the installation handled first. The second one being patched
  // therefore shows that a failure does not end the loop, though the exit status still reports it.
  std::string ini = Tally(pf_), ini86 = Tally(pf86_);
  std::string before = Read(ini);
  fs::permissions(ini, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  Outcome r = Helper({"patch-tally-ini", "--tdl-dir", tdl_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "patch " + ini + ": tally: write tally.ini: replace " + ini + ": Access is denied.\n");
  EXPECT_EQ(r.out, "patched " + ini86 + "\n");
  EXPECT_EQ(Read(ini), before);
  EXPECT_NE(Read(ini86).find("Parlevox.tdl"), std::string::npos);
}

}  // namespace
}  // namespace parlevo
