/*
 * Pins the splitting and ordering rules with literal cases, checking each ordering pair in both
 * directions so that swapping the arguments must flip the sign.
 */
#include "updater/version.hpp"

#include <gtest/gtest.h>

namespace parlevo::updater {
namespace {

TEST(VersionTest, SplitDropsOneLeadingVAndKeepsEmptyParts) {
  EXPECT_EQ(splitVersion("v1.0.32"), (std::vector<std::string>{"1", "0", "32"}));
  EXPECT_EQ(splitVersion("vv1"), (std::vector<std::string>{"v1"}));
  EXPECT_EQ(splitVersion("1..2"), (std::vector<std::string>{"1", "", "2"}));
  EXPECT_TRUE(splitVersion("v").empty());
  EXPECT_TRUE(splitVersion("").empty());
}

TEST(VersionTest, ComparesNumbersByValueAndOtherPartsByteWise) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // "2" against "10" tells the two rules apart, since bytes would put "2" last. The twenty nines
  // overflow int64_t, so that pair falls back to bytes, where '9' beats '2'. "+-1" sorts before
  // "0" because '+' is the lower byte.
  static constexpr Case kCases[] = {
      {"1.0.33", "1.0.32", 1},      {"1.0.32", "1.0.32", 0},    {"1.10", "1.9", 1},
      {"v1.0.32", "1.0.32", 0},     {"1.0", "1.0.0", -1},       {"1.0.32-rc1", "1.0.32", 1},
      {"1.0.32", "1.0.32-rc1", -1}, {"01.0", "1.0", 0},         {"+1", "1", 0},
      {"-1", "0", -1},              {"1.a", "1.b", -1},         {"", "", 0},
      {"", "0", -1},                {"2", "10", -1},            {"99999999999999999999", "2", 1},
      {"+-1", "0", -1},  // not a number: compared byte-wise
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(cmpVersion(c.a, c.b), c.want);
    EXPECT_EQ(cmpVersion(c.b, c.a), -c.want);
  }
}

}  // namespace
}  // namespace parlevo::updater
