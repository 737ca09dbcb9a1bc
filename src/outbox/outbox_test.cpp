#include "outbox/outbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "outbox/store_test_util.hpp"

namespace parlevo::outbox {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using test_support::BaseTime;
using test_support::StoreFixture;

class OutboxTest : public StoreFixture {
 protected:
  // Counts raw records without decoding them, so an unreadable item still counts here although
  // List leaves it out.
  size_t ItemCount() {
    size_t n = 0;
    EXPECT_TRUE(box_->DB()->View([&](kv::Tx& tx) -> Status {
      ASSIGN_OR_RETURN(auto items, tx.GetBucket("items"));
      return items->ForEach([&](std::string_view, std::string_view) {
        ++n;
        return true;
      });
    }));
    return n;
  }
  // A failed List fails the test but still returns, with an empty vector, so the caller's
  // comparison runs without touching a missing value.
  std::vector<std::string> ListIDs(int64_t limit) {
    auto list = box_->List(limit);
    EXPECT_TRUE(list) << list.error().message();
    std::vector<std::string> ids;
    if (list)
      for (const Item& it : *list) ids.push_back(it.ID);
    return ids;
  }
};

TEST_F(OutboxTest, EnqueueFillsTheLifecycleFields) {
  Item in = NewItem();
  in.NextAttemptAt = BaseTime() + hours(5);  // replaced
  // Like the time above, this count belongs to the outbox: 4 goes in and 0 must come back.
  in.Attempts = 4;
  Item out = MustEnqueue(in);
  EXPECT_EQ(out.ID.size(), 26u);
  EXPECT_EQ(out.Status, kStatusPending);
  EXPECT_EQ(out.Attempts, 0);
  EXPECT_EQ(out.NextAttemptAt, BaseTime());
  EXPECT_EQ(out.CreatedAt, BaseTime());
  EXPECT_EQ(out.UpdatedAt, BaseTime());
  // The returned item must equal a fresh read of the record, so a caller can go on with it without
  // another Get.
  EXPECT_EQ(MustGet(out.ID), out);

  struct Case {
    const char* name;
    int64_t given;
    int64_t stored;
  };
  // The given limit is kept as it is, except that 0 is stored as 8.
  static constexpr Case kCases[] = {{"caller's value kept", 3, 3}, {"zero means the default", 0, 8}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Item item = NewItem();
    item.MaxAttempts = c.given;
    EXPECT_EQ(MustEnqueue(item).MaxAttempts, c.stored);
  }
}

TEST_F(OutboxTest, MissingRecipientOrKindIsRefusedAndWritesNothing) {
  Item no_recipient = NewItem("");
  Item no_kind = NewItem();
  no_kind.Kind.clear();
  no_kind.IdempotencyKey = "k";
  auto a = box_->Enqueue(no_recipient);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "outbox: Recipient required");
  auto b = box_->EnqueueTracking(no_kind);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "outbox: Kind required");
  // Records and tally are checked separately, because the tally goes by an index and could move
  // without a record being written.
  EXPECT_EQ(ItemCount(), 0u);
  EXPECT_EQ(box_->Stats().value(), Stats{});
}

TEST_F(OutboxTest, DuplicateKeyReturnsFirstItemInItsCurrentState) {
  Item in = NewItem();
  in.IdempotencyKey = "voucher-42";
  Item first = MustEnqueue(in);
  // Canceling between the two calls tells a current read from a replay of the first result: the
  // duplicate has to come back dead, not pending.
  ASSERT_TRUE(box_->CancelItem(first.ID));
  clock_->Advance(minutes(1));
  in.Text = "different text";
  Item second = MustEnqueue(in);
  EXPECT_EQ(second.ID, first.ID);
  EXPECT_EQ(second.Status, kStatusDead);
  // The stored text wins. The second call's "different text" is discarded, not merged into the
  // first item.
  EXPECT_EQ(second.Text, "Invoice ready");
  EXPECT_EQ(ItemCount(), 1u);
}

TEST_F(OutboxTest, DuplicateKeySurvivesRestartWithinTheHourAndIsPrunedAfter) {
  Item in = NewItem();
  in.IdempotencyKey = "voucher-7";
  Item first = MustEnqueue(in);

  // Half an hour is inside the key's hour, so opening the store must keep the key and log no
  // pruning.
  clock_->Advance(minutes(30));
  Reopen();
  EXPECT_EQ(MustEnqueue(in).ID, first.ID);
  EXPECT_FALSE(sink_->Contains("pruned stale idempotency keys"));

  // 30 + 31 makes 61 minutes since the first enqueue. The duplicate at 30 minutes must not have
  // renewed the key, or its age would now be 31 minutes and it would survive.
  clock_->Advance(minutes(31));
  Reopen();
  EXPECT_TRUE(sink_->Contains(R"("msg":"outbox: pruned stale idempotency keys","count":1)")) << sink_->Text();
  Item again = MustEnqueue(in);
  EXPECT_NE(again.ID, first.ID);
  // Pruning removes the key and leaves its item, so the old and the new record are both there.
  EXPECT_EQ(ItemCount(), 2u);
}

TEST_F(OutboxTest, KeyPointingToUnreadableItemIsRepointed) {
  Item in = NewItem();
  in.IdempotencyKey = "k";
  Item first = MustEnqueue(in);
  CorruptItem(first.ID);
  Item second = MustEnqueue(in);
  EXPECT_NE(second.ID, first.ID);
  // A third call tells a repaired key from an ignored one: had the key not been moved to the
  // second item, this would make yet another item.
  EXPECT_EQ(MustEnqueue(in).ID, second.ID);
}

TEST_F(OutboxTest, InterruptedSendIsPendingAgainAfterRestart) {
  Item item = MustEnqueue(NewItem());
  ASSERT_TRUE(box_->UpdateItemStatus(item.ID, kStatusSending, ""));
  // Simulates a crash in the middle of a send after two failed attempts.
  ASSERT_TRUE(box_->DB()->Update([&](kv::Tx& tx) -> Status {
    // The attempt count is written straight into the record, while the status stays the one set
    // through the outbox above.
    ASSIGN_OR_RETURN(auto items, tx.GetBucket("items"));
    Item stored = MustGet(item.ID);
    stored.Attempts = 2;
    return items->Put(item.ID, EncodeItem(stored));
  }));
  clock_->Advance(minutes(10));
  Reopen();
  Item back = MustGet(item.ID);
  EXPECT_EQ(back.Status, kStatusPending);
  // A recovered item is due five seconds after the open, not at once.
  EXPECT_EQ(back.NextAttemptAt, clock_->Now() + seconds(5));
  EXPECT_EQ(back.UpdatedAt, clock_->Now());
  // The interrupted send is not charged as an attempt, so the count stays at 2.
  EXPECT_EQ(back.Attempts, 2);
  // Fields not named in the initializer are zero, so this also proves that the item has left the
  // sending tally.
  EXPECT_EQ(box_->Stats().value(), (Stats{.Pending = 1}));
}

TEST_F(OutboxTest, RequeueResetsAnyStatusButSending) {
  struct Case {
    const char* name;
    std::string_view status;
    bool requeued;
  };
  static constexpr Case kCases[] = {
      {"sent", kStatusSent, true},
      {"dead", kStatusDead, true},
      {"deleted", kStatusDeleted, true},
      {"sending", kStatusSending, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Item item = MustEnqueue(NewItem());
    ASSERT_TRUE(box_->UpdateItemStatus(item.ID, c.status, "some error"));
    // The clock moves between the status change and the requeue, so an UpdatedAt equal to now can
    // only come from Requeue itself.
    clock_->Advance(minutes(1));
    auto r = box_->Requeue(item.ID);
    // The result has two layers: the outer one tells whether the store call worked, the inner
    // optional whether an item was requeued.
    ASSERT_TRUE(r) << r.error().message();
    Item stored = MustGet(item.ID);
    // This holds for the sending case too: the item keeps its status and no item is returned, yet
    // its UpdatedAt moves.
    EXPECT_EQ(stored.UpdatedAt, clock_->Now());
    if (c.requeued) {
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ(**r, stored);
      EXPECT_EQ(stored.Status, kStatusPending);
      EXPECT_EQ(stored.NextAttemptAt, clock_->Now());
      EXPECT_EQ(stored.LastError, "");
    } else {
      EXPECT_FALSE(r->has_value());
      EXPECT_EQ(stored.Status, kStatusSending);
    }
  }
  // An unknown ID is a success with an empty optional, the same answer as for an item in mid-send.
  auto missing = box_->Requeue("01AAAAAAAAAAAAAAAAAAAAAAAA");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_F(OutboxTest, ItemChangesByIdSetStatusAndText) {
  Item item = MustEnqueue(NewItem());
  ASSERT_TRUE(box_->MarkDeleted(item.ID));
  EXPECT_EQ(MustGet(item.ID).Status, kStatusDeleted);
  EXPECT_EQ(MustGet(item.ID).LastError, "Deleted for everyone");
  // Canceling by ID also overrides an item that is already deleted, whereas CancelQueue leaves
  // ended items alone.
  ASSERT_TRUE(box_->CancelItem(item.ID));
  EXPECT_EQ(MustGet(item.ID).Status, kStatusDead);
  EXPECT_EQ(MustGet(item.ID).LastError, "Canceled by user from dashboard");
  ASSERT_TRUE(box_->UpdateItemStatus(item.ID, "sent", ""));
  EXPECT_EQ(MustGet(item.ID).LastError, "");
  // The cancel two steps earlier must leave no trace: Dead and Canceled are not named here and so
  // must be zero.
  EXPECT_EQ(box_->Stats().value(), (Stats{.Sent = 1}));
  // Unknown IDs are no error.
  EXPECT_TRUE(box_->CancelItem("nope"));
  EXPECT_TRUE(box_->MarkDeleted("nope"));
  EXPECT_TRUE(box_->UpdateItemStatus("nope", "sent", ""));
}

TEST_F(OutboxTest, CancelQueueMatchesVoucherTypeUnderCaseFolding) {
  struct Case {
    const char* name;
    const char* arg;
    std::set<std::string> ended;  // vouchers of the items ended
  };
  // Only the exact lower-case "all" and the empty string select everything. "ALL" is folded and
  // compared as a voucher type, so it ends just the one item whose voucher is "all".
  const Case cases[] = {
      {"all", "all", {"receipt", "Receipt", "sale", "all", ""}},
      {"empty", "", {"receipt", "Receipt", "sale", "all", ""}},
      {"Receipt", "Receipt", {"receipt", "Receipt"}},
      {"receipt", "receipt", {"receipt", "Receipt"}},
      {"ALL is a voucher type", "ALL", {"all"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Items of earlier cases stay in the store, but the closing CancelQueue("all") of each case
    // has ended them, so they don't add to the next case's counts.
    Reopen();
    std::vector<Item> items;
    for (const char* v : {"receipt", "Receipt", "sale", "all", ""}) items.push_back(MustEnqueue(NewItem("91", v)));
    // Ended items stay as they are.
    Item sent = MustEnqueue(NewItem("91", "receipt"));
    ASSERT_TRUE(box_->UpdateItemStatus(sent.ID, kStatusSent, ""));
    // An item in mid-send is canceled like a pending one. Where the argument does not match, it
    // stays sending, which is why the check below is "not dead" and not "pending".
    ASSERT_TRUE(box_->UpdateItemStatus(items[0].ID, kStatusSending, ""));

    auto n = box_->CancelQueue(c.arg);
    ASSERT_TRUE(n) << n.error().message();
    // The five vouchers are distinct strings, so the size of the set is also the number of items
    // ended, for example 2 for "Receipt".
    EXPECT_EQ(*n, static_cast<int64_t>(c.ended.size()));
    for (const Item& it : items) {
      Item stored = MustGet(it.ID);
      if (c.ended.count(it.Voucher)) {
        EXPECT_EQ(stored.Status, kStatusDead) << it.Voucher;
        EXPECT_EQ(stored.LastError, "Canceled by user from dashboard");
      } else {
        EXPECT_NE(stored.Status, kStatusDead) << it.Voucher;
      }
    }
    EXPECT_EQ(MustGet(sent.ID).Status, kStatusSent);
    // Cancelled items are not cancelled twice.
    EXPECT_EQ(box_->CancelQueue("all").value(), static_cast<int64_t>(5 - c.ended.size()));
  }
}

TEST_F(OutboxTest, ListReturnsNewestFirstWithinTheLimit) {
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    ids.push_back(MustEnqueue(NewItem()).ID);
    // A second between items gives each its own creation time, so the expected order is plain.
    clock_->Advance(seconds(1));
  }
  // A tracking copy keeps the creation time it was given, older than every other item.
  Item tracked = NewItem();
  tracked.ID = "01HUB0000000000000000000ZZ";
  tracked.CreatedAt = BaseTime() - hours(1);
  ASSERT_TRUE(box_->EnqueueTracking(tracked));
  // The items were added oldest first, so reading the IDs backwards gives the expected order, with
  // the back-dated tracking copy last.
  std::vector<std::string> newest(ids.rbegin(), ids.rend());
  std::vector<std::string> all = newest;
  all.push_back(tracked.ID);
  EXPECT_EQ(ListIDs(0), all);
  // Zero and negative limits both mean no limit; a limit above the nine stored items, as further
  // down, also returns them all.
  EXPECT_EQ(ListIDs(-1), all);
  EXPECT_EQ(ListIDs(5), std::vector<std::string>(newest.begin(), newest.begin() + 5));
  EXPECT_EQ(ListIDs(100), all);
}

TEST_F(OutboxTest, TrackingCopiesWaitForTheHubStatus) {
  Item a = NewItem();
  // A tracking copy keeps the ID it is given. The copy made further down has none and gets a
  // 26-character one.
  a.ID = "01HUBAAAAAAAAAAAAAAAAAAAAA";
  a.IdempotencyKey = "hub-a";
  auto stored = box_->EnqueueTracking(a);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->ID, a.ID);
  EXPECT_EQ(stored->Status, kStatusForwarded);
  EXPECT_TRUE(stored->Forwarded);
  EXPECT_EQ(stored->CreatedAt, BaseTime());
  EXPECT_EQ(box_->EnqueueTracking(a)->ID, a.ID);  // duplicate

  Item b = NewItem();
  b.Status = "pending";
  Item b_stored = box_->EnqueueTracking(b).value();
  EXPECT_EQ(b_stored.ID.size(), 26u);
  MustEnqueue(NewItem());  // not a tracking copy

  auto pending = box_->ForwardedPending();
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ((*pending)[0].ID, a.ID);
  EXPECT_EQ((*pending)[1].ID, b_stored.ID);

  ASSERT_TRUE(box_->UpdateItemStatus(a.ID, kStatusSent, ""));
  // Sending is not a final status, so this copy goes on waiting while the sent one drops out.
  ASSERT_TRUE(box_->UpdateItemStatus(b_stored.ID, kStatusSending, ""));
  pending = box_->ForwardedPending();
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].ID, b_stored.ID);
}

// Items nobody was told of go with their key and index rows: the spoke's copy of a send the hub
// did not take, the hub's item for a send it could not answer (unless already being sent). A copy
// under the ID the hub named takes the key from an older copy.
TEST_F(OutboxTest, UnansweredItemsAreWithdrawnAndCopiesTakeTheKeyTheHubNames) {
  Item early = NewItem();
  early.ID = "01HUBEARLY0000000000000000";
  early.IdempotencyKey = "voucher-7";
  early.Status = "pending";
  ASSERT_TRUE(box_->EnqueueTrackingUnsynced(early));
  ASSERT_TRUE(box_->Sync());
  // A hub's item keeps its note until the note is cleared or the item withdrawn; a send that
  // finds its key taken writes none.
  Item keyed = NewItem();
  keyed.IdempotencyKey = "spoke:1:inv-3";
  Item unanswered = box_->EnqueueProposed(keyed, "", false, "note of files").value();
  Item noted = box_->EnqueueProposed(NewItem(), "", false, "another note").value();
  EXPECT_EQ(box_->EnqueueProposed(keyed, "", false, "note of a retry")->ID, unanswered.ID);
  using Notes = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(box_->Notes().value(), (Notes{{unanswered.ID, "note of files"}, {noted.ID, "another note"}}));
  box_->ClearNoteLater(noted.ID);
  EXPECT_EQ(box_->Notes()->size(), 2u);  // until the next enqueue's commit
  Item claimed = MustEnqueue(NewItem());
  EXPECT_EQ(box_->Notes().value(), (Notes{{unanswered.ID, "note of files"}}));
  ASSERT_TRUE(box_->UpdateItemStatus(claimed.ID, kStatusSending, ""));
  EXPECT_EQ(box_->Withdraw(early.ID).value(), true);
  EXPECT_EQ(box_->Withdraw(claimed.ID).value(), false);  // on its way out: left alone
  EXPECT_EQ(box_->Withdraw(unanswered.ID).value(), true);
  EXPECT_EQ(box_->Withdraw(unanswered.ID).value(), false);
  EXPECT_FALSE(box_->Get(early.ID).value());
  EXPECT_FALSE(box_->Get(unanswered.ID).value());
  EXPECT_TRUE(box_->Get(claimed.ID).value());
  EXPECT_EQ(box_->Stats().value(), (Stats{.Pending = 1, .Sending = 1}));
  EXPECT_TRUE(box_->ForwardedPending()->empty());
  EXPECT_TRUE(box_->Notes()->empty());

  // The key is free again; a later copy under another ID the hub names takes it over.
  Item first = early;
  first.ID = "01HUBFIRST0000000000000000";
  EXPECT_EQ(box_->EnqueueTracking(first)->ID, first.ID);
  Item again = early;
  again.ID = "01HUBAGAIN0000000000000000";
  EXPECT_EQ(box_->EnqueueTracking(again)->ID, first.ID);  // a duplicate, as for any item
  EXPECT_EQ(box_->EnqueueTrackingNamed(again)->ID, again.ID);
  EXPECT_EQ(box_->EnqueueTracking(early)->ID, again.ID);  // the key now stands for it
  EXPECT_TRUE(box_->Get(first.ID).value());               // the older copy keeps its record
}

TEST_F(OutboxTest, StatsCountEachStatus) {
  std::vector<Item> items;
  for (int i = 0; i < 6; ++i) items.push_back(MustEnqueue(NewItem()));
  ASSERT_TRUE(box_->UpdateItemStatus(items[0].ID, kStatusSent, ""));
  ASSERT_TRUE(box_->UpdateItemStatus(items[1].ID, kStatusSent, ""));
  ASSERT_TRUE(box_->UpdateItemStatus(items[2].ID, kStatusSending, ""));
  ASSERT_TRUE(box_->CancelItem(items[3].ID));
  ASSERT_TRUE(box_->MarkDeleted(items[4].ID));
  // Six items went in, but the fields do not partition them: the canceled item counts under both
  // Dead and Canceled, and the deleted one under none.
  EXPECT_EQ(box_->Stats().value(), (Stats{.Pending = 1, .Sending = 1, .Sent = 2, .Dead = 1, .Canceled = 1}));
  // Sent again, a canceled item leaves the tally; canceling the queue puts the rest in it.
  ASSERT_TRUE(box_->Requeue(items[3].ID));
  // The three are the untouched item, the one in mid-send and the one just requeued. The sent and
  // deleted items are not touched.
  EXPECT_EQ(box_->CancelQueue("all").value(), 3);
  EXPECT_EQ(box_->Stats().value(), (Stats{.Sent = 2, .Dead = 3, .Canceled = 3}));
}

TEST_F(OutboxTest, CorruptItemIsSkippedByScansAndReportedById) {
  Item good = MustEnqueue(NewItem());
  Item bad = MustEnqueue(NewItem("91", "receipt"));
  Item tracked = box_->EnqueueTracking(NewItem()).value();
  CorruptItem(bad.ID);
  CorruptItem(tracked.ID);

  auto got = box_->Get(bad.ID);
  EXPECT_FALSE(got);
  // A call that names the item must report the failure, while the scans below pass over the same
  // record and succeed.
  EXPECT_FALSE(box_->CancelItem(bad.ID));
  EXPECT_FALSE(box_->Requeue(bad.ID));
  EXPECT_EQ(ListIDs(0), std::vector<std::string>{good.ID});
  EXPECT_TRUE(box_->ForwardedPending().value().empty());
  // The unreadable item was the one with this voucher, so nothing is left to match and the count
  // is 0, not an error.
  EXPECT_EQ(box_->CancelQueue("receipt").value(), 0);
  // Counting goes by the index, which forgets the item once a scan has met it unreadable.
  EXPECT_EQ(box_->Stats().value(), (Stats{.Pending = 1}));
  // Recovery leaves it alone too.
  clock_->Advance(minutes(1));
  Reopen();
  EXPECT_FALSE(box_->Get(bad.ID));
  EXPECT_EQ(MustGet(good.ID).Status, kStatusPending);
}

TEST_F(OutboxTest, StoreWithoutIndexesIsIndexedAtOpen) {
  // A file as an older release leaves it: only the items and the idempotency keys.
  std::vector<Item> items;
  for (int i = 0; i < 5; ++i) {
    items.push_back(MustEnqueue(NewItem()));
    clock_->Advance(seconds(1));
  }
  ASSERT_TRUE(box_->UpdateItemStatus(items[0].ID, kStatusSent, ""));
  ASSERT_TRUE(box_->UpdateItemStatus(items[1].ID, kStatusSending, ""));
  // Both index buckets go in one transaction, together with a garbage record that the rebuild has
  // to step over without failing the open.
  ASSERT_TRUE(box_->DB()->Update([&](kv::Tx& tx) -> Status {
    for (const char* b : {"items_index", "idx_meta"})
      RETURN_IF_ERROR(tx.DeleteBucket(b));
    ASSIGN_OR_RETURN(auto raw, tx.GetBucket("items"));
    return raw->Put("01ZZZZZZZZZZZZZZZZZZZZZZZZ", "garbage");
  }));
  Reopen();
  // The interrupted send was recovered through the rebuilt index.
  EXPECT_EQ(box_->Stats().value(), (Stats{.Pending = 4, .Sent = 1}));
  EXPECT_EQ(ListIDs(2), (std::vector<std::string>{items[4].ID, items[3].ID}));
  // The four are the three items never touched and the recovered send; the sent item is left out.
  EXPECT_EQ(box_->CancelQueue("sale").value(), 4);
}

TEST_F(OutboxTest, StoreWithoutTheFormatMarkerIsRebuiltOnce) {
  Item changed = MustEnqueue(NewItem());
  Item newest = MustEnqueue(NewItem());
  // What a release that does not keep this index leaves: an item changed behind the index's back
  // (none added, so the newest item is still indexed), and no marker of the current format.
  ASSERT_TRUE(box_->DB()->Update([&](kv::Tx& tx) -> Status {
    ASSIGN_OR_RETURN(auto items, tx.GetBucket("items"));
    // The record turns sent and read by a direct Put, so the index still has it as pending until
    // it is rebuilt.
    Item sent = changed;
    sent.Status = kStatusSent;
    sent.Delivery = "read";
    RETURN_IF_ERROR(items->Put(sent.ID, EncodeItem(sent)));
    ASSIGN_OR_RETURN(auto meta, tx.CreateBucketIfNotExists("idx_meta"));
    // A version entry without the format entry must not pass for a current index.
    RETURN_IF_ERROR(meta.Put("version", "1"));
    return meta.Delete("format");
  }));
  Reopen();
  // A read item counts under Sent, Delivered and Read at once, which makes the three figures
  // overlap.
  EXPECT_EQ(box_->Stats().value(), (Stats{.Pending = 1, .Sent = 1, .Delivered = 1, .Read = 1}));
  EXPECT_EQ(ListIDs(0), (std::vector<std::string>{newest.ID, changed.ID}));
  // The second open finds the marker written by the first, so the log must hold just one build
  // over these two items.
  Reopen();
  auto lines = sink_->Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find(R"("msg":"outbox: indexes built","count":2)") != l.npos; }),
            1)
      << sink_->Text();
}

TEST_F(OutboxTest, ConcurrentDuplicatesMakeOneItem) {
  constexpr int kThreads = 8;
  // Each thread writes only its own slot of a vector that is never resized meanwhile, so no lock
  // is needed; the slots are read after the joins.
  std::vector<std::string> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Item same = NewItem();
      same.IdempotencyKey = "same";
      ids[t] = MustEnqueue(same).ID;
      // A key of its own per thread mixes real inserts with the colliding ones, so a lost insert
      // would show as well as a doubled one.
      Item own = NewItem();
      own.IdempotencyKey = "own-" + std::to_string(t);
      MustEnqueue(own);
    });
  }
  for (auto& th : threads) th.join();
  for (const std::string& id : ids) EXPECT_EQ(id, ids[0]);
  // One shared item plus eight own ones makes nine.
  EXPECT_EQ(ItemCount(), static_cast<size_t>(kThreads + 1));
  EXPECT_EQ(box_->Stats().value(), (Stats{.Pending = kThreads + 1}));
}

TEST_F(OutboxTest, OpenAndCloseErrors) {
  auto empty = Open("", Logger(), TestClock(), nullptr);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "outbox: Path required");

  // The fixture still has this file open, so a second open has to give up waiting for the lock.
  auto locked = Open(path_, Logger(), TestClock(), nullptr);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(), "outbox: open: timeout");
  EXPECT_TRUE(Is(locked.error(), kv::kErrLockTimeout));

  EXPECT_TRUE(box_->Close());
  // Closing twice is allowed, and a call after the close returns an error.
  EXPECT_TRUE(box_->Close());
  EXPECT_FALSE(box_->Enqueue(NewItem()));
}

}  // namespace
}  // namespace parlevo::outbox
