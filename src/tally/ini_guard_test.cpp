/*
 * Runs IniGuard against real files in a temporary folder: a made-up tallyerr.log, one TDL file of
 * ours and the guard's state file. One test checks which errors cause a pause; the other follows a
 * single installation through pause, restart, changed files and the user's request. A restart is
 * simulated by building another IniGuard on the same state path.
 */
#include "tally/ini_guard.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.hpp"

namespace parlevo::tally {
namespace {

namespace fs = std::filesystem;

// Builds one error block in the log's layout. extra, if given, must end its own line, as it goes
// straight before the quoted symbol. Joined blocks run from oldest to newest.
std::string Block(const std::string& when, const std::string& symbol, const std::string& extra = "") {
  return "- - - * E R R O R * - - -\r\n" + when + ", PID: 4312\r\nError in TDL.\r\n" + extra + "'" + symbol +
         "'\r\nCould not find description!\r\n";
}

class IniGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart, and remove_all clears
    // what an aborted run with the same id left.
    dir_ = fs::temp_directory_path() / ("ini-guard-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tally");
    fs::create_directories(dir_ / "TDL");
    tdl_ = (dir_ / "TDL" / "Parlevox.tdl").string();
    // The text uses both symbols that the tests blame on us, "ParlevoxSendVoucher" and "Parlevox
    // Export Path".
    ASSERT_TRUE(WriteFileAtomic(tdl_, "[Function: ParlevoxSendVoucher]\n  01: Call: Parlevox Export Path\n"));
    install_ = {.InstallDir = (dir_ / "tally").string(), .IniPath = (dir_ / "tally" / "tally.ini").string()};
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Log(const std::string& text) { ASSERT_TRUE(WriteFileAtomic((dir_ / "tally" / "tallyerr.log").string(), text)); }
  std::string state() const { return (dir_ / "guard.json").string(); }

  fs::path dir_;
  std::string tdl_;
  Install install_;
};

TEST_F(IniGuardTest, WhoseErrorItIs) {
  struct Case {
    const char* name;
    std::string log;
    bool patch;
  };
  const Case cases[] = {
      {"no log", "", true},
      {"someone else's TDL", Block("01-Jan-2026 10:00", "Collection:Day Book"), true},
      {"a symbol our TDL uses", Block("01-Jan-2026 10:00", "COM Interface:Parlevox Export Path"), false},
      {"a line naming our file", Block("01-Jan-2026 10:00", "Form:Other", "File: C:\\Tally\\TDL\\PARLEVOX.TDL\r\n"), false},
      {"ours, then a newer one of someone else", Block("01-Jan-2026 10:00", "Function:ParlevoxSendVoucher") +
                                                     Block("02-Jan-2026 10:00", "Collection:Day Book"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh state, or a pause saved by an earlier one would carry over.
    fs::remove(state());
    Log(c.log);
    IniGuard guard(state());
    auto d = guard.Check(install_, {tdl_});
    EXPECT_EQ(d.patch, c.patch);
    EXPECT_EQ(d.paused_now, !c.patch);
    EXPECT_EQ(guard.State()["paused"], !c.patch);
  }
}

TEST_F(IniGuardTest, StaysPausedAcrossRestartsUntilOurFilesChangeOrTheUserAsks) {
  Log(Block("01-Jan-2026 10:00", "Function:ParlevoxSendVoucher"));
  {
    IniGuard guard(state());
    EXPECT_FALSE(guard.Check(install_, {tdl_}).patch);
    // The pause holds, but paused_now marks only the check that began it.
    EXPECT_FALSE(guard.Check(install_, {tdl_}).paused_now);  // said once
  }
  IniGuard restarted(state());
  EXPECT_FALSE(restarted.Check(install_, {tdl_}).patch);
  auto st = restarted.State();
  EXPECT_EQ(st["installs"][0]["symbol"], "Function:ParlevoxSendVoucher");
  EXPECT_EQ(st["installs"][0]["ini"], install_.IniPath);

  // A fixed release: the same old block no longer stops patching.
  ASSERT_TRUE(WriteFileAtomic(tdl_, "[Function: ParlevoxSendVoucher]\n  01: Return\n"));
  // The function's name is still in the new text, so the old block still involves our TDL; it is
  // the acknowledgement that lets patching go on.
  auto d = restarted.Check(install_, {tdl_});
  EXPECT_TRUE(d.patch);
  EXPECT_TRUE(d.resumed_now);
  // Another guard on the same state file shows that the acknowledgement was saved.
  EXPECT_TRUE(IniGuard(state()).Check(install_, {tdl_}).patch);

  // It crashes Tally again: a new block pauses again, and the user's request lifts it.
  Log(Block("01-Jan-2026 10:00", "Function:ParlevoxSendVoucher") + Block("03-Jan-2026 09:00", "Function:ParlevoxSendVoucher"));
  // The newest block has the same symbol but another time, so it is not the acknowledged one.
  EXPECT_FALSE(restarted.Check(install_, {tdl_}).patch);
  restarted.Resume();
  EXPECT_EQ(restarted.State()["paused"], false);
  // Neither the log nor the TDL file changed since the pause, so only Resume can have lifted it.
  EXPECT_TRUE(restarted.Check(install_, {tdl_}).patch);
  EXPECT_TRUE(IniGuard(state()).Check(install_, {tdl_}).patch);
}

}  // namespace
}  // namespace parlevo::tally
