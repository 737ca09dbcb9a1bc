// WriteFileAtomic when the disk fails under it. This test binary is linked with
// -Wl,--wrap=fsync, so every fsync of the base library comes through __wrap_fsync below.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "base/file.hpp"

// With --wrap, the linker binds this name to the real fsync.
extern "C" int __real_fsync(int fd);
static std::atomic<bool> g_fail_fsync{false};
extern "C" int __wrap_fsync(int fd) {
  // The flag lets the same binary write normally first and fail later.
  if (!g_fail_fsync) return __real_fsync(fd);
  errno = EIO;
  return -1;
}

namespace parlevo {
namespace {

// The count includes the descriptor that the listing itself opens. It is there in both
// measurements, so comparing them still works.
size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

TEST(FileFaultTest, FailedSyncClosesItsFileAndKeepsTheOldContent) {
  auto dir = std::filesystem::temp_directory_path() / ("parlevo-fsync-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "templates.json").string();
  ASSERT_TRUE(WriteFileAtomic(path, "old"));

  const size_t before = OpenDescriptors();
  g_fail_fsync = true;
  // Repeated so that a leak would add up to twenty descriptors.
  for (int i = 0; i < 20; ++i) {
    Status st = WriteFileAtomic(path, "new");
    ASSERT_FALSE(st);
    // The text shows that the flush failed, on the temporary file and not on path itself.
    EXPECT_TRUE(st.error().message().starts_with("sync " + path + ".tmp-")) << st.error().message();
    EXPECT_TRUE(st.error().message().ends_with(": Input/output error")) << st.error().message();
  }
  g_fail_fsync = false;
  EXPECT_EQ(OpenDescriptors(), before) << "a failed write left its descriptor open";
  // The failure came before the rename, so path was not touched.
  EXPECT_EQ(ReadFile(path).value(), "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1) << "temporary files left behind";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace parlevo
