/*
 * Tests the rewriting of tally.ini at two levels: splitKV, applyPatch and stripTDLs on text in
 * memory, then PatchIni and UnpatchIni on real files in a temporary folder. The text tests compare
 * whole outputs, so a moved line, a lost byte or a different line end fails them. The file tests
 * also list the folder, to catch a stray temporary file or an unwanted backup. Within a test,
 * later calls often read what earlier ones wrote, so the order of steps matters.
 */
#include "tally/ini.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/file.hpp"
#include "base/utf16.hpp"
#include "platform/testing/temp_env.hpp"
#include "tally/ini_path.hpp"

namespace parlevo::tally {
namespace {

namespace fs = std::filesystem;
using platform::testing::TempEnv;

// Held as a std::string so that the expected texts can be put together with "+".
const std::string kMarkerLine = std::string(kMarker);
// Both files sit in one folder, which matters to applyPatch: other TDL lines pointing into that
// folder are taken for files we no longer ship.
const std::string kOurs = "C:\\Program Files\\Parlevox\\TDL\\Parlevox.tdl";
const std::string kOurs2 = "C:\\Program Files\\Parlevox\\TDL\\ParlevoxReports.tdl";

// tally.ini as offices have it: a section line, ";;" comments, keys with spaces, values holding
// ":" and "\", a repeated key, a byte that is not UTF-8 (Windows-1252 "à"), and another vendor's TDL.
std::string RealIni(std::string_view eol, bool final_eol = true) {
  // The escape in "d\xE0ta" ends at the "t" because that is no hex digit; a letter from a to f
  // there would be read as part of the escape.
  const char* lines[] = {"[TALLY]",
                         ";; Tally configuration",
                         "User TDL=Yes",
                         "TDL=D:\\Addons\\Some.tdl",
                         "Data=C:\\Users\\Public\\TallyPrime\\d\xE0ta",
                         "ServerPort=9000",
                         "Client Server=Both",
                         "Default Companies=Yes",
                         "Load=10000",
                         "Load=10001"};
  std::string out;
  for (size_t i = 0; i < std::size(lines); ++i) {
    // The line end goes before each line but the first, so final_eol alone decides whether the
    // last line is closed.
    if (i) out += eol;
    out += lines[i];
  }
  if (final_eol) out += eol;
  return out;
}

TEST(NormalizePathTest, WindowsRulesOnEveryHost) {
  struct Case {
    const char* in;
    const char* want;
  };
  // In the second case "b" is pushed and then removed by "..", leaving "tdl", "a" and "x.tdl". The
  // last case is empty only after the "#" has been dropped and the rest trimmed again.
  const Case cases[] = {
      {"  C:\\Program Files\\TallyPrime\\  ", "c:\\program files\\tallyprime"},
      {"#C:/TDL//a/./b/../X.tdl", "c:\\tdl\\a\\x.tdl"},
      {"# D:\\Addons\\Some.TDL", "d:\\addons\\some.tdl"},
      {"C:\\..\\x", "c:\\x"},
      {"\\\\Server\\Share\\TDL\\a.tdl", "\\\\server\\share\\tdl\\a.tdl"},
      {"..\\a", "..\\a"},
      {"", ""},
      {"  #  ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizePath(c.in), c.want);
  }
}

TEST(SplitKVTest, ReadsKeysValuesAndComments) {
  struct Case {
    const char* line;
    bool kv;
    const char* key;
    const char* value;
  };
  // The first "=" splits the line, so a value may hold another. A ";" ends the readable part,
  // which is why "note ; a=b" is no pair. A "#" at the start of a line switches off the whole
  // line, unlike a "#" at the start of a value.
  const Case cases[] = {
      {"User TDL = Yes", true, "User TDL", "Yes"},
      {"  TDL=D:\\Addons\\Some.tdl ; theirs", true, "TDL", "D:\\Addons\\Some.tdl"},
      {"Data=C:\\a=b", true, "Data", "C:\\a=b"},
      {";; TDL=C:\\x.tdl", false, "", ""},
      {"# TDL=C:\\x.tdl", false, "", ""},
      {"[TALLY]", false, "", ""},
      {"note ; a=b", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    KV kv;
    // An assertion rather than an expectation, since key and value are worth comparing only when
    // the line was read as expected.
    ASSERT_EQ(splitKV(c.line, &kv), c.kv);
    if (c.kv) {
      EXPECT_EQ(kv.key, c.key);
      EXPECT_EQ(kv.value, c.value);
    }
  }
}

TEST(ApplyPatchTest, AddsOurLinesOnceAndKeepsTheUsersBytes) {
  // Four inputs in all: each line end, with and without a final one. All must give the same
  // output, so a missing last line end has to be added before the block.
  for (std::string eol : {"\r\n", "\n"}) {
    for (bool final_eol : {true, false}) {
      SCOPED_TRACE((eol == "\n" ? "LF" : "CRLF") + std::string(final_eol ? "" : " without final line end"));
      std::string in = RealIni(eol, final_eol);
      // The input already says "User TDL=Yes", so the block holds only the marker and the two TDL
      // lines, in the order passed.
      auto [out, changed] = applyPatch(in, {kOurs, kOurs2});
      ASSERT_TRUE(changed);
      // Every user line, byte for byte and in order, then our block; line ends become CR LF.
      EXPECT_EQ(out, RealIni("\r\n") + "\r\n" + kMarkerLine + "\r\nTDL = " + kOurs + "\r\nTDL = " + kOurs2 + "\r\n");
      // Feeding the output back shows that the added lines are recognised; otherwise the file
      // would grow by a block on every run.
      auto [again, changed_again] = applyPatch(out, {kOurs, kOurs2});
      EXPECT_FALSE(changed_again);
      EXPECT_EQ(again, out);
    }
  }
}

TEST(ApplyPatchTest, Cases) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
    bool changed;
  };
  // The leading line end makes the blank line that parts our block from the user's text. It is
  // there even when the input is empty.
  const std::string block = "\r\n" + kMarkerLine + "\r\n";
  // Besides "Yes", the values "1", "true" and "Y" count as on, so those inputs get no new "User
  // TDL" line. An older copy is known by its file name in any folder and any case, even behind a
  // "#". When a patch is needed the whole text moves to CR LF; when none is needed the input comes
  // back as it was, LF included.
  const Case cases[] = {
      {"missing file", "", block + "User TDL = Yes\r\nTDL = " + kOurs + "\r\n", true},
      {"user TDLs off: the old line stays, ours comes after the marker", "User TDL=No\n",
       "User TDL=No\r\n" + block + "User TDL = Yes\r\nTDL = " + kOurs + "\r\n", true},
      {"older copy of our file elsewhere is replaced", "User TDL=Yes\r\nTDL=D:\\Old\\PARLEVOX.TDL\r\nLoad=1\r\n",
       "User TDL=Yes\r\nLoad=1\r\n" + block + "TDL = " + kOurs + "\r\n", true},
      {"older copy removed while the new path is already listed",
       "User TDL=1\nTDL=#D:\\Old\\Parlevox.tdl\nTDL=c:/program files/parlevox/tdl/parlevox.tdl\n",
       "User TDL=1\r\nTDL=c:/program files/parlevox/tdl/parlevox.tdl\r\n", true},
      {"already listed in another spelling: untouched, LF kept",
       "User TDL = true\nTDL = \"c:/PROGRAM FILES/parlevox/TDL/\"\nTDL=#C:\\Program Files\\Parlevox\\TDL\\Parlevox.tdl\n",
       "User TDL = true\nTDL = \"c:/PROGRAM FILES/parlevox/TDL/\"\nTDL=#C:\\Program Files\\Parlevox\\TDL\\Parlevox.tdl\n",
       false},
      {"the last User TDL line decides", "User TDL=Yes\nUser TDL=No\nTDL=" + kOurs + "\n",
       "User TDL=Yes\r\nUser TDL=No\r\nTDL=" + kOurs + "\r\n" + block + "User TDL = Yes\r\n", true},
      {"a file no longer shipped in our folder is dropped, the user's own stay",
       "User TDL=Yes\r\nTDL=" + kOurs + "\r\nTDL=#C:\\Program Files\\Parlevox\\TDL\\ParlevoxButtons.tdl\r\n"
       "TDL=C:\\Program Files\\Parlevox\\TDL-Old\\ParlevoxButtons.tdl\r\nTDL=D:\\Addons\\Some.tdl\r\n",
       "User TDL=Yes\r\nTDL=" + kOurs + "\r\nTDL=C:\\Program Files\\Parlevox\\TDL-Old\\ParlevoxButtons.tdl\r\n"
       "TDL=D:\\Addons\\Some.tdl\r\n",
       true},
      {"commented-out lines are not ours", ";TDL=" + kOurs + "\r\nUser TDL=Y",
       ";TDL=" + kOurs + "\r\nUser TDL=Y\r\n" + block + "TDL = " + kOurs + "\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only one path is passed, so ParlevoxButtons.tdl in the same folder counts as no longer
    // shipped, while the same name under TDL-Old belongs to the user.
    auto [out, changed] = applyPatch(c.in, {kOurs});
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(changed, c.changed);
  }
}

TEST(StripTDLsTest, RemovesOnlyLinesInsideOurFolder) {
  // Written in the form normalizePath gives: lower case, "\" only and no separator at the end.
  const std::string folder = "c:\\program files\\parlevox\\tdl";
  struct Case {
    const char* name;
    std::string in;
    std::string want;
    bool changed;
  };
  // "TDL-Old" and "TDLx.tdl" begin with the same characters as our folder, but the next one is "-"
  // or "x" and not "\", so they stay. A file in a subfolder goes too. When no TDL line is left,
  // each "User TDL" line is rewritten to "No", the user's own as well as the one in our block.
  const Case cases[] = {
      {"ours and the user's neighbours",
       "User TDL=Yes\nTDL=C:\\Program Files\\Parlevox\\TDL\\Parlevox.tdl\n"
       "TDL=C:\\Program Files\\Parlevox\\TDL-Old\\report.tdl\nTDL=C:\\Program Files\\Parlevox\\TDLx.tdl\n"
       "TDL=#c:/program files/parlevox/tdl/sub/x.tdl\n",
       "User TDL=Yes\r\nTDL=C:\\Program Files\\Parlevox\\TDL-Old\\report.tdl\r\n"
       "TDL=C:\\Program Files\\Parlevox\\TDLx.tdl\r\n",
       true},
      {"last TDL gone: user TDLs switched off, marker kept",
       "User TDL=Yes\r\n\r\n" + kMarkerLine + "\r\nUser TDL = Yes\r\nTDL = " + kOurs + "\r\n",
       "User TDL = No\r\n\r\n" + kMarkerLine + "\r\nUser TDL = No\r\n", true},
      {"nothing of ours", "User TDL=No\nTDL=D:\\Addons\\Some.tdl\n", "User TDL=No\nTDL=D:\\Addons\\Some.tdl\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [out, changed] = stripTDLs(c.in, folder);
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(changed, c.changed);
  }
}

// Gives each test an empty Tally folder, with a space in its name, and a separate TDL folder. The
// file ours_ names is not created, as only its path goes into the ini.
class PatchIniTest : public ::testing::Test {
 protected:
  PatchIniTest() : dir_(env_.dir() + "/Tally Prime"), install_{.InstallDir = dir_, .IniPath = dir_ + "/tally.ini"} {
    fs::create_directories(dir_);
    tdl_ = env_.dir() + "/Parlevox/TDL";
    fs::create_directories(tdl_);
    ours_ = tdl_ + "/Parlevox.tdl";
  }
  // Returns void because ASSERT_TRUE can be used only in a function that returns nothing.
  void Write(const std::string& text) { ASSERT_TRUE(WriteFileAtomic(install_.IniPath, text)); }
  std::string Read(const std::string& path) { return ReadFile(path).value_or("<missing>"); }
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // A directory iterator gives no fixed order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Members are built in the order declared: dir_ needs env_, and install_ needs dir_, so this
  // order must be kept.
  TempEnv env_;
  std::string dir_;
  Install install_;
  std::string tdl_, ours_;
};

TEST_F(PatchIniTest, PatchesOnceWithABackupAndTheSecondRunWritesNothing) {
  // LF line ends and no final one make the original differ from the patched text in every line, so
  // the backup check below can't pass on rewritten text.
  std::string original = RealIni("\n", false);
  Write(original);
  auto changed = PatchIni(&install_, {ours_});
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(Read(install_.IniPath), RealIni("\r\n") + "\r\n" + kMarkerLine + "\r\nTDL = " + ours_ + "\r\n");
  EXPECT_EQ(Read(install_.IniPath + ".bak"), original);
  EXPECT_EQ(Files(), (std::vector<std::string>{"tally.ini", "tally.ini.bak"}));

  // With the first backup gone, any backup made by the second run would show up in the file list.
  fs::remove(install_.IniPath + ".bak");
  // Putting a new file in place of the old one would give the path another inode, so an equal
  // st_ino shows that the same file is still there.
  struct stat before {};
  ::stat(install_.IniPath.c_str(), &before);
  auto again = PatchIni(&install_, {ours_});
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  struct stat after {};
  ::stat(install_.IniPath.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not replaced
  EXPECT_EQ(Files(), std::vector<std::string>{"tally.ini"});
}

TEST_F(PatchIniTest, UTF16IniStaysUTF16) {
  // Writes the low byte first and a zero after it, which is UTF-16LE for ASCII text only. It
  // builds the input without EncodeUTF16LE, so the input doesn't depend on the encoder used for
  // the expected text.
  auto utf16 = [](std::string_view ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) out += {c, '\0'};
    return out;
  };
  Write(utf16("[TALLY]\r\nUser TDL=Yes\r\n"));
  // value_or(false) makes an error and a report of "no change" fail alike.
  ASSERT_TRUE(PatchIni(&install_, {ours_}).value_or(false));
  EXPECT_EQ(Read(install_.IniPath), "\xFF\xFE" + EncodeUTF16LE("[TALLY]\r\nUser TDL=Yes\r\n\r\n" + kMarkerLine +
                                                                 "\r\nTDL = " + ours_ + "\r\n"));
  EXPECT_FALSE(*PatchIni(&install_, {ours_}));  // our line is found again: nothing grows
  ASSERT_TRUE(UnpatchIni(&install_, tdl_).value_or(false));
  // The marker outlives the removal, and "User TDL" turns to "No" because our line was the only
  // TDL line.
  EXPECT_EQ(Read(install_.IniPath), "\xFF\xFE" + EncodeUTF16LE("[TALLY]\r\nUser TDL = No\r\n\r\n" + kMarkerLine + "\r\n"));
}

TEST_F(PatchIniTest, MissingIniAndFolderAreCreated) {
  // Neither "new" nor "new/sub" exists, so the call has to create both levels.
  Install fresh{.InstallDir = dir_ + "/new", .IniPath = dir_ + "/new/sub/tally.ini"};
  auto changed = PatchIni(&fresh, {ours_});
  ASSERT_TRUE(changed) << changed.error().message();
  // A missing file is treated as empty text, so the block still opens with its blank line. There
  // is nothing to back up, hence no ".bak".
  EXPECT_EQ(Read(fresh.IniPath), "\r\n" + kMarkerLine + "\r\nUser TDL = Yes\r\nTDL = " + ours_ + "\r\n");
  EXPECT_FALSE(fs::exists(fresh.IniPath + ".bak"));
}

TEST_F(PatchIniTest, RefusesBadCallsBeforeReading) {
  Install empty;
  // A null pointer and an Install with empty fields must give the same error, from both functions.
  for (const Install* in : std::vector<const Install*>{nullptr, &empty}) {
    auto r = PatchIni(in, {ours_});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "tally: empty install");
    EXPECT_EQ(UnpatchIni(in, tdl_).error().message(), "tally: empty install");
  }
  fs::create_directories(install_.IniPath);  // would fail the read; the path check comes first
  // The first path is good and the second relative: one bad path refuses the whole call.
  auto r = PatchIni(&install_, {ours_, "TDL\\Parlevox.tdl"});
  ASSERT_FALSE(r);
  // The message quotes the path with its backslash escaped, so the single "\" in the argument
  // appears as two.
  EXPECT_EQ(r.error().message(), "tally: TDL path \"TDL\\\\Parlevox.tdl\" must be absolute");
}

TEST_F(PatchIniTest, BadFilesFailClearlyAndNothingIsWritten) {
  struct Case {
    // Each case brings its own way of making the bad file, since a folder, a link and a huge file
    // can't be described as text.
    const char* name;
    std::function<void(const std::string&)> make;
    const char* want;
  };
  const Case cases[] = {
      {"a folder", [](const std::string& p) { fs::create_directories(p); }, "is a folder, not a file"},
      {"unreadable (a link to itself)", [](const std::string& p) { fs::create_symlink(p, p); },
       "Too many levels of symbolic links"},
      {"50 MB",
       [](const std::string& p) {
         // The stream is a temporary and closes at the end of this statement, before the file is
         // resized.
         std::ofstream(p) << "User TDL=Yes\r\n";
         // 50 << 20 is 52428800 bytes, the size named in the expected message and well above the
         // limit of 4194304.
         fs::resize_file(p, 50 << 20);
       },
       "file too large (52428800 bytes, at most 4194304)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left, which may be a folder or a link; remove_all takes either
    // and doesn't follow the link.
    fs::remove_all(install_.IniPath);
    c.make(install_.IniPath);
    // Taken after the bad file is made, so that any difference later comes from the calls under
    // test.
    auto before = Files();
    auto r = PatchIni(&install_, {ours_});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    EXPECT_EQ(Files(), before);
    auto u = UnpatchIni(&install_, tdl_);
    // UnpatchIni may succeed or fail here; if it fails the reason must be the same, and either way
    // the folder must not change.
    if (!u) {
      EXPECT_NE(u.error().message().find(c.want), std::string::npos) << u.error().message();
    }
    EXPECT_EQ(Files(), before);
  }
}

TEST_F(PatchIniTest, ReadOnlyIniIsLeftAlone) {
  Write(RealIni("\r\n"));
  // On POSIX, renaming over a file needs write permission on the folder and not on the file, so
  // the refusal expected here has to come from a look at the file's own mode.
  fs::permissions(install_.IniPath, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  auto r = PatchIni(&install_, {ours_});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tally: write tally.ini: replace " + install_.IniPath + ": Access is denied.");
  EXPECT_EQ(Read(install_.IniPath), RealIni("\r\n"));
  // The failed write must leave neither a backup nor a temporary file behind.
  EXPECT_EQ(Files(), std::vector<std::string>{"tally.ini"});
}

TEST_F(PatchIniTest, UnpatchRemovesOurFolderOnlyAndSwitchesUserTDLsOffWhenNoneIsLeft) {
  // Both names continue the text of our folder's path, so a plain prefix test would remove them by
  // mistake.
  std::string theirs_old = env_.dir() + "/Parlevox/TDL-Old/report.tdl";
  std::string theirs_x = env_.dir() + "/Parlevox/TDLx.tdl";
  Write("[TALLY]\nUser TDL=Yes\nTDL=" + theirs_old + "\nTDL=" + theirs_x + "\n");
  ASSERT_TRUE(PatchIni(&install_, {ours_}).value_or(false));

  // The folder is passed with a separator at its end, which must not change what matches.
  auto r = UnpatchIni(&install_, tdl_ + "/");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  // Two TDL lines remain, so "User TDL=Yes" stays on. The blank line and the marker stay as well.
  EXPECT_EQ(Read(install_.IniPath), "[TALLY]\r\nUser TDL=Yes\r\nTDL=" + theirs_old + "\r\nTDL=" + theirs_x + "\r\n\r\n" +
                                        kMarkerLine + "\r\n");
  EXPECT_FALSE(*UnpatchIni(&install_, tdl_));

  // A relative folder is read against the current folder.
  Write("User TDL=Yes\r\nTDL=" + ours_ + "\r\n");
  fs::path cwd = fs::current_path();
  fs::current_path(env_.dir() + "/Parlevox");
  auto rel = UnpatchIni(&install_, "TDL");
  // The current folder belongs to the whole process, so it is put back before the assertion, which
  // could leave the test early.
  fs::current_path(cwd);
  ASSERT_TRUE(rel) << rel.error().message();
  EXPECT_EQ(Read(install_.IniPath), "User TDL = No\r\n");
  // The backup now holds the text from just before this last write, not the one saved by the
  // earlier patch.
  EXPECT_EQ(Read(install_.IniPath + ".bak"), "User TDL=Yes\r\nTDL=" + ours_ + "\r\n");

  // Without an ini there is nothing to remove: that is "no change" and not an error, and no file
  // may be created.
  fs::remove(install_.IniPath);
  EXPECT_FALSE(*UnpatchIni(&install_, tdl_));
  EXPECT_FALSE(fs::exists(install_.IniPath));
}

}  // namespace
}  // namespace parlevo::tally
