/*
 * Checks the log parser on text in memory, and the file readers on logs and ini files written into
 * a temporary directory. Several tests share kLog, which holds three blocks, the first and last of
 * them fatal, so a correct search for the last fatal error must return PID 7928. The same log is
 * also read from disk as UTF-16LE and as 8-bit text, and both must give the same entries.
 */
#include "tally/tdl_diag.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/file.hpp"
#include "platform/testing/temp_env.hpp"

namespace parlevo::tally {
namespace {

namespace fs = std::filesystem;

// Blocks as Tally writes them: an older fatal TDL error, a crash, then a later fatal one.
const std::string kLog =
    "Tally started\r\n"
    "- - - - - - * E R R O R * - - - - - - - - -\r\n"
    "12-Mar-2025 10:15:02, PID: 4312\r\n"
    "Error in TDL.\r\n"
    "'Collection:Old Book'\r\n"
    "Could not find description!\r\n"
    "- - - - - - * E R R O R * - - - - - - - - -\r\n"
    "16-09-2026 18:20:00, PID: 7000\r\n"
    "Internal Error. Contact Tally Solutions.\r\n"
    "Software Exception c0000005 (Memory Access Violation)\r\n"
    "- - - - - - * E R R O R * - - - - - - - - -\r\n"
    "16-09-2026 18:32:32, PID: 7928\r\n"
    "Error in TDL.\r\n"
    "'Collection:Day Book'\r\n"
    "Could not find description!\r\n"
    "- - - - - - - - - - - - - - - - - - - - - -\r\n";

// Puts a byte-order mark first and a zero high byte after each character, which is right for ASCII
// input only.
std::string UTF16LE(std::string_view ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

TEST(ParseTallyErrLogTest, ReadsEveryBlockInOrder) {
  auto errs = parseTallyErrLog(kLog);
  ASSERT_EQ(errs.size(), 3u);
  EXPECT_EQ(errs[0].When, "12-Mar-2025 10:15:02");
  EXPECT_EQ(errs[0].PID, 4312);
  EXPECT_EQ(errs[0].Symbol, "Collection:Old Book");
  EXPECT_TRUE(errs[0].Fatal());
  EXPECT_EQ(errs[1].Category, "Internal Error. Contact Tally Solutions.");
  EXPECT_EQ(errs[1].Detail, "Software Exception c0000005 (Memory Access Violation)");
  // No line of the crash block is in quotes, so Symbol stays empty, and its second message line
  // becomes the detail.
  EXPECT_EQ(errs[1].Symbol, "");
  EXPECT_FALSE(errs[1].Fatal());
  auto last = LastFatalTDLError(errs);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Symbol, "Collection:Day Book");
  EXPECT_EQ(last->When, "16-09-2026 18:32:32");
  EXPECT_EQ(last->PID, 7928);
  EXPECT_EQ(last->Category, "Error in TDL.");
  EXPECT_EQ(last->Detail, "Could not find description!");
}

TEST(ParseTallyErrLogTest, HeadersAndOddBlocks) {
  struct Case {
    const char* name;
    std::string text;
    size_t count;
    std::string when;
    int64_t pid;
    std::string detail;
  };
  // The first row holds the fatal message but no marker, so it must give no entry. In the last row
  // the first block has only a rule line and is skipped, and the spaces around 12 do not stop it
  // from being read as the PID.
  const Case cases[] = {
      {"no marker", "Could not find description!\n'X'\n", 0, "", 0, ""},
      {"header without PID", "* E R R O R *\n16-09-2026 18:32:32\nTDL Error\n'Part:X'\nCould not find description\n", 1,
       "16-09-2026 18:32:32", 0, "Could not find description"},
      {"PID not a number", "* E R R O R *\n01-01-2026, PID: abc\nOnly category\n", 1, "01-01-2026, PID: abc", 0,
       "Only category"},
      {"empty block skipped", "* E R R O R *\n - - - \n\n* E R R O R *\nX, PID:  12 \nY\n", 1, "X", 12, "Y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto errs = parseTallyErrLog(c.text);
    ASSERT_EQ(errs.size(), c.count);
    // With no entries, back() would be undefined.
    if (c.count) {
      EXPECT_EQ(errs.back().When, c.when);
      EXPECT_EQ(errs.back().PID, c.pid);
      EXPECT_EQ(errs.back().Detail, c.detail);
    }
  }
  EXPECT_FALSE(LastFatalTDLError(parseTallyErrLog("* E R R O R *\nX\nY\nZ\n")));
}

TEST(ReadTDLErrorsTest, ReadsUTF16AndEightBitLogs) {
  platform::testing::TempEnv env;
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Both rows hold the same log, so the checks below apply unchanged.
  const Case cases[] = {
      {"utf-16le with mark", UTF16LE(kLog)},
      {"8-bit", kLog},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFileAtomic(env.dir() + "/tallyerr.log", c.bytes));
    auto errs = ReadTDLErrors(env.dir());
    ASSERT_TRUE(errs) << errs.error().message();
    ASSERT_EQ(errs->size(), 3u);
    auto last = LastFatalTDLError(*errs);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->Symbol, "Collection:Day Book");
    EXPECT_EQ(last->PID, 7928);
  }
}

TEST(ReadTDLErrorsTest, MissingRandomAndHugeLogs) {
  platform::testing::TempEnv env;
  const std::string path = env.dir() + "/tallyerr.log";
  auto none = ReadTDLErrors(env.dir());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  std::string noise;
  // A fixed seed gives the same 65536 bytes on every run. Such bytes may decode to anything, so
  // only a successful read is asked for, not a number of entries.
  uint32_t x = 7;
  for (int i = 0; i < (1 << 16); ++i) {
    x = x * 1103515245u + 12345u;
    noise.push_back(static_cast<char>(x >> 16));
  }
  ASSERT_TRUE(WriteFileAtomic(path, noise));
  EXPECT_TRUE(ReadTDLErrors(env.dir()));

  // A log far larger than what is read: the latest block, at the end, is still found, in
  // UTF-16LE whatever the parity of the cut.
  std::string filler(static_cast<size_t>(kMaxErrLogBytes) + 3, 'x');
  // In UTF-16LE the filler alone takes 8388614 bytes, about twice the limit, so reading starts
  // inside it, far past the byte-order mark. The encoding must therefore come from the start of
  // the file, not from the part that is parsed.
  ASSERT_TRUE(WriteFileAtomic(path, UTF16LE(filler + "\r\n" + kLog)));
  auto big = ReadTDLErrors(env.dir());
  ASSERT_TRUE(big) << big.error().message();
  ASSERT_FALSE(big->empty());
  EXPECT_EQ(big->back().When, "16-09-2026 18:32:32");

  // The file has to go before a directory can take its name; the path then exists but is not a
  // regular file, which must be an error and not an empty list.
  fs::remove(path);
  fs::create_directories(path);
  auto dir = ReadTDLErrors(env.dir());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "read " + path + ": not a regular file");
}

TEST(LoadedTDLsTest, ListsTDLValuesInFileOrder) {
  platform::testing::TempEnv env;
  const std::string ini = env.dir() + "/tally.ini";
  // Covers a trailing space, a line starting with ";", a longer key that ends in TDL, and a
  // lower-case key whose value starts with "#".
  ASSERT_TRUE(WriteFileAtomic(ini, "[TALLY]\r\nTDL = D:\\A.tdl \r\n;TDL=C:\\off.tdl\r\nUser TDL=Yes\r\ntdl=#C:\\B.tdl\n"));
  EXPECT_EQ(LoadedTDLs(ini), (std::vector<std::string>{"D:\\A.tdl", "C:\\B.tdl"}));
  EXPECT_TRUE(LoadedTDLs(env.dir() + "/missing.ini").empty());
}

}  // namespace
}  // namespace parlevo::tally
