#include "outbox/receipts.hpp"

#include <gtest/gtest.h>

#include "outbox/outbox.hpp"
#include "outbox/store_test_util.hpp"

namespace parlevo::outbox {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using test_support::StoreFixture;

class IDSender : public Sender {
 public:
  Status Send(const Context&, Item& item) override {
    item.MessageIDs = ids;
    return Ok();
  }
  std::vector<std::string> ids;
};

class ReceiptsTest : public StoreFixture {
 protected:
  // Queues an item and sends it with the given message IDs.
  Item Sent(std::vector<std::string> ids, std::string recipient = "919876543210") {
    Item item = MustEnqueue(NewItem(std::move(recipient)));
    sender_.ids = std::move(ids);
    box_->Step(Context(), sender_);
    box_->Resume();
    clock_->Advance(minutes(5));  // past the recipient's spacing for the next one
    return MustGet(item.ID);
  }
  int64_t Apply(std::vector<Receipt> rs) {
    auto n = box_->ApplyReceipts(rs);
    EXPECT_TRUE(n) << n.error().message();
    return n ? *n : -1;
  }
  IDSender sender_;
};

// A voucher of two pages is as far along as its slower page; statuses only ever move forward.
TEST_F(ReceiptsTest, TwoPagesShowTheLowestStatusAndNeverGoBack) {
  Item item = Sent({"P1", "P2"});
  ASSERT_EQ(item.Status, kStatusSent);
  EXPECT_EQ(item.Delivery, "");
  struct Step {
    Receipt r;
    std::string delivery;
    bool changed;
  } steps[] = {
      {{"P1", "delivered"}, "", false},  // P2 has no status yet
      {{"P2", "server_ack"}, "server_ack", true},
      {{"P2", "delivered"}, "delivered", true},
      {{"P1", "read"}, "delivered", false},
      {{"P1", "delivered"}, "delivered", false},  // duplicate, late
      {{"P2", "read"}, "read", true},
      {{"P2", "delivered"}, "read", false},  // out of order
      {{"P2", "server_ack"}, "read", false},
      {{"UNKNOWN", "read"}, "read", false},
  };
  TimePoint delivered_at = kZeroTime, read_at = kZeroTime;
  for (const Step& s : steps) {
    clock_->Advance(seconds(1));
    EXPECT_EQ(Apply({s.r}), s.changed ? 1 : 0) << s.r.MessageID << " " << s.r.Status;
    Item got = MustGet(item.ID);
    EXPECT_EQ(got.Delivery, s.delivery) << s.r.MessageID << " " << s.r.Status;
    EXPECT_EQ(got.Status, kStatusSent);
    if (s.delivery == "delivered" && IsZero(delivered_at)) delivered_at = clock_->Now();
    if (s.delivery == "read" && IsZero(read_at)) read_at = clock_->Now();
  }
  Item got = MustGet(item.ID);
  EXPECT_EQ(got.DeliveredAt, delivered_at);
  EXPECT_EQ(box_->Stats().value(), (Stats{.Sent = 1, .Delivered = 1, .Read = 1}));
  EXPECT_EQ(got.ReadAt, read_at);
  // The record survives a restart.
  Reopen();
  EXPECT_EQ(MustGet(item.ID), got);
}

TEST_F(ReceiptsTest, ReceiptsArrivingTogetherAreOneBatch) {
  Item a = Sent({"A1"});
  Item b = Sent({"B1"}, "919811111111");
  EXPECT_EQ(Apply({{"A1", "delivered"}, {"B1", "read"}, {"A1", "read"}, {"X", "read"}}), 2);
  EXPECT_EQ(MustGet(a.ID).Delivery, "read");
  EXPECT_EQ(MustGet(b.ID).Delivery, "read");
  EXPECT_FALSE(IsZero(MustGet(b.ID).DeliveredAt));  // read implies delivered
}

// A page's receipt can arrive while the next page is still being sent, before the item is
// recorded as sent: it is applied once the send is recorded.
TEST_F(ReceiptsTest, ReceiptsBeforeTheSendRecordAreAppliedAfterIt) {
  EXPECT_EQ(Apply({{"E1", "delivered"}, {"E2", "delivered"}}), 0);
  Item item = Sent({"E1", "E2"});
  EXPECT_EQ(item.Delivery, "delivered");
}

TEST_F(ReceiptsTest, LateRefusalEndsTheItemAndFeedsTheBreaker) {
  Item item = Sent({"R1"});
  // A failure the bridge does not call permanent leaves the item as it is.
  EXPECT_EQ(Apply({{.MessageID = "R1", .Status = "failed", .Code = 479, .Permanent = false}}), 0);
  EXPECT_EQ(MustGet(item.ID).Status, kStatusSent);

  EXPECT_EQ(Apply({{.MessageID = "R1", .Status = "failed", .Code = 463, .Permanent = true}}), 1);
  Item got = MustGet(item.ID);
  EXPECT_EQ(got.Status, kStatusDead);
  EXPECT_EQ(got.LastError, "WhatsApp refused this message: the account may not start new chats right now (463)");
  EXPECT_EQ(box_->Stats().value().Dead, 1);
  EXPECT_EQ(box_->Stats().value().Sent, 0);
  // Receipts and refusals after that change nothing.
  EXPECT_EQ(Apply({{"R1", "read"}, {.MessageID = "R1", .Status = "failed", .Code = 463, .Permanent = true}}), 0);
  EXPECT_EQ(MustGet(item.ID).Status, kStatusDead);
  EXPECT_NE(sink_->Text().find("WhatsApp refused a sent message"), std::string::npos);

  // Five refusals in a row trip the failure breaker like five failed sends.
  for (int i = 2; i <= 6; ++i) Sent({"R" + std::to_string(i)}, "91981111111" + std::to_string(i));
  EXPECT_TRUE(IsZero(box_->PauseStatus().Until));
  for (int i = 2; i <= 6; ++i) {
    Apply({{.MessageID = "R" + std::to_string(i), .Status = "failed", .Code = 463, .Permanent = true}});
  }
  EXPECT_FALSE(IsZero(box_->PauseStatus().Until));
  EXPECT_NE(box_->PauseStatus().Reason.find("consecutive send failures"), std::string::npos);
}

// A flood of receipts for IDs nobody sent changes nothing and does not crowd out real ones.
TEST_F(ReceiptsTest, FloodOfUnknownReceiptsIsIgnored) {
  std::vector<Receipt> flood;
  for (int i = 0; i < 10'000; ++i) flood.push_back({"NOPE" + std::to_string(i), "read"});
  EXPECT_EQ(Apply(flood), 0);
  Item item = Sent({"K1"});
  EXPECT_EQ(item.Delivery, "");
  EXPECT_EQ(Apply({{"K1", "read"}}), 1);
  EXPECT_EQ(MustGet(item.ID).Delivery, "read");

  ReceiptQueue queue(*box_, Logger(), 100);
  int accepted = 0;
  for (int i = 0; i < 10'000; ++i) accepted += queue.Push({"NOPE" + std::to_string(i), "read"}) ? 1 : 0;
  queue.Flush();
  EXPECT_GE(accepted, 100);
  EXPECT_EQ(MustGet(item.ID).Delivery, "read");
}

TEST_F(ReceiptsTest, ItemWrittenBeforeReceiptsExistedReadsAndWritesTheSame) {
  const std::string old =
      R"({"id":"01J0","recipient":"919876543210","kind":"text","text":"hi","status":"sent","attempts":0,)"
      R"("max_attempts":5,"next_attempt_at":"0001-01-01T00:00:00Z","created_at":"2026-03-02T10:00:00Z",)"
      R"("updated_at":"2026-03-02T10:00:00Z","message_ids":["M1"]})";
  auto item = DecodeItem(old);
  ASSERT_TRUE(item) << item.error().message();
  EXPECT_EQ(item->Delivery, "");
  EXPECT_TRUE(IsZero(item->ReadAt));
  EXPECT_EQ(EncodeItem(*item), old);
}

// The dashboard's delivered and read figures are counted with the items, over the whole store:
// they follow receipts, a refusal after delivery and a resend, and equal a count of the items.
TEST_F(ReceiptsTest, DeliveredAndReadCountsFollowTheItems) {
  Item a = Sent({"A1"}, "919800000001");
  Item b = Sent({"B1"}, "919800000002");
  Item c = Sent({"C1"}, "919800000003");
  struct Step {
    const char* name;
    std::vector<Receipt> rs;
    int64_t delivered, read;
  } steps[] = {
      {"acks only", {{"A1", "server_ack"}, {"B1", "server_ack"}}, 0, 0},
      {"two delivered", {{"A1", "delivered"}, {"B1", "delivered"}}, 2, 0},
      {"one read straight away", {{"C1", "read"}}, 3, 1},
      {"played counts as read", {{"A1", "played"}}, 3, 2},
      {"a delivered one refused after all", {{"B1", "failed", 463, true}}, 2, 2},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    Apply(s.rs);
    Stats st = box_->Stats().value();
    EXPECT_EQ(st.Delivered, s.delivered);
    EXPECT_EQ(st.Read, s.read);
  }
  EXPECT_EQ(box_->Stats().value().Dead, 1);
  ASSERT_TRUE(box_->Requeue(c.ID).value());  // sent again: its ticks start over
  EXPECT_EQ(box_->Stats().value(), (Stats{.Pending = 1, .Sent = 1, .Dead = 1, .Delivered = 1, .Read = 1}));
  Reopen();
  EXPECT_EQ(box_->Stats().value(), (Stats{.Pending = 1, .Sent = 1, .Dead = 1, .Delivered = 1, .Read = 1}));
  (void)a;
  (void)b;
}

}  // namespace
}  // namespace parlevo::outbox
