/*
 * Checks the JSON form of a queue item in both directions: EncodeItem against literal text, and
 * DecodeItem by reading that text back and comparing whole items with the defaulted operator==.
 * The literals pin key order, escaping and time format, since stored files and API clients depend
 * on them. Optional fields are checked twice, once filled and once empty, because an empty one
 * must leave no key behind. Malformed input must produce an error, while unknown keys must not.
 */
#include "outbox/item.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "platform/testing/host.hpp"

namespace parlevo::outbox {
namespace {

class ItemTest : public ::testing::Test {
 protected:
  // Runs before each test, so expected times ending in Z cannot depend on the zone of the machine.
  void SetUp() override {
    platform::testing::SetTimeZone("UTC");
  }
};

TEST_F(ItemTest, EncodesKeysInRecordOrderAndLeavesOutEmptyOptionals) {
  // The quarter second shows that trailing zeros of the fraction are dropped: 250 ms is written as
  // .25, not .250.
  TimePoint t = FromUnixSeconds(1772445600) + std::chrono::milliseconds(250);
  Item full{.ID = "01JNQ3Z8Y6A7B8C9D0E1F2G3H4",
            .IdempotencyKey = "k1",
            .Recipient = "919876543210",
            .Kind = "file_with_text",
            .Text = "Bill <1> & co",
            .FilePath = "C:\\bills\\1.pdf",
            .Voucher = "sale",
            .Status = "sent",
            .Attempts = 2,
            .MaxAttempts = 8,
            .NextAttemptAt = t,
            .CreatedAt = t,
            .UpdatedAt = t,
            .LastError = "boom",
            .Forwarded = true,
            .MessageIDs = {"A", "B"}};
  EXPECT_EQ(EncodeItem(full),
            R"({"id":"01JNQ3Z8Y6A7B8C9D0E1F2G3H4","idempotency_key":"k1","recipient":"919876543210",)"
            R"("kind":"file_with_text","text":"Bill \u003c1\u003e \u0026 co","file_path":"C:\\bills\\1.pdf",)"
            R"("voucher":"sale","status":"sent","attempts":2,"max_attempts":8,)"
            R"("next_attempt_at":"2026-03-02T10:00:00.25Z","created_at":"2026-03-02T10:00:00.25Z",)"
            R"("updated_at":"2026-03-02T10:00:00.25Z","last_error":"boom","forwarded":true,"message_ids":["A","B"]})");

  // Zero counts and the three zero times are still written, the times as year 1, while empty
  // strings, a false flag and empty lists vanish.
  Item bare{.ID = "X", .Recipient = "1", .Kind = "text", .Status = "pending"};
  EXPECT_EQ(EncodeItem(bare),
            R"({"id":"X","recipient":"1","kind":"text","status":"pending","attempts":0,"max_attempts":0,)"
            R"("next_attempt_at":"0001-01-01T00:00:00Z","created_at":"0001-01-01T00:00:00Z",)"
            R"("updated_at":"0001-01-01T00:00:00Z"})");

  for (const Item& item : {full, bare}) {
    auto back = DecodeItem(EncodeItem(item));
    // An ASSERT, because the next line dereferences the result, which holds no item after a
    // failure.
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, item);
  }
}

TEST_F(ItemTest, DecodeAcceptsOtherZonesAndUnknownKeysAndRejectsWrongTypes) {
  // 15:30 at +05:30 is 10:00 UTC, the same instant as 1772445600.
  auto item = DecodeItem(R"({"id":"A","created_at":"2026-03-02T15:30:00+05:30","future_key":[1,2],"attempts":3})");
  ASSERT_TRUE(item) << item.error().message();
  EXPECT_EQ(item->CreatedAt, FromUnixSeconds(1772445600));
  EXPECT_EQ(item->Attempts, 3);

  struct Case {
    const char* name;
    const char* json;
  };
  // A known key with a wrong type fails the whole decode, also when it sits inside a list entry,
  // as the file size does.
  static constexpr Case kBad[] = {
      {"not json", "{nope"},
      {"not an object", R"(["id"])"},
      {"attempts as text", R"({"attempts":"3"})"},
      {"message ids not strings", R"({"message_ids":[1]})"},
      {"files not a list", R"({"files":{"path":"a"}})"},
      {"file size as text", R"({"files":[{"path":"a","size":"1"}]})"},
      {"sent files not strings", R"({"sent_files":[1]})"},
      {"bad time", R"({"created_at":"yesterday"})"},
  };
  for (const Case& c : kBad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DecodeItem(c.json));
  }
}

TEST_F(ItemTest, FileFactsAndSentFilesRoundTripAndAreLeftOutWhenEmpty) {
  // Nine fractional digits must survive: a modification time rounded on its way through JSON would
  // no longer equal the recorded one.
  TimePoint mtime = FromUnixSeconds(1772445600) + std::chrono::nanoseconds(123456789);
  // The size 3000000000 is above 2147483647, so it would not survive a signed 32-bit step. The
  // second file keeps the default size and time.
  Item item{.ID = "X", .Recipient = "1", .Kind = "file", .FilePath = "/d/INV.pdf", .Status = "pending",
            .Files = {{.Path = "/d/INV_1.pdf", .Size = 3000000000, .Modified = mtime}, {.Path = "/d/INV_2.pdf"}},
            .SentFiles = {"/d/INV_1.pdf"}};
  const std::string text = EncodeItem(item);
  EXPECT_NE(text.find(R"("files":[{"path":"/d/INV_1.pdf","size":3000000000,"modified":"2026-03-02T10:00:00.123456789Z"},)"),
            std::string::npos) << text;
  EXPECT_NE(text.find(R"("sent_files":["/d/INV_1.pdf"])"), std::string::npos) << text;
  auto back = DecodeItem(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, item);

  item.Files.clear();
  item.SentFiles.clear();
  // One search covers both lists, since "files" is also part of "sent_files".
  EXPECT_EQ(EncodeItem(item).find("files"), std::string::npos);
}

TEST_F(ItemTest, PartyVoucherNoAndAmountRoundTripAndAreLeftOutWhenEmpty) {
  Item item{.ID = "X", .Recipient = "1", .Kind = "text", .Status = "sent"};
  const std::string bare = EncodeItem(item);
  for (const char* key : {"party", "voucher_no", "amount"}) EXPECT_EQ(bare.find(key), std::string::npos) << bare;
  item.Party = "Sharma Traders";
  item.VoucherNo = "INV/24-25/0012";
  // The amount is text, so its grouping commas must come back exactly as given.
  item.Amount = "1,25,000.50";
  const std::string text = EncodeItem(item);
  EXPECT_NE(text.find(R"("party":"Sharma Traders","voucher_no":"INV/24-25/0012","amount":"1,25,000.50")"),
            std::string::npos) << text;
  auto back = DecodeItem(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, item);
}

}  // namespace
}  // namespace parlevo::outbox
