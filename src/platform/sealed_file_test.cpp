/*
 * Takes sealed files through their whole life: make the protected folder, create, write, seal,
 * read back, destroy. The order matters, as Seal ends writing and the destructor deletes the file,
 * so checks on the path are made either inside the object's scope or after it on purpose.
 */
#include "platform/sealed_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/errors.hpp"
#include "platform/testing/temp_env.hpp"

namespace parlevo::platform {
namespace {

namespace fs = std::filesystem;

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
    char buf[64];
    // "hello, " is 7 bytes long, so offset 7 starts at "installer". The read gives the 9 bytes
    // left although buf has room for 64; offset 16 is the end and gives 0.
    Result<size_t> n = f->ReadAt(7, buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "installer");
    EXPECT_EQ(*f->ReadAt(16, buf), 0u);

    // Same folder, prefix and suffix while the first file is still open: the random part must keep
    // the names apart.
    Result<SealedFile> other = SealedFile::CreateNew(dir, "parlevo-update-", ".msi");
    ASSERT_TRUE(other);
    EXPECT_NE(other->path(), path);
  }
  // Both files went with the scope above, so the folder must be empty as well.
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
    // i * 31 alone repeats every 256 bytes and would make all 4096-byte blocks alike. Adding i /
    // 4096 shifts each block by one, so swapped neighbours show up.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 31 + i / 4096);
    Result<SealedFile> f = SealedFile::CreateNew(dir, "p-", ".msi");
    ASSERT_TRUE(f);
    // Pieces of 12345 bytes do not line up with 4096-byte blocks. substr shortens the last piece,
    // and size 0 writes nothing at all.
    for (size_t at = 0; at < size; at += 12345) ASSERT_TRUE(f->Write(std::string_view(data).substr(at, 12345)));
    ASSERT_TRUE(f->Seal());
    std::string back;
    std::string buf(100000, '\0');
    for (;;) {
      // The next offset is the number of bytes read so far, so a short read does no harm; only 0
      // ends the loop.
      Result<size_t> n = f->ReadAt(back.size(), buf);
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) break;
      back.append(buf.data(), *n);
    }
    EXPECT_TRUE(back == data);
    // The file must have the exact length, with no padding: 3000 bytes stay 3000.
    EXPECT_EQ(fs::file_size(f->path()), size);
  }
}

}  // namespace
}  // namespace parlevo::platform
