#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/beside.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/file.hpp"
#include "base/flags.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/ulid.hpp"
#include "platform/testing/host.hpp"

namespace parlevo {
namespace {

// Sentinels are compared by address, so this object has to be one constant shared by the whole
// test.
constexpr Sentinel kErrTest{"test: sentinel"};

TEST(BesideTest, EveryPieceEndsBeforeItsOwnerGoesOnEvenWhenHelpersAreBusyOrNested) {
  // Many at once from many threads, each holding its helper while it starts another: a helper
  // kept for reuse must never make one piece wait for another to end.
  std::atomic<int> done{0};
  std::vector<std::thread> owners;
  for (int t = 0; t < 8; ++t)
    owners.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        std::atomic<bool> inner{false}, outer{false};
        {
          Beside b([&] {
            Beside nested([&] { inner = true; });
            outer = true;
          });
        }
        EXPECT_TRUE(inner && outer);
        ++done;
      }
    });
  for (auto& o : owners) o.join();
  EXPECT_EQ(done, 400);
}

TEST(ErrorTest, WrappingKeepsSentinelAndPrefixesText) {
  // Each Wrap puts its prefix in front, so the outermost one reads first, while the code of
  // kErrTest is carried along.
  Error e = Wrap(Wrap(Error(kErrTest), "outbox: open"), "open outbox");
  EXPECT_EQ(e.message(), "open outbox: outbox: open: test: sentinel");
  EXPECT_TRUE(Is(e, kErrTest));
  EXPECT_FALSE(Is(e, kCanceled));
  // WrapAs uses the sentinel's text as the prefix and adds its code, so the error answers to both
  // kinds.
  Error both = WrapAs(Error(kCanceled), kErrTest);
  EXPECT_EQ(both.message(), "test: sentinel: context canceled");
  EXPECT_TRUE(Is(both, kErrTest) && Is(both, kCanceled));
}

TEST(TimeTest, FormatsAndParsesRFC3339) {
  // In the POSIX notation the sign is reversed: -5:30 means five and a half hours ahead of UTC.
  platform::testing::SetTimeZone("IST-5:30");  // India: a half-hour offset, no daylight saving
  // 1740804330 is 04:45:30 UTC, which is 10:15:30 at +05:30. The 120 ms print as ".12" because
  // trailing zeros are dropped.
  TimePoint t = FromUnixSeconds(1740804330) + std::chrono::milliseconds(120);
  EXPECT_EQ(FormatRFC3339(t), "2025-03-01T10:15:30.12+05:30");
  EXPECT_EQ(FormatRFC3339Seconds(t), "2025-03-01T10:15:30+05:30");
  EXPECT_EQ(FormatRFC3339(t, true), "2025-03-01T04:45:30.12Z");
  EXPECT_EQ(FormatRFC3339(kZeroTime), "0001-01-01T00:00:00Z");
  platform::testing::SetTimeZone("UTC");

  // Accepted are a numeric offset or Z, up to nine fraction digits, and lower-case t and z.
  // Refused are a missing offset, month 13, 30 February and trailing text.
  struct Case {
    const char* text;
    bool ok;
    int64_t unix_ns;
  } cases[] = {
      {"2025-03-01T10:15:30+05:30", true, 1740804330LL * 1'000'000'000},
      {"2025-03-01T04:45:30.123456789Z", true, 1740804330LL * 1'000'000'000 + 123456789},
      {"2025-03-01t04:45:30.5z", true, 1740804330LL * 1'000'000'000 + 500'000'000},
      {"2025-03-01T04:45:30", false, 0},
      {"2025-13-01T04:45:30Z", false, 0},
      {"2025-02-30T04:45:30Z", false, 0},
      {"2025-03-01T04:45:30Zjunk", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseRFC3339(c.text);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->time_since_epoch().count(), c.unix_ns);
    }
  }
  // The text that FormatRFC3339 gives for kZeroTime has to parse back to a value that IsZero
  // accepts.
  auto zero = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(IsZero(*zero));
}

TEST(TimeTest, FormatsDurationsLikeGo) {
  using namespace std::chrono_literals;
  // Smaller units stay once a larger one is present, so 1h prints as "1h0m0s"; 3723 s is 3600 + 2
  // * 60 + 3. Below one second the unit changes to ms, µs or ns.
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {{0s, "0s"},       {125s, "2m5s"},      {1h, "1h0m0s"},        {52500ms, "52.5s"},
               {500ms, "500ms"}, {1500us, "1.5ms"},   {15min, "15m0s"},      {-2s, "-2s"},
               {42ns, "42ns"},   {3723s, "1h2m3s"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(UlidTest, StrictlyIncreasingWithinOneMillisecond) {
  UlidGenerator gen;
  TimePoint t = FromUnixSeconds(1700000000);
  std::string prev = gen.Next(t);
  ASSERT_EQ(prev.size(), 26u);
  // The time stands still, so the order must come from the part of the id behind the timestamp.
  for (int i = 0; i < 1000; ++i) {
    std::string id = gen.Next(t);
    ASSERT_LT(prev, id);
    prev = id;
  }
  uint64_t ms = 0;
  // The time is still readable after a thousand ids: 1700000000 s is 1700000000000 ms.
  ASSERT_TRUE(UlidTime(prev, &ms));
  EXPECT_EQ(ms, 1700000000000ULL);
  // A later millisecond must sort after every id made in the earlier one.
  EXPECT_LT(prev, gen.Next(t + std::chrono::milliseconds(1)));
}

TEST(FlagSetTest, ParsesGoStyleOptions) {
  // One dash and two dashes mean the same, and a value may follow '=' or be the next argument. The
  // last two cases fail: an undefined flag, and a flag whose value is missing.
  struct Case {
    std::vector<std::string> args;
    bool ok;
    bool debug;
    std::string name;
  } cases[] = {
      {{"-debug"}, true, true, ""},
      {{"--debug"}, true, true, ""},
      {{"-debug=false", "-name", "x"}, true, false, "x"},
      {{"--name=y", "rest"}, true, false, "y"},
      {{"-nope"}, false, false, ""},
      {{"-name"}, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    FlagSet fs("prog");
    bool* debug = fs.Bool("debug", false, "run in foreground");
    std::string* name = fs.String("name", "", "a name");
    auto st = fs.Parse(c.args);
    ASSERT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(Is(st.error(), kErrBadFlag));
      continue;
    }
    EXPECT_EQ(*debug, c.debug);
    EXPECT_EQ(*name, c.name);
  }
}

TEST(LoggerTest, WritesOneJsonObjectPerLineInCallOrder) {
  auto sink = std::make_shared<MemorySink>();
  // The fixed clock makes the whole line predictable, and the kInfo level is what drops the Debug
  // call.
  Logger root(sink, LogLevel::kInfo, [] { return FromUnixSeconds(0); });
  Logger log = root.Component("outbox");
  log.Debug("hidden");
  log.Warn("persist <x> failed", {{"err", Error("disk full")}, {"count", 3}, {"until", std::chrono::seconds(125)},
                                    {"tdls", std::vector<std::string>{"C:\\a.tdl", "b"}}});
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The component comes before the fields of the call, which keep their order. Angle brackets are
  // escaped, and the 125 seconds are written as a duration text.
  EXPECT_EQ(lines[0],
            "{\"time\":\"1970-01-01T00:00:00Z\",\"level\":\"WARN\",\"msg\":\"persist \\u003cx\\u003e failed\","
            "\"component\":\"outbox\",\"err\":\"disk full\",\"count\":3,\"until\":\"2m5s\","
            "\"tdls\":[\"C:\\\\a.tdl\",\"b\"]}\n");
}

TEST(JsonTest, EscapesHtmlAndRefusesUnknownKeys) {
  EXPECT_EQ(json::Encode(json::Json{{"a", "<b>&"}}), "{\"a\":\"\\u003cb\\u003e\\u0026\"}");
  auto obj = json::Parse(R"({"recipient":"1","extra":2})");
  ASSERT_TRUE(obj);
  auto st = json::CheckKnownKeys(*obj, {"recipient"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: unknown field \"extra\"");
  int64_t n = 0;
  // The value is the string "1"; GetInt does not turn text into a number.
  EXPECT_FALSE(json::GetInt(*obj, "recipient", &n));
}

// Numbers convert only when int64 holds them exactly; anything else is a type error, never a
// wrapped or undefined value.
TEST(JsonTest, GetIntTakesOnlyWholeNumbersInRange) {
  // The edges are -2^63, which fits, and 2^63, which is one more than INT64_MAX. Both are exact as
  // doubles, so the exponent forms test the same limits as the plain digits. A refused value must
  // leave n at 0.
  struct Case {
    const char* value;
    bool ok;
    int64_t want;
  };
  const Case cases[] = {
      {"42", true, 42},
      {"-7", true, -7},
      {"3.0", true, 3},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"-9.223372036854775808e18", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"18446744073709551615", false, 0},
      {"9.223372036854775808e18", false, 0},
      {"1e300", false, 0},
      {"-1e300", false, 0},
      {"2.5", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto obj = json::Parse(std::string("{\"n\":") + c.value + "}");
    ASSERT_TRUE(obj);
    int64_t n = 0;
    Status st = json::GetInt(*obj, "n", &n);
    EXPECT_EQ(st.has_value(), c.ok);
    EXPECT_EQ(n, c.want);
  }
}

TEST(ContextTest, CancelSourceFollowsParentAndSleepEndsEarly) {
  CancelSource parent;
  CancelSource child(parent.context());
  Context ctx = child.context();
  // Cancel may run before or after the sleep begins; a stop request is remembered, so both orders
  // pass. The jthread is declared after parent and is therefore joined before parent is destroyed.
  std::jthread t([&] { parent.Cancel(); });
  auto st = ctx.SleepFor(std::chrono::hours(1));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kCanceled));
  // No token is involved here, so only the deadline can end this sleep.
  auto expired = Context().WithTimeout(std::chrono::milliseconds(1)).SleepFor(std::chrono::hours(1));
  ASSERT_FALSE(expired);
  EXPECT_TRUE(Is(expired.error(), kDeadlineExceeded));
}

TEST(FileTest, AtomicWriteReplacesWholeFile) {
  // The process id keeps test runs at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("parlevo-file-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "a.json").string();
  ASSERT_TRUE(WriteFileAtomic(path, "first"));
  ASSERT_TRUE(WriteFileAtomic(path, "second"));
  EXPECT_EQ(ReadFile(path).value(), "second");
  // Exactly one entry means that no temporary file was left beside a.json.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace parlevo
