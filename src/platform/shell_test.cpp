#include "platform/shell.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/file.hpp"
#include "platform/testing/temp_env.hpp"

namespace parlevo::platform {
namespace {

// Stand-ins for xdg-open and pkexec first on PATH; each writes its name and arguments to a file.
class ShellExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string bin = env_.dir() + "/bin";
    std::filesystem::create_directories(bin);
    for (const char* tool : {"xdg-open", "pkexec"}) {
      const std::string script = "#!/bin/sh\nprintf '%s|' " + std::string(tool) + " \"$@\" > " + out_ + ".tmp\nmv " +
                                 out_ + ".tmp " + out_ + "\n";
      ASSERT_TRUE(WriteFileAtomic(bin + "/" + tool, script, 0755));
      ::chmod((bin + "/" + tool).c_str(), 0755);
    }
    const char* path = std::getenv("PATH");
    env_.Set("PATH", bin + ":" + std::string(path ? path : "/usr/bin:/bin"));
  }
  // What the started program recorded; waits (bounded) because nothing waits for it.
  std::string Recorded() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(out_) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polling, not moving time
    auto text = ReadFile(out_);
    std::filesystem::remove(out_);
    return text.value_or("<nothing started>");
  }

  testing::TempEnv env_;
  std::string out_ = env_.dir() + "/recorded";
};

TEST_F(ShellExecuteTest, VerbsMapToDesktopTools) {
  ASSERT_TRUE(OpenURL("http://127.0.0.1:8376/"));
  EXPECT_EQ(Recorded(), "xdg-open|http://127.0.0.1:8376/|");
  ASSERT_TRUE(ShellExecute(ShellVerb::kRunAs, "systemctl", {"start", "parlevox-connector.service"}));
  EXPECT_EQ(Recorded(), "pkexec|systemctl|start|parlevox-connector.service|");
  // Arguments reach the program as they are, one by one.
  ASSERT_TRUE(ShellExecute(ShellVerb::kOpen, "xdg-open", {"a b; c", "$(id)"}));
  EXPECT_EQ(Recorded(), "xdg-open|a b; c|$(id)|");
}

TEST_F(ShellExecuteTest, RefusesWhatXdgOpenWouldTakeAsAnOption) {
  EXPECT_FALSE(OpenURL("--help"));
  EXPECT_FALSE(OpenURL(""));
}

}  // namespace
}  // namespace parlevo::platform
