#include "tray/versions.hpp"

#include <gtest/gtest.h>

namespace parlevo::tray {
namespace {

TEST(CompareVersionsTest, ComparesPartByPartNumerically) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  static constexpr Case kCases[] = {
      {"1.0.33", "1.0.32", 1},
      {"v1.0.33", "1.0.32", 1},
      {"1.0.32", "1.0.32", 0},
      {"1.10", "1.9", 1},
      {"1.0", "1.0.0", 0},
      {"1.0.32-beta", "1.0.32", 0},
      {"1.0.31", "v1.0.32", -1},
      // Parts without digits count 0, so nothing here can fail or stop the tray.
      {"1.0.33", "", 1},
      {"", "", 0},
      {"x.y", "0.0", 0},
      {"1..2", "1.0.2", 0},
      {"99999999999999999999999.1", "1", 1},
      {"vv1", "1", 0},  // the first run of digits counts, wherever it starts
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compareVersions(c.a, c.b), c.want);
    EXPECT_EQ(compareVersions(c.b, c.a), -c.want);
  }
}

}  // namespace
}  // namespace parlevo::tray
