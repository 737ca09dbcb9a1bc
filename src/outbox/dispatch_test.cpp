#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "outbox/outbox.hpp"
#include "outbox/store_test_util.hpp"

namespace parlevo::outbox {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using test_support::BaseTime;
using test_support::StoreFixture;

// Records every send and answers with the next scripted result (success when none is left).
// during_send, when set, runs in the middle of the send, as a user's action would.
class FakeSender : public Sender {
 public:
  Status Send(const Context& ctx, Item& item) override {
    sent.push_back(item);
    if (during_send) during_send(item);
    canceled.push_back(ctx.Canceled());
    if (!ids.empty()) item.MessageIDs = ids;
    if (results.empty()) return Ok();
    Status r = results.front();
    results.erase(results.begin());
    return r;
  }
  std::vector<Item> sent;
  std::vector<bool> canceled;  // whether the send's context was cancelled when it answered
  std::vector<Status> results;
  std::vector<std::string> ids;
  std::function<void(const Item&)> during_send;
};

class DispatchTest : public StoreFixture {
 protected:
  // One worker cycle; a pacing break that a send may have started is lifted, since those
  // breaks are random and not what these tests look at.
  void Step() {
    box_->Step(Context(), sender_);
    box_->Resume();
  }
  std::vector<std::string> SentIDs() const {
    std::vector<std::string> ids;
    for (const Item& it : sender_.sent) ids.push_back(it.ID);
    return ids;
  }
  FakeSender sender_;
};

TEST_F(DispatchTest, VoucherCooldownLetsOtherTypesGoFirst) {
  Item sale1 = MustEnqueue(NewItem("911111111111", "sale"));
  Item receipt = MustEnqueue(NewItem("912222222222", "receipt"));
  Item sale2 = MustEnqueue(NewItem("913333333333", " Sale "));
  // The receipt is older than the second sale but went only after the first one.
  Step();
  Step();
  EXPECT_EQ(SentIDs(), (std::vector<std::string>{sale1.ID, receipt.ID}));
  Step();
  EXPECT_EQ(sender_.sent.size(), 2u) << "the second sale waits for the type's cooldown";
  EXPECT_EQ(MustGet(sale2.ID).Status, kStatusPending);
  TimePoint ready = box_->NextVoucherReadyAt("sale");
  EXPECT_GE(ready, BaseTime() + seconds(35));
  EXPECT_LE(ready, BaseTime() + seconds(90));
  clock_->Set(ready);
  Step();
  EXPECT_EQ(SentIDs(), (std::vector<std::string>{sale1.ID, receipt.ID, sale2.ID}));
  Item stored = MustGet(sale1.ID);
  EXPECT_EQ(stored.Status, kStatusSent);
  EXPECT_EQ(box_->Stats().value(), (Stats{.Sent = 3}));
}

TEST_F(DispatchTest, ItemDueLaterIsSkippedForAnOlderDueOne) {
  Item first = MustEnqueue(NewItem("911111111111", "sale"));
  Item second = MustEnqueue(NewItem("912222222222", "ledger"));
  sender_.results = {Fail("network down")};
  Step();
  Item failed = MustGet(first.ID);
  EXPECT_EQ(failed.Status, kStatusPending);
  EXPECT_EQ(failed.Attempts, 1);
  EXPECT_EQ(failed.LastError, "network down");
  EXPECT_GE(failed.NextAttemptAt, BaseTime() + seconds(1));
  EXPECT_LT(failed.NextAttemptAt, BaseTime() + std::chrono::milliseconds(1200));
  Step();
  EXPECT_EQ(SentIDs(), (std::vector<std::string>{first.ID, second.ID}));
  clock_->Set(failed.NextAttemptAt);
  Step();
  EXPECT_EQ(SentIDs(), (std::vector<std::string>{first.ID, second.ID, first.ID}));
  EXPECT_EQ(MustGet(first.ID).Status, kStatusSent);
  EXPECT_EQ(MustGet(first.ID).Attempts, 1);
}

TEST_F(DispatchTest, ItemDiesAtLastAttemptOrFirstPermanentFailure) {
  Item transient = MustEnqueue(NewItem("911111111111", "sale"));
  for (int i = 1; i <= 8; ++i) {
    SCOPED_TRACE(i);
    sender_.results = {Fail("attempt " + std::to_string(i) + " failed")};
    Step();
    Item stored = MustGet(transient.ID);
    EXPECT_EQ(stored.Attempts, i);
    EXPECT_EQ(stored.Status, i < 8 ? kStatusPending : kStatusDead);
    clock_->Advance(hours(2));
  }
  EXPECT_EQ(MustGet(transient.ID).LastError, "attempt 8 failed");
  Step();
  EXPECT_EQ(sender_.sent.size(), 8u);

  Item permanent = MustEnqueue(NewItem("912222222222", "sale"));
  sender_.results = {Fail(WrapAs(Error("file missing"), ErrPermanentFailure))};
  Step();
  Item dead = MustGet(permanent.ID);
  EXPECT_EQ(dead.Status, kStatusDead);
  EXPECT_EQ(dead.Attempts, 1);
  EXPECT_EQ(dead.LastError, "outbox: permanent failure: file missing");
}

TEST_F(DispatchTest, RequeuedDeadItemGetsExactlyOneMoreTry) {
  Item in = NewItem();
  in.MaxAttempts = 2;
  Item item = MustEnqueue(in);
  for (int i = 0; i < 2; ++i) {
    sender_.results = {Fail("nope")};
    Step();
    clock_->Advance(hours(2));
  }
  ASSERT_EQ(MustGet(item.ID).Status, kStatusDead);
  ASSERT_TRUE(box_->Requeue(item.ID).value());
  sender_.results = {Fail("still nope")};
  Step();
  Item stored = MustGet(item.ID);
  EXPECT_EQ(stored.Status, kStatusDead);
  EXPECT_EQ(stored.Attempts, 3);
  clock_->Advance(hours(2));
  Step();
  EXPECT_EQ(sender_.sent.size(), 3u);
}

TEST_F(DispatchTest, TrackingCopiesAreNeverClaimed) {
  Item tracked = NewItem();
  tracked.Status = "pending";
  ASSERT_TRUE(box_->EnqueueTracking(tracked));
  Step();
  EXPECT_TRUE(sender_.sent.empty());
}

TEST_F(DispatchTest, NothingChangesWhilePausedOrOutsideAllowedHours) {
  Item item = MustEnqueue(NewItem());
  clock_->Advance(minutes(1));

  box_->Pause(clock_->Now() + hours(1), "temporary ban");
  box_->Step(Context(), sender_);
  EXPECT_TRUE(sender_.sent.empty());
  EXPECT_EQ(MustGet(item.ID), item);
  box_->Resume();

  // 10:01 UTC lies outside 12:00-18:00.
  ASSERT_TRUE(box_->SetQuietHours(QuietHoursSetting{.Enabled = true, .StartHour = 12, .EndHour = 18}));
  box_->Step(Context(), sender_);
  EXPECT_TRUE(sender_.sent.empty());
  EXPECT_EQ(MustGet(item.ID), item);

  clock_->Set(BaseTime() + hours(2));
  Step();
  EXPECT_EQ(sender_.sent.size(), 1u);
}

TEST_F(DispatchTest, MessageIdsFromTheSenderAreStored) {
  Item item = MustEnqueue(NewItem());
  sender_.ids = {"DOC-1", "TEXT-2"};
  Step();
  EXPECT_EQ(MustGet(item.ID).MessageIDs, (std::vector<std::string>{"DOC-1", "TEXT-2"}));

  ASSERT_TRUE(box_->Requeue(item.ID).value());
  sender_.ids.clear();
  clock_->Advance(hours(1));
  Step();
  Item stored = MustGet(item.ID);
  EXPECT_EQ(stored.Status, kStatusSent);
  EXPECT_EQ(stored.MessageIDs, (std::vector<std::string>{"DOC-1", "TEXT-2"}));
}

// A voucher whose second page failed: the retry is handed what the first attempt delivered, so
// the sender goes on from there instead of sending page one again.
TEST_F(DispatchTest, PagesDeliveredBeforeAFailureAreKeptForTheRetry) {
  class PagedSender : public Sender {
   public:
    Status Send(const Context&, Item& item) override {
      seen.push_back(item);
      if (seen.size() > 1) return Ok();
      item.SentFiles = {"/x/INV Pg 1.pdf"};
      item.MessageIDs = {"PAGE-1"};
      return Fail("upload: connection reset");
    }
    std::vector<Item> seen;
  } paged;
  Item item = MustEnqueue(NewItem());
  box_->Step(Context(), paged);
  Item failed = MustGet(item.ID);
  EXPECT_EQ(failed.Status, kStatusPending);
  EXPECT_EQ(failed.SentFiles, (std::vector<std::string>{"/x/INV Pg 1.pdf"}));
  EXPECT_EQ(failed.MessageIDs, (std::vector<std::string>{"PAGE-1"}));
  clock_->Advance(hours(1));
  box_->Resume();
  box_->Step(Context(), paged);
  ASSERT_EQ(paged.seen.size(), 2u);
  EXPECT_EQ(paged.seen[1].SentFiles, (std::vector<std::string>{"/x/INV Pg 1.pdf"}));
  EXPECT_EQ(paged.seen[1].MessageIDs, (std::vector<std::string>{"PAGE-1"}));
}

TEST_F(DispatchTest, SuccessFeedsVariationWindowAndDailyUsage) {
  MustEnqueue(NewItem());
  Step();
  EXPECT_EQ(box_->Variation().Sampled, 1);
  EXPECT_EQ(box_->DailyUsage().Count, 1);
}

TEST_F(DispatchTest, ItemEndedDuringItsSendStaysEnded) {
  struct Case {
    const char* name;
    std::function<void(Outbox&, const Item&)> end;
    Status result;
    std::string_view status;
    std::string_view last_error;
  };
  const Status failed = Fail("upload failed");
  const Case cases[] = {
      {"cancelled, send fails", [](Outbox& b, const Item& it) { ASSERT_TRUE(b.CancelItem(it.ID)); }, failed,
       kStatusDead, kCanceledByUser},
      {"cancelled, send went out", [](Outbox& b, const Item& it) { ASSERT_TRUE(b.CancelItem(it.ID)); }, Ok(),
       kStatusDead, kCanceledByUser},
      {"queue cancelled, send fails", [](Outbox& b, const Item&) { ASSERT_EQ(b.CancelQueue("all").value(), 1); },
       failed, kStatusDead, kCanceledByUser},
      {"deleted, send went out", [](Outbox& b, const Item& it) { ASSERT_TRUE(b.MarkDeleted(it.ID)); }, Ok(),
       kStatusDeleted, kDeletedForEveryone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_->Advance(hours(1));
    Item item = MustEnqueue(NewItem());
    sender_.during_send = [&](const Item& it) { c.end(*box_, it); };
    sender_.results = {c.result};
    sender_.ids = {"MSG-1"};
    Step();
    EXPECT_TRUE(sender_.canceled.back()) << "the send in flight is told to give up";
    Item stored = MustGet(item.ID);
    EXPECT_EQ(stored.Status, c.status);
    EXPECT_EQ(stored.LastError, c.last_error);
    EXPECT_EQ(stored.Attempts, 0);
    if (c.result) {
      EXPECT_EQ(stored.MessageIDs, std::vector<std::string>{"MSG-1"}) << "what went out is kept";
    }
  }
  // Abandoned sends are not the account's failures: no breaker pause after five of them.
  sender_.during_send = [&](const Item& it) { ASSERT_TRUE(box_->CancelItem(it.ID)); };
  for (int i = 0; i < 5; ++i) {
    clock_->Advance(hours(1));
    MustEnqueue(NewItem());
    sender_.results = {Fail("canceled")};
    box_->Step(Context(), sender_);
  }
  EXPECT_EQ(box_->PauseStatus().Until, kZeroTime);
  // The next item's send is not cancelled by the earlier cancels.
  sender_.during_send = nullptr;
  clock_->Advance(hours(1));
  Item next = MustEnqueue(NewItem());
  Step();
  EXPECT_FALSE(sender_.canceled.back());
  EXPECT_EQ(MustGet(next.ID).Status, kStatusSent);
}

TEST_F(DispatchTest, WhatsAppOutageUsesNoAttemptsAndHoldsClaims) {
  Item first = MustEnqueue(NewItem());
  Item second = MustEnqueue(NewItem("912222222222", "receipt"));
  const Status offline = Fail(Wrap(Error(ErrNotConnected), "send"));
  // Offline for longer than eight attempts would last: the worker probes every five seconds, the
  // oldest item stays first in line and never dies of it.
  for (int i = 0; i < 20; ++i) {
    sender_.results = {offline};
    Step();
    Item stored = MustGet(first.ID);
    ASSERT_EQ(stored.Status, kStatusPending);
    ASSERT_EQ(stored.Attempts, 0);
    ASSERT_EQ(stored.NextAttemptAt, clock_->Now());
    clock_->Advance(seconds(4));
    Step();  // still holding: nothing is claimed
    clock_->Advance(seconds(1));
  }
  EXPECT_EQ(sender_.sent.size(), 20u);
  EXPECT_EQ(MustGet(first.ID).LastError, "send: outbox: whatsapp not connected");
  EXPECT_EQ(MustGet(second.ID).Status, kStatusPending);
  // Back online, the items go in their order; a failure that is also permanent still ends one.
  Step();
  EXPECT_EQ(MustGet(first.ID).Status, kStatusSent);
  sender_.results = {Fail(Error(ErrPermanentFailure).Also(ErrNotConnected))};
  Step();
  EXPECT_EQ(MustGet(second.ID).Status, kStatusDead);
}

TEST_F(DispatchTest, RepeatedClaimErrorIsLoggedOnceWithItsCount) {
  MustEnqueue(NewItem());
  // A missing index bucket fails every claim the same way, as a full disk would.
  ASSERT_TRUE(box_->DB()->Update([](kv::Tx& tx) { return tx.DeleteBucket("items_index"); }));
  for (int i = 0; i < 5; ++i) box_->Step(Context(), sender_);
  auto count = [&](std::string_view msg) {
    auto lines = sink_->Lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(msg) != l.npos; });
  };
  EXPECT_EQ(count(R"("msg":"outbox: claim")"), 1) << sink_->Text();
  ASSERT_TRUE(box_->DB()->Update([](kv::Tx& tx) -> Status {
    ASSIGN_OR_RETURN(kv::Bucket b, tx.CreateBucketIfNotExists("items_index"));
    (void)b;
    return Ok();
  }));
  box_->Step(Context(), sender_);
  EXPECT_TRUE(sink_->Contains(R"("msg":"outbox: claim works again","failed_claims":5)")) << sink_->Text();
  box_->Step(Context(), sender_);
  EXPECT_EQ(count("outbox: claim works again"), 1);
}

TEST_F(DispatchTest, StoreFailureDuringClaimIsLogged) {
  MustEnqueue(NewItem());
  ASSERT_TRUE(box_->DB()->Close());
  box_->Step(Context(), sender_);
  EXPECT_TRUE(sender_.sent.empty());
  EXPECT_TRUE(sink_->Contains(R"("msg":"outbox: claim")")) << sink_->Text();
}

TEST_F(DispatchTest, RunEndsWithTheContextError) {
  CancelSource cancel;
  std::thread stopper([&] { cancel.Cancel(); });
  Status s = box_->RunWithInterval(cancel.context(), sender_, std::chrono::milliseconds(1));
  stopper.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), kCanceled));
}

TEST(DefaultScheduleTest, DelaysGrowAndCarryUpToAFifthExtra) {
  struct Case {
    int64_t attempt;
    Duration base;
  };
  static constexpr Case kCases[] = {{-1, seconds(1)}, {1, seconds(1)}, {2, seconds(5)},  {3, seconds(30)},
                                    {4, minutes(2)},  {5, minutes(10)}, {6, hours(1)},   {40, hours(1)}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.attempt);
    for (int i = 0; i < 50; ++i) {
      Duration d = DefaultSchedule(c.attempt);
      EXPECT_GE(d, c.base);
      EXPECT_LT(d, c.base + c.base / 5);
    }
  }
}

}  // namespace
}  // namespace parlevo::outbox
