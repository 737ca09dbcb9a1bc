#include <gtest/gtest.h>

#include "base/log.hpp"
#include "updater/updater.hpp"

namespace parlevo::updater {
namespace {

// A POSIX stand-in cannot exit with 3010, so the codes are checked here.
TEST(MsiexecOutcomeTest, InstalledAndRestartNeededAreSuccessAndEveryOtherCodeFails) {
  struct Case {
    int code;
    bool ok;
    const char* said;  // the log line, or the error text
  };
  const Case cases[] = {
      {0, true, "msiexec: installed"},
      {3010, true, "msiexec: installed; Windows completes it at the next restart"},
      {1603, false, "msiexec: exit status 1603 (output: fatal error)"},
      {1641, false, "msiexec: exit status 1641 (output: fatal error)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto sink = std::make_shared<MemorySink>();
    Status st = msiexecOutcome(c.code, "  fatal error\n", Logger(sink, LogLevel::kInfo));
    EXPECT_EQ(st.has_value(), c.ok);
    if (c.ok) {
      EXPECT_TRUE(sink->Contains(c.said)) << sink->Text();
      EXPECT_EQ(sink->Contains("3010"), c.code == 3010) << sink->Text();
    } else {
      EXPECT_EQ(st.error().message(), c.said);
    }
  }
}

}  // namespace
}  // namespace parlevo::updater
