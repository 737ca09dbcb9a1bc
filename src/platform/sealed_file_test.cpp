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

mode_t ModeOf(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(SealedFileTest, AdminOnlyDirIsCreatedTightenedOrRefused) {
  testing::TempEnv env;
  std::string fresh = env.dir() + "/a/b/updates";
  ASSERT_TRUE(MakeAdminOnlyDir(fresh));
  EXPECT_EQ(ModeOf(fresh), 0700u);

  std::string loose = env.dir() + "/loose";
  fs::create_directory(loose);
  ::chmod(loose.c_str(), 0777);
  ASSERT_TRUE(MakeAdminOnlyDir(loose));
  EXPECT_EQ(ModeOf(loose), 0700u);

  // A link put where the folder belongs would send the package somewhere else.
  std::string link = env.dir() + "/link";
  fs::create_directory_symlink(loose, link);
  Status st = MakeAdminOnlyDir(link);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrAccessDenied)) << st.error().message();
}

TEST(SealedFileTest, WritesSealsReadsBackAndDeletesOnDestruction) {
  testing::TempEnv env;
  std::string dir = env.dir() + "/updates";
  ASSERT_TRUE(MakeAdminOnlyDir(dir));
  std::string path;
  {
    Result<SealedFile> f = SealedFile::CreateNew(dir, "parlevo-update-", ".msi");
    ASSERT_TRUE(f) << f.error().message();
    path = f->path();
    EXPECT_TRUE(fs::path(path).filename().string().starts_with("parlevo-update-"));
    EXPECT_EQ(fs::path(path).extension(), ".msi");
    ASSERT_TRUE(f->Write("hello, "));
    ASSERT_TRUE(f->Write("installer"));
    ASSERT_TRUE(f->Seal());
    EXPECT_EQ(ModeOf(path), 0400u);
    char buf[64];
    Result<size_t> n = f->ReadAt(7, buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "installer");
    EXPECT_EQ(*f->ReadAt(16, buf), 0u);

    Result<SealedFile> other = SealedFile::CreateNew(dir, "parlevo-update-", ".msi");
    ASSERT_TRUE(other);
    EXPECT_NE(other->path(), path);
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST(SealedFileTest, ReadsBackExactlyWhatWasWrittenWhateverTheSize) {
  testing::TempEnv env;
  std::string dir = env.dir() + "/updates";
  ASSERT_TRUE(MakeAdminOnlyDir(dir));
  // Whole blocks, a tail, more than one staging buffer, written in uneven pieces.
  for (size_t size : {size_t{0}, size_t{4096}, size_t{2} << 20, (size_t{2} << 20) + 5, size_t{3000}}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 31 + i / 4096);
    Result<SealedFile> f = SealedFile::CreateNew(dir, "p-", ".msi");
    ASSERT_TRUE(f);
    for (size_t at = 0; at < size; at += 12345) ASSERT_TRUE(f->Write(std::string_view(data).substr(at, 12345)));
    ASSERT_TRUE(f->Seal());
    std::string back;
    std::string buf(100000, '\0');
    for (;;) {
      Result<size_t> n = f->ReadAt(back.size(), buf);
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) break;
      back.append(buf.data(), *n);
    }
    EXPECT_TRUE(back == data);
    EXPECT_EQ(fs::file_size(f->path()), size);
  }
}

TEST(SealedFileTest, MsiexecIsFoundOnPathOrReportedUnavailable) {
  testing::TempEnv env;
  env.Set("PATH", env.dir());
  Result<std::string> none = MsiexecProgram();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "not available on this platform");
  EXPECT_TRUE(Is(none.error(), ErrNotFound));

  std::string stand_in = env.dir() + "/msiexec";
  fs::copy_file("/bin/true", stand_in);
  Result<std::string> found = MsiexecProgram();
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, stand_in);
}

}  // namespace
}  // namespace parlevo::platform
