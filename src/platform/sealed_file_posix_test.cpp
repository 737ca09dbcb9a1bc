// The POSIX side of sealed files: folder and file modes, links, a stand-in msiexec on PATH.
#include "platform/sealed_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/errors.hpp"
#include "platform/testing/temp_env.hpp"

namespace parlevo::platform {
namespace {

namespace fs = std::filesystem;

// lstat describes a link itself and not its target. The mask 07777 keeps the setuid, setgid and
// sticky bits, so a stray one fails the comparison too. When the path cannot be read, the zeroed
// st gives 0.
mode_t ModeOf(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(SealedFilePosixTest, AdminOnlyDirIsCreatedTightenedOrRefused) {
  testing::TempEnv env;
  // Neither a nor b exists yet, so the missing parents must be made as well.
  std::string fresh = env.dir() + "/a/b/updates";
  ASSERT_TRUE(MakeAdminOnlyDir(fresh));
  EXPECT_EQ(ModeOf(fresh), 0700u);

  std::string loose = env.dir() + "/loose";
  // The mode is set in a separate step because the file-creation mask would take bits away from a
  // new folder.
  fs::create_directory(loose);
  ::chmod(loose.c_str(), 0777);
  ASSERT_TRUE(MakeAdminOnlyDir(loose));
  EXPECT_EQ(ModeOf(loose), 0700u);

  // A link put where the folder belongs would send the package somewhere else.
  std::string link = env.dir() + "/link";
  // The target already has mode 0700 and belongs to this user, so the link itself is the only
  // reason left to refuse.
  fs::create_directory_symlink(loose, link);
  Status st = MakeAdminOnlyDir(link);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrAccessDenied)) << st.error().message();
}

TEST(SealedFilePosixTest, SealedFileHasNoWriteModeLeft) {
  testing::TempEnv env;
  std::string dir = env.dir() + "/updates";
  ASSERT_TRUE(MakeAdminOnlyDir(dir));
  Result<SealedFile> f = SealedFile::CreateNew(dir, "parlevo-update-", ".msi");
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE(f->Write("installer"));
  ASSERT_TRUE(f->Seal());
  // Checked while f is alive, since destroying it deletes the file.
  EXPECT_EQ(ModeOf(f->path()), 0400u);
}

TEST(SealedFilePosixTest, MsiexecIsFoundOnPathOrReportedUnavailable) {
  testing::TempEnv env;
  // PATH names the test folder alone, so a msiexec installed on the host cannot be found.
  env.Set("PATH", env.dir());
  Result<std::string> none = MsiexecProgram();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "not available on this platform");
  EXPECT_TRUE(Is(none.error(), ErrNotFound));

  std::string stand_in = env.dir() + "/msiexec";
  // copy_file carries the permissions over, which makes the copy executable.
  fs::copy_file("/bin/true", stand_in);
  Result<std::string> found = MsiexecProgram();
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, stand_in);
}

}  // namespace
}  // namespace parlevo::platform
