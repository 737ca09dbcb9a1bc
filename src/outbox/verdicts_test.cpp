/*
 * Exercises the cache of number verdicts against a real store in a temporary folder. Most entries
 * go in through StoreNumberVerdict and come back through LookupNumberVerdict and InvalidNumbers,
 * while PutRaw plants text the encoder would never produce. Time is passed in from the fixed now_,
 * so a verdict's age is set by the time it is stored with and no test has to wait. The sink shared
 * with the logger shows the failures that the calls do not return.
 */
#include "outbox/verdicts.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace parlevo::outbox {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;

Duration Days(int n) { return hours(24 * n); }

class VerdictsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder named after the process and the test keeps parallel runs apart, and leftovers under
    // the same name are cleared before the store is opened.
    dir_ = fs::temp_directory_path() / ("verdicts_test_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto db = kv::DB::Open((dir_ / "outbox.db").string());
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }
  void TearDown() override {
    // Releases the store before its folder is deleted.
    db_.reset();
    fs::remove_all(dir_);
  }

  // Writes the value as it stands, creating the bucket if needed.
  void PutRaw(std::string_view key, std::string_view value) {
    ASSERT_TRUE(db_->Update([&](kv::Tx& tx) -> Status {
      ASSIGN_OR_RETURN(auto b, tx.CreateBucketIfNotExists(kNumberCheckBucket));
      return b.Put(key, value);
    }));
  }

  fs::path dir_;
  std::unique_ptr<kv::DB> db_;
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  Logger log_{sink_, LogLevel::kDebug};
  // A fixed time lets ages fall exactly on a lifetime's limit. It is in whole seconds, as are the
  // ages taken from it, so check times can be compared for equality after their trip through text.
  TimePoint now_ = FromUnixSeconds(1'772'400'000);
};

TEST_F(VerdictsTest, MissingBucketMeansNoVerdictAndNoInvalidNumbers) {
  // Starts as true so that the false expected below can only have come from the lookup.
  bool found = true;
  NumberVerdict v = LookupNumberVerdict(*db_, now_, "919876543210", &found);
  EXPECT_FALSE(found);
  EXPECT_FALSE(v.OnWhatsApp);
  EXPECT_TRUE(InvalidNumbers(*db_, now_).empty());
}

TEST_F(VerdictsTest, VerdictsAreFreshForAMonthOrAWeek) {
  // The ages lie on both sides of each limit and exactly on it: a positive verdict of 30 days and
  // a negative one of 7 days are already stale. A negative age puts the check time after now_.
  struct Case {
    const char* recipient;
    bool on_whatsapp;
    Duration age;
    bool fresh;
  } const cases[] = {
      {"910000000001", true, Days(29), true},  {"910000000002", true, Days(30), false},
      {"910000000003", true, Days(31), false}, {"910000000004", false, Days(6), true},
      {"910000000005", false, Days(7), false}, {"910000000006", false, Days(8), false},
      // Checked "in the future" (the clock was set back since): its age is unknown, so it is
      // asked again rather than trusted until that future date has passed.
      {"910000000008", true, -Days(40), false}, {"910000000009", false, -Days(2), false},
  };
  for (const Case& c : cases) StoreNumberVerdict(*db_, log_, now_ - c.age, c.recipient, c.on_whatsapp);
  PutRaw("910000000007", "{broken");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.recipient);
    // Starts as the opposite of the expected answer, so a lookup that left it untouched would fail
    // the case.
    bool found = !c.fresh;
    NumberVerdict v = LookupNumberVerdict(*db_, now_, c.recipient, &found);
    EXPECT_EQ(found, c.fresh);
    if (c.fresh) {
      EXPECT_EQ(v.OnWhatsApp, c.on_whatsapp);
      EXPECT_EQ(v.CheckedAt, now_ - c.age);
    } else {
      EXPECT_EQ(v.CheckedAt, kZeroTime);  // a stale verdict is not handed out
    }
  }
  // The entry exists but cannot be decoded, which must look the same as having no verdict.
  bool found = true;
  LookupNumberVerdict(*db_, now_, "910000000007", &found);
  EXPECT_FALSE(found);

  // Only the fresh negative one is listed; the unreadable entry is skipped, not fatal.
  std::vector<InvalidNumber> want = {
      {.Recipient = "910000000004", .Display = "+910000000004", .CheckedAt = now_ - Days(6)}};
  // Of the negative cases, those aged 7 and 8 days are stale and the one 2 days ahead has no
  // usable age, which leaves the one of 6 days.
  EXPECT_EQ(InvalidNumbers(*db_, now_), want);
}

// The entries are stored out of key order. The number ending in 5 is first negative, then
// positive, so it must drop out of the list and leave two.
TEST_F(VerdictsTest, StoreReplacesTheEarlierVerdictAndListsInKeyOrder) {
  StoreNumberVerdict(*db_, log_, now_ - Days(1), "919999999999@s.whatsapp.net", false);
  StoreNumberVerdict(*db_, log_, now_ - Days(2), "911111111111", false);
  StoreNumberVerdict(*db_, log_, now_ - Days(3), "915555555555", false);
  StoreNumberVerdict(*db_, log_, now_, "915555555555", true);

  std::vector<InvalidNumber> got = InvalidNumbers(*db_, now_);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Recipient, "911111111111");
  EXPECT_EQ(got[1].Recipient, "919999999999@s.whatsapp.net");
  // The key keeps its "@s.whatsapp.net" ending, while the display form drops it and gains a plus
  // sign.
  EXPECT_EQ(got[1].Display, "+919999999999");
  EXPECT_EQ(json::Encode(ToJSON(got[0])),
            R"({"recipient":"911111111111","display":"+911111111111","checked_at":")" +
                FormatRFC3339(now_ - Days(2)) + R"("})");

  // Reads the entry directly to pin the stored format and to show that the later verdict took the
  // place of the earlier one.
  std::string raw;
  ASSERT_TRUE(db_->View([&](kv::Tx& tx) -> Status {
    ASSIGN_OR_RETURN(auto b, tx.GetBucket(kNumberCheckBucket));
    ASSIGN_OR_RETURN(auto v, b->Get("915555555555"));
    raw = v.value_or("");
    return Ok();
  }));
  EXPECT_EQ(raw, R"({"on_whatsapp":true,"checked_at":")" + FormatRFC3339(now_) + R"("})");
}

TEST_F(VerdictsTest, StoreFailuresAreLoggedNotReported) {
  // This verdict is stored while the store is open and would be both found and listed, so the
  // empty answers after the close come from the failure and not from a lack of data.
  StoreNumberVerdict(*db_, log_, now_, "911111111111", false);
  ASSERT_TRUE(db_->Close());
  StoreNumberVerdict(*db_, log_, now_, "912222222222", true);
  EXPECT_TRUE(sink_->Contains(R"("level":"WARN","msg":"outbox: cache number verdict failed","err":)"));
  bool found = true;
  LookupNumberVerdict(*db_, now_, "911111111111", &found);
  EXPECT_FALSE(found);
  EXPECT_TRUE(InvalidNumbers(*db_, now_).empty());
}

}  // namespace
}  // namespace parlevo::outbox
