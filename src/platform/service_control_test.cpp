/*
 * Checks service control on POSIX against a scripted `systemctl` placed first on PATH, so the
 * outcomes do not depend on the host's real services. A test calls Install to choose the exit code
 * and stderr text, makes the call under test, then reads back through Args the command line the
 * script received. The plain tests need no script: they cover unit names, the fixed answer about
 * Windows services, and a PATH without the tool.
 */
#include "platform/service_control.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/file.hpp"
#include "platform/testing/temp_env.hpp"

namespace parlevo::platform {
namespace {

TEST(ServiceControlTest, UnitNameFromServiceName) {
  EXPECT_EQ(SystemdUnitName("ParlevoxConnector"), "parlevox.service");
  EXPECT_EQ(SystemdUnitName("PrintSpooler"), "print-spooler.service");
  EXPECT_EQ(SystemdUnitName("plain"), "plain.service");
}

TEST(ServiceControlTest, IsNeverAWindowsServiceHere) {
  auto r = IsWindowsService();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

// A stand-in systemctl first on PATH, recording its arguments and answering as told.
class FakeSystemctlTest : public ::testing::Test {
 protected:
  void Install(int exit_code, const std::string& stderr_text) {
    const std::string bin = env_.dir() + "/bin";
    std::filesystem::create_directories(bin);
    // The text lands between single quotes in the script, so it must not contain one itself; the
    // '%s' format keeps percent signs literal. The script's echo ends the recorded arguments with
    // a newline, which the expected strings include.
    const std::string script = "#!/bin/sh\necho \"$@\" > " + env_.dir() + "/args\nprintf '%s' '" + stderr_text +
                               "' >&2\nexit " + std::to_string(exit_code) + "\n";
    ASSERT_TRUE(WriteFileAtomic(bin + "/systemctl", script, 0755));
    ::chmod((bin + "/systemctl").c_str(), 0755);
    env_.Set("PATH", bin + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
  }
  // A script that never ran leaves no file, and the empty string then fails the comparison.
  std::string Args() { return ReadFile(env_.dir() + "/args").value_or(""); }

  testing::TempEnv env_;
};

TEST_F(FakeSystemctlTest, StartMapsSystemctlOutcomes) {
  struct Case {
    const char* name;
    int exit_code;
    const char* stderr_text;
    const Sentinel* want;  // nullptr: success
    const char* want_text;
  };
  const Case cases[] = {
      {"started", 0, "", nullptr, ""},
      {"exit 4", 4, "", &ErrAccessDenied, "Access is denied."},
      {"polkit refusal", 1, "Failed to start parlevox.service: Access denied", &ErrAccessDenied, ""},
      {"no agent", 1, "Failed to start parlevox.service: Interactive authentication required.",
       &ErrAccessDenied, ""},
      {"not installed", 5, "Failed to start parlevox.service: Unit parlevox.service not found.",
       &ErrServiceNotInstalled, ""},
      {"other failure", 1, "Job failed", nullptr, "systemctl start parlevox.service: Job failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install(c.exit_code, c.stderr_text);
    Status s = StartService(Context(), "ParlevoxConnector");
    EXPECT_EQ(Args(), "start --no-ask-password parlevox.service\n");
    // Success needs both fields empty. The "other failure" row also has a null want, but its text
    // sends it on to the failure checks.
    if (c.want == nullptr && c.want_text[0] == '\0') {
      EXPECT_TRUE(s) << s.error().message();
      continue;
    }
    ASSERT_FALSE(s);
    if (c.want != nullptr) {
      EXPECT_TRUE(Is(s.error(), *c.want)) << s.error().message();
    }
    if (c.want_text[0] != '\0') {
      EXPECT_EQ(s.error().message(), c.want_text);
    }
  }
}

TEST_F(FakeSystemctlTest, QueryRunningAsksIsActive) {
  Install(0, "");
  EXPECT_EQ(QueryServiceRunning(Context(), "ParlevoxConnector"), true);
  EXPECT_EQ(Args(), "is-active --quiet parlevox.service\n");
  // A non-zero exit such as 3 is expected to come back as the answer false.
  Install(3, "");
  EXPECT_EQ(QueryServiceRunning(Context(), "ParlevoxConnector"), false);
}

TEST(ServiceControlTest, WithoutSystemctlStartFailsClearly) {
  testing::TempEnv env;
  // PATH is replaced, not extended, so the host's own systemctl cannot be found through it.
  env.Set("PATH", env.dir());
  Status s = StartService(Context(), "ParlevoxConnector");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "service control: systemctl not found");
}

}  // namespace
}  // namespace parlevo::platform
