#include "updater/package_sink.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testing/temp_env.hpp"

namespace parlevo::updater {
namespace {

// Enough blocks to go round the ring twice, appended in pieces that straddle block ends.
TEST(PackageSinkTest, HashesAndWritesEveryByteInOrderAcrossTheWholeRing) {
  std::string dir = platform::testing::MakeTempDir("parlevo-package-sink-");
  std::string data(2 * PackageSink::kBlocks * PackageSink::kBlockBytes + 12345, '\0');
  uint64_t x = 88172645463325252ull;
  for (char& c : data) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  loopback::Sha256 whole;
  whole.Update(data);
  const std::string want = whole.HexDigest();
  {
    Result<platform::SealedFile> file = platform::SealedFile::CreateNew(dir, "sink-", ".bin");
    ASSERT_TRUE(file) << file.error().message();
    PackageSink sink(*file);
    for (size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 % 300007 + 1)
      ASSERT_TRUE(sink.Append(std::string_view(data).substr(at, step)));
    Result<std::string> digest = sink.Finish();
    ASSERT_TRUE(digest) << digest.error().message();
    EXPECT_EQ(*digest, want);

    ASSERT_TRUE(file->Seal());
    std::string back(data.size() + 1, '\0');
    size_t got = 0;
    for (size_t n = 1; n > 0 && got < back.size(); got += n) {
      Result<size_t> r = file->ReadAt(got, std::span<char>(back).subspan(got));
      ASSERT_TRUE(r);
      n = *r;
    }
    back.resize(got);
    EXPECT_TRUE(back == data) << got << " of " << data.size() << " bytes";
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace parlevo::updater
