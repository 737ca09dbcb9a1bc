/*
 * Tests the request checks by their exact error texts, and the default key by its inputs: time
 * window, file time and file size. Time is passed in as a fixed number of seconds, so no test
 * depends on the clock, but the key tests for file versions work on a real temporary file.
 */
#include "httpapi/validate.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/host.hpp"

namespace parlevo::httpapi {
namespace {

namespace fs = std::filesystem;

// Maps success to an empty string, so a table row with "" expects the input to be accepted.
std::string ErrorOf(const Status& s) { return s ? "" : s.error().message(); }

// The rows with a letter, a quote or an @ are exactly 12 characters long, so they pass the length
// check and reach the digit check.
TEST(ValidateTest, Recipient) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"919876543210", ""},
      {"  919876543210\t", ""},
      {"", "recipient is required"},
      {"   ", "recipient is required"},
      {"9198765432101", "recipient \"9198765432101\" must be 12 digits including country code"},
      {"9876543210", "recipient \"9876543210\" must be 12 digits including country code"},
      {"91987654321x", "recipient \"91987654321x\" must be digits only"},
      {"91\"87654321x", "recipient \"91\\\"87654321x\" must be digits only"},
      {"12@s.whatsap", "recipient \"12@s.whatsap\" must be digits only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ErrorOf(validateRecipient(c.in)), c.err);
  }
}

// Both kinds of separator are accepted for drive and UNC paths on every host. The backslash in the
// last row appears doubled because the error text quotes the path.
TEST(ValidateTest, FilePath) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {R"(C:\Users\Public\Parlevox\inv.pdf)", ""},
      {"d:/docs/a.pdf", ""},
      {R"(\\server\share\a.pdf)", ""},
      {"//server/share/a.pdf", ""},
      // A POSIX absolute path; on Windows it hangs from the current drive.
      {"/home/user/a.pdf", platform::kIsWindows ? "file_path \"/home/user/a.pdf\" must be absolute" : ""},
      {"", "file_path is required"},
      {" \t", "file_path is required"},
      {"inv.pdf", "file_path \"inv.pdf\" must be absolute"},
      {R"(C:inv.pdf)", "file_path \"C:inv.pdf\" must be absolute"},
      {R"(..\a.pdf)", "file_path \"..\\\\a.pdf\" must be absolute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ErrorOf(validateFilePath(c.in)), c.err);
  }
}

TEST(ValidateTest, QuoteEscapesLikeErrorTexts) {
  EXPECT_EQ(Quote("a\"b\\c\n\x01"), R"("a\"b\\c\n\x01")");
  EXPECT_EQ(Quote("₹ ok"), "\"₹ ok\"");
  // A lone 0xff byte is not valid UTF-8 and is escaped, while the valid rupee sign above is kept.
  EXPECT_EQ(Quote("\xff"), R"("\xff")");
}

TEST(IdemKeyTest, GivenKeyAndEmptyInputs) {
  // Lies 12 seconds into the window that starts at 1699999995. The expected hash also relies on no
  // file at that path, which leaves the signature between the two bars empty.
  TimePoint now = FromUnixSeconds(1700000007);
  EXPECT_EQ(defaultIdemKeyAt("mine", "919876543210", "", "hi", now), "mine");
  EXPECT_EQ(defaultIdemKeyAt("", "", "", "", now), "");
  // SHA-256 of "919876543210|C:\x.pdf||hi|1699999995", first 16 bytes.
  EXPECT_EQ(defaultIdemKeyAt("", "919876543210", R"(C:\x.pdf)", "hi", now), "b7b85b0318190d874af4fa7b7f0a37c6");
}

TEST(IdemKeyTest, FifteenSecondWindowsAndFileVersions) {
  fs::path file = fs::temp_directory_path() / ("idem-" + std::to_string(::getpid()) + ".pdf");
  std::ofstream(file) << "v1";
  std::string path = file.string();
  // Only the time varies between calls; the file is looked at again on each one.
  auto key = [&](int64_t secs) { return defaultIdemKeyAt("", "919876543210", path, "cap", FromUnixSeconds(secs)); };

  std::string first = key(1700000010);  // window [1700000010, 1700000025)
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(key(1700000024), first);
  EXPECT_NE(key(1700000025), first);
  // One second earlier belongs to the previous window: windows are fixed to multiples of 15
  // seconds, not to the first request.
  EXPECT_NE(key(1700000009), first);

  // Same size, new modification time: a new key.
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(3));
  EXPECT_NE(key(1700000010), first);
  std::string touched = key(1700000010);
  // New size: a new key again.
  auto mtime = fs::last_write_time(file);
  std::ofstream(file, std::ios::app) << "more";
  // Appending also moves the modification time, so it is put back; only the size, now 6 bytes
  // instead of 2, can change the key.
  fs::last_write_time(file, mtime);
  EXPECT_NE(key(1700000010), touched);
  fs::remove(file);
}

}  // namespace
}  // namespace parlevo::httpapi
