// A file written in pieces: whole once finished, never written over an existing one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/os/os.hpp"

namespace parlevo::platform::os {
namespace {

namespace fs = std::filesystem;

TEST(DurableFileTest, PiecesMakeTheFileAndAnExistingOneIsLeftAlone) {
  const fs::path dir = fs::temp_directory_path() / ("durable_file_" + std::to_string(ProcessId()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "staged.pdf").string();
  {
    DurableFile f;
    ASSERT_EQ(f.Create(path, 0644), "");
    ASSERT_EQ(f.Write("%PDF-"), "");
    ASSERT_EQ(f.Write(std::string(100000, 'x')), "");
    ASSERT_EQ(f.Finish(), "");
    EXPECT_NE(f.Finish(), "");  // once only
  }
  {
    std::ifstream in(path, std::ios::binary);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), "%PDF-" + std::string(100000, 'x'));
  }

  DurableFile again;
  EXPECT_NE(again.Create(path, 0644), "");
  EXPECT_NE(again.Write("y"), "");
  EXPECT_EQ(fs::file_size(path), 100005u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace parlevo::platform::os
