#include "outbox/outbox.hpp"

#include <algorithm>

#include "base/unicode.hpp"
#include "outbox/store_index.hpp"

namespace parlevo::outbox {

namespace si = store_index;

namespace {

// An item found in sending when the store opens at 10:00:00 becomes due at 10:00:05.
constexpr Duration kRecoveryDelay = std::chrono::seconds(5);
// Measured from the item's CreatedAt and applied by PruneIdempotency. Duplicate does not look at
// the age, so an older key still matches until it is pruned.
constexpr Duration kIdempotencyWindow = std::chrono::hours(1);
// Replaces a MaxAttempts of 0 in a plain enqueue; a tracking copy keeps the value it came with.
constexpr int64_t kDefaultMaxAttempts = 8;

Status CheckRequired(const Item& item) {
  if (item.Recipient.empty()) return Fail("outbox: Recipient required");
  if (item.Kind.empty()) return Fail("outbox: Kind required");
  return Ok();
}

// The stored item an idempotency key points to, if that item exists and can be read.
Result<std::optional<Item>> Duplicate(si::Buckets& b, std::string_view key) {
  // An empty key means the caller asked for no duplicate check, so such items never match each
  // other.
  if (key.empty()) return std::optional<Item>();
  ASSIGN_OR_RETURN(std::optional<std::string> id, b.idem.Get(key));
  if (!id) return std::optional<Item>();
  ASSIGN_OR_RETURN(std::optional<std::string> raw, b.items.Get(*id));
  if (!raw) return std::optional<Item>();
  Result<Item> item = DecodeItem(*raw);
  // A key whose item is missing or unreadable counts as unused: the enqueue goes on and points the
  // key to the new item. Store errors, in contrast, are passed up.
  if (!item) return std::optional<Item>();
  return std::optional<Item>(std::move(*item));
}

}  // namespace

Result<std::unique_ptr<Outbox>> Open(const std::string& path, Logger logger, Clock clock, Schedule schedule) {
  if (path.empty()) return Fail("outbox: Path required");
  // An enqueue writes several pages (the item, its index rows, the idempotency key), so with
  // SQLite's default the log would be checkpointed, at two syncs each, every ~140 enqueues. At
  // 4000 pages (16 MB of log at most) checkpoints cost fewer syncs per enqueue than a plain
  // one-row commit pays with the default.
  Result<std::unique_ptr<kv::DB>> db = kv::DB::Open(path, kv::Options{.lock_timeout = std::chrono::seconds(5),
                                                                      .durable = true,
                                                                      .file_mode = 0644,
                                                                      .wal_autocheckpoint = 4000});
  if (!db) return Fail(Wrap(db.error(), "outbox: open"));
  // Plain new, because the constructor is private and std::make_unique could not reach it; Open is
  // a friend.
  std::unique_ptr<Outbox> box(new Outbox(std::move(*db), std::move(logger), std::move(clock), std::move(schedule)));
  auto fail = [&](Error err) -> Result<std::unique_ptr<Outbox>> {
    (void)box->Close();
    return Fail(std::move(err));
  };
  // Must come first: the recovery and pruning below open the buckets and walk the indexes prepared
  // here.
  if (Status s = box->PrepareBuckets(); !s) return fail(s.error());
  TimePoint now = box->now_();
  GovernorStore* store = box.get();  // a private base: only Open hands it out
  // The governor keeps its settings through this object's LoadMeta and SaveMeta, so it is built
  // once the Outbox exists and its buckets are in place.
  box->governor_ = std::make_unique<Governor>(box->logger_, box->now_, store);
  if (Status s = box->RecoverSending(now); !s) return fail(s.error());
  if (Status s = box->PruneIdempotency(now); !s) return fail(s.error());
  return box;
}

// Each function is tested for null before it is moved, so now_ and schedule_ can be called without
// a check elsewhere.
Outbox::Outbox(std::unique_ptr<kv::DB> db, Logger logger, Clock clock, Schedule schedule)
    : db_(std::move(db)),
      logger_(std::move(logger)),
      now_(clock ? std::move(clock) : SystemClock()),
      schedule_(schedule ? std::move(schedule) : Schedule(DefaultSchedule)) {}

// Harmless after an explicit Close, as closed_ turns the second call into a no-op.
Outbox::~Outbox() { (void)Close(); }

Status Outbox::Close() {
  std::lock_guard l(mu);
  if (closed_) return Ok();
  // Set before the store is closed, so a failed close is not tried again; its error goes to the
  // first caller alone. The lock is held throughout, so a concurrent caller returns after the
  // close has finished.
  closed_ = true;
  return db_->Close();
}

Status Outbox::PrepareBuckets() {
  RETURN_IF_ERROR(db_->Update([](kv::Tx& tx) { return si::CreateBuckets(tx); }));
  // A file written before the indexes existed (or by another layout) is indexed once here.
  return db_->Update([&](kv::Tx& tx) -> Status {
    // The test and the rebuild share one transaction: if the rebuild fails, none of its rows stay,
    // and the next Open finds the same state again.
    ASSIGN_OR_RETURN(bool needed, si::NeedsRebuild(tx));
    if (!needed) return Ok();
    ASSIGN_OR_RETURN(int64_t n, si::Rebuild(tx));
    logger_.Debug("outbox: indexes built", {{"count", n}});
    return Ok();
  });
}

// Runs inside Open, before the queue is handed out, so no send of this object can be under way. An
// item still in sending was therefore left by an earlier run.
Status Outbox::RecoverSending(TimePoint now) {
  return db_->Update([&](kv::Tx& tx) -> Status {
    ASSIGN_OR_RETURN(si::Buckets b, si::OpenBuckets(tx));
    // IDs are collected first and written afterwards, because PutItem changes the index that the
    // walk is reading.
    std::vector<std::string> ids;
    RETURN_IF_ERROR(si::ForEachLive(b, [&](std::string_view id, const si::LiveEntry& e) {
      // An entry with an empty status does not tell the item's state, so it is taken too and
      // decided below from the decoded item.
      if (e.Status.empty() || e.Status == kStatusSending) ids.emplace_back(id);
      return true;
    }));
    for (const std::string& id : ids) {
      ASSIGN_OR_RETURN(std::optional<std::string> raw, b.items.Get(id));
      if (!raw) continue;
      Result<Item> item = DecodeItem(*raw);
      if (!item || item->Status != kStatusSending) continue;  // unreadable items are left as they are
      // Copied before the changes: PutItem gets the old state beside the new one so that the index
      // rows can follow.
      Item old = *item;
      item->Status = kStatusPending;
      item->NextAttemptAt = now + kRecoveryDelay;
      item->UpdatedAt = now;
      RETURN_IF_ERROR(si::PutItem(b, *item, &old));
    }
    return Ok();
  });
}

Status Outbox::PruneIdempotency(TimePoint now) {
  // Opened at 12:00, the cutoff is 11:00: the key of an item created at 10:59 goes, one from
  // exactly 11:00 stays.
  TimePoint cutoff = now - kIdempotencyWindow;
  int64_t pruned = 0;
  RETURN_IF_ERROR(db_->Update([&](kv::Tx& tx) -> Status {
    ASSIGN_OR_RETURN(si::Buckets b, si::OpenBuckets(tx));
    // The walk copies keys and IDs out, so the lookups and deletes below do not disturb it.
    std::vector<std::pair<std::string, std::string>> entries;
    RETURN_IF_ERROR(b.idem.ForEach([&](std::string_view k, std::string_view v) {
      entries.emplace_back(k, v);
      return true;
    }));
    std::vector<std::string> stale;
    for (const auto& [key, id] : entries) {
      ASSIGN_OR_RETURN(std::optional<std::string> raw, b.items.Get(id));
      // A missing or unreadable item makes its key stale whatever its age, which matches how
      // Duplicate treats it. A failed read of the store has already ended the transaction in the
      // line above.
      Result<Item> item = raw ? DecodeItem(*raw) : Result<Item>(Fail("missing"));
      if (!item || item->CreatedAt < cutoff) stale.push_back(key);
    }
    for (const std::string& key : stale) RETURN_IF_ERROR(b.idem.Delete(key));
    pruned = static_cast<int64_t>(stale.size());
    return Ok();
  }));
  // Logged after the transaction, so the count describes keys whose removal was committed.
  if (pruned > 0) logger_.Info("outbox: pruned stale idempotency keys", {{"count", pruned}});
  return Ok();
}

std::string Outbox::newID(TimePoint t) {
  // The generator keeps state between calls, and enqueues come from several threads. It has its
  // own lock, apart from the one that guards closing.
  std::lock_guard l(entropyMu);
  return ulid_.Next(t);
}

Result<Item> Outbox::Enqueue(Item item) { return EnqueueAs(std::move(item), false, false); }
Result<Item> Outbox::EnqueueTracking(Item item) { return EnqueueAs(std::move(item), true, false); }
Result<Item> Outbox::EnqueueTrackingUnsynced(Item item) { return EnqueueAs(std::move(item), true, true); }
Result<Item> Outbox::EnqueueTrackingNamed(Item item) { return EnqueueAs(std::move(item), true, false, {}, true); }
Result<Item> Outbox::EnqueueProposed(Item item, std::string_view proposed_id, bool unsynced, std::string_view note) {
  return EnqueueAs(std::move(item), false, unsynced, proposed_id, false, note);
}
Status Outbox::Sync() { return db_->Sync(); }

Status Outbox::ClearNote(std::string_view id) {
  return db_->BatchUnsynced([&](kv::Tx& tx) -> Status {
    ASSIGN_OR_RETURN(std::optional<kv::Bucket> notes, tx.GetBucket(si::kNotes));
    if (notes) RETURN_IF_ERROR(notes->Delete(id));
    return Ok();
  });
}

void Outbox::ClearNoteLater(std::string_view id) {
  std::lock_guard lock(clearsMu_);
  noteClears_.emplace_back(id);
}

Result<std::vector<std::pair<std::string, std::string>>> Outbox::Notes() {
  std::vector<std::pair<std::string, std::string>> out;
  RETURN_IF_ERROR(db_->View([&](kv::Tx& tx) -> Status {
    ASSIGN_OR_RETURN(std::optional<kv::Bucket> notes, tx.GetBucket(si::kNotes));
    if (!notes) return Ok();
    return notes->ForEach([&](std::string_view k, std::string_view v) {
      out.emplace_back(std::string(k), std::string(v));
      return true;
    });
  }));
  return out;
}

Result<bool> Outbox::Withdraw(std::string_view id) {
  bool removed = false;
  RETURN_IF_ERROR(db_->Batch([&](kv::Tx& tx) -> Status {
    ASSIGN_OR_RETURN(si::Buckets b, si::OpenBuckets(tx));
    ASSIGN_OR_RETURN(std::optional<std::string> raw, b.items.Get(id));
    if (!raw) return Ok();
    Result<Item> item = DecodeItem(*raw);
    if (!item || !(item->Forwarded || (item->Status == kStatusPending && item->Attempts == 0))) return Ok();
    removed = true;
    RETURN_IF_ERROR(si::DropIndex(b, id, item->Status, item->CreatedAt));
    RETURN_IF_ERROR(b.items.Delete(id));
    ASSIGN_OR_RETURN(std::optional<kv::Bucket> notes, tx.GetBucket(si::kNotes));
    if (notes) RETURN_IF_ERROR(notes->Delete(id));
    if (item->IdempotencyKey.empty()) return Ok();
    ASSIGN_OR_RETURN(std::optional<std::string> named, b.idem.Get(item->IdempotencyKey));
    if (named && *named == id) RETURN_IF_ERROR(b.idem.Delete(item->IdempotencyKey));
    return Ok();
  }));
  return removed;
}

Result<Item> Outbox::EnqueueAs(Item item, bool tracking, bool unsynced, std::string_view proposed_id, bool claim_key,
                               std::string_view note) {
  RETURN_IF_ERROR(CheckRequired(item));
  TimePoint now = now_();
  if (tracking) {
    item.Forwarded = true;
    if (item.Status.empty()) item.Status = kStatusForwarded;
    if (IsZero(item.CreatedAt)) item.CreatedAt = now;
    item.UpdatedAt = now;
  } else {
    if (item.MaxAttempts == 0) item.MaxAttempts = kDefaultMaxAttempts;
    item.Status = kStatusPending;
    item.Attempts = 0;
    item.NextAttemptAt = item.CreatedAt = item.UpdatedAt = now;
  }
  Item result;
  std::vector<std::string> clears;
  {
    std::lock_guard lock(clearsMu_);
    clears.swap(noteClears_);
  }
  // Batch lets concurrent requests share one durable commit; each call still stands alone.
  auto store = [&](kv::Tx& tx) -> Status {
    if (!clears.empty()) {
      ASSIGN_OR_RETURN(std::optional<kv::Bucket> notes, tx.GetBucket(si::kNotes));
      for (const std::string& id : clears)
        if (notes) RETURN_IF_ERROR(notes->Delete(id));
    }
    ASSIGN_OR_RETURN(si::Buckets b, si::OpenBuckets(tx));
    ASSIGN_OR_RETURN(std::optional<Item> dup, Duplicate(b, item.IdempotencyKey));
    // A copy under the ID the hub named may take the key from an older copy of another ID: the
    // hub's answer says which item the key stands for now.
    if (dup && !(claim_key && !item.ID.empty() && dup->ID != item.ID)) {
      result = std::move(*dup);
      return Ok();
    }
    Item stored = item;
    if (!tracking || stored.ID.empty()) {
      stored.ID.clear();
      uint64_t ms = 0;
      // Only the form this store writes: upper case, and a first digit that fits the 128 bits.
      const bool canonical = !proposed_id.empty() && proposed_id[0] <= '7' &&
                             std::none_of(proposed_id.begin(), proposed_id.end(), [](char c) { return c >= 'a'; });
      if (canonical && UlidTime(proposed_id, &ms)) {
        const TimePoint at{std::chrono::duration_cast<Duration>(std::chrono::milliseconds(ms))};
        ASSIGN_OR_RETURN(std::optional<std::string> taken, b.items.Get(proposed_id));
        if (!taken && at > now - kProposalSkew && at < now + kProposalSkew) stored.ID = std::string(proposed_id);
      }
      if (stored.ID.empty()) stored.ID = newID(now);
      RETURN_IF_ERROR(si::PutNewItem(b, stored));
    } else {
      // A caller's ID may already be stored (a copy that came back); its index rows move.
      ASSIGN_OR_RETURN(std::optional<std::string> raw, b.items.Get(stored.ID));
      if (!raw) {
        RETURN_IF_ERROR(si::PutNewItem(b, stored));
      } else {
        Result<Item> old = DecodeItem(*raw);
        RETURN_IF_ERROR(si::PutItem(b, stored, old ? &*old : nullptr));
      }
    }
    if (!stored.IdempotencyKey.empty()) RETURN_IF_ERROR(b.idem.Put(stored.IdempotencyKey, stored.ID));
    if (!note.empty()) {
      ASSIGN_OR_RETURN(std::optional<kv::Bucket> notes, tx.GetBucket(si::kNotes));
      if (!notes) return Fail(WrapAs(Error("bucket " + std::string(si::kNotes)), kv::kErrBucketNotFound));
      RETURN_IF_ERROR(notes->Put(stored.ID, note));
    }
    result = std::move(stored);
    return Ok();
  };
  if (Status st = unsynced ? db_->BatchUnsynced(store) : db_->Batch(store); !st) {
    std::lock_guard lock(clearsMu_);
    noteClears_.insert(noteClears_.end(), clears.begin(), clears.end());
    return Fail(st.error());
  }
  return result;
}

Result<std::optional<Item>> Outbox::Get(std::string_view id) {
  std::optional<Item> out;
  RETURN_IF_ERROR(db_->View([&](kv::Tx& tx) -> Status {
    // Reads the items bucket without opening the index; a missing bucket gives none, as a missing
    // item does.
    ASSIGN_OR_RETURN(std::optional<kv::Bucket> items, tx.GetBucket(si::kItems));
    if (!items) return Ok();
    ASSIGN_OR_RETURN(std::optional<std::string> raw, items->Get(id));
    if (!raw) return Ok();
    ASSIGN_OR_RETURN(out, DecodeItem(*raw));
    return Ok();
  }));
  return out;
}

Result<std::vector<Item>> Outbox::List(int64_t limit) {
  std::vector<Item> out;
  RETURN_IF_ERROR(db_->View([&](kv::Tx& tx) -> Status {
    ASSIGN_OR_RETURN(si::Buckets b, si::OpenBuckets(tx));
    // The callback can return only whether to go on, so a read error is parked here, stops the
    // walk and is returned after it.
    Status inner = Ok();
    RETURN_IF_ERROR(si::ForEachNewest(b, [&](std::string_view id, std::string_view, TimePoint) {
      Result<std::optional<std::string>> raw = b.items.Get(id);
      if (!raw) {
        inner = Fail(raw.error());
        return false;
      }
      if (*raw) {
        // Unreadable items are skipped and do not count towards the limit: with a limit of 2 and
        // an unreadable newest item, the next two are returned.
        if (Result<Item> item = DecodeItem(**raw)) out.push_back(std::move(*item));
      }
      // With a limit of 2 the walk stops right after the second item is added; 0 or less lets it
      // run to the end.
      return limit <= 0 || static_cast<int64_t>(out.size()) < limit;
    }));
    return inner;
  }));
  return out;
}

// Reads counters kept in the index bucket, so the cost does not grow with the history. The return
// type is qualified because, inside the class, Stats names this method.
Result<outbox::Stats> Outbox::Stats() {
  outbox::Stats st;
  RETURN_IF_ERROR(db_->View([&](kv::Tx& tx) -> Status {
    ASSIGN_OR_RETURN(std::optional<kv::Bucket> counts, tx.GetBucket(si::kIndex));
    if (!counts) return Ok();
    ASSIGN_OR_RETURN(st.Pending, si::Count(*counts, kStatusPending));
    ASSIGN_OR_RETURN(st.Sending, si::Count(*counts, kStatusSending));
    ASSIGN_OR_RETURN(st.Sent, si::Count(*counts, kStatusSent));
    ASSIGN_OR_RETURN(st.Dead, si::Count(*counts, kStatusDead));
    ASSIGN_OR_RETURN(st.Delivered, si::Count(*counts, si::kTallyDelivered));
    ASSIGN_OR_RETURN(st.Read, si::Count(*counts, si::kTallyRead));
    ASSIGN_OR_RETURN(st.Canceled, si::Count(*counts, si::kTallyCanceled));
    return Ok();
  }));
  return st;
}

Result<std::optional<Item>> Outbox::mutateItem(std::string_view id, const std::function<void(Item&)>& change) {
  TimePoint now = now_();
  std::optional<Item> out;
  RETURN_IF_ERROR(db_->Update([&](kv::Tx& tx) -> Status {
    ASSIGN_OR_RETURN(si::Buckets b, si::OpenBuckets(tx));
    ASSIGN_OR_RETURN(std::optional<std::string> raw, b.items.Get(id));
    if (!raw) return Ok();
    ASSIGN_OR_RETURN(Item item, DecodeItem(*raw));
    Item old = item;
    // Runs inside the write transaction, so change decides on the very state that the write below
    // replaces; no other writer can step in between.
    change(item);
    // Set after change, so a callback cannot leave its own value here.
    item.UpdatedAt = now;
    RETURN_IF_ERROR(si::PutItem(b, item, &old));
    // Reached only after the write succeeded. If the commit then fails, the error is returned
    // instead of the item.
    out = std::move(item);
    return Ok();
  }));
  return out;
}

Result<std::optional<Item>> Outbox::Requeue(std::string_view id) {
  // Carries the refusal out of the callback, which has no return value. Checking the status there
  // rather than beforehand closes the gap in which the worker could claim the item.
  bool was_sending = false;
  TimePoint now = now_();
  ASSIGN_OR_RETURN(std::optional<Item> item, mutateItem(id, [&](Item& it) {
                     if (it.Status == kStatusSending) {
                       was_sending = true;
                       return;
                     }
                     // Reached from every status but sending, so a sent, dead or deleted item is
                     // queued again as well.
                     it.Status = kStatusPending;
                     it.NextAttemptAt = now;
                     it.LastError.clear();
                   }));
  if (was_sending) return std::optional<Item>();
  return item;
}

Status Outbox::CancelItem(std::string_view id) {
  ASSIGN_OR_RETURN(std::optional<Item> item, mutateItem(id, [](Item& it) {
                     it.Status = kStatusDead;
                     it.LastError = kCanceledByUser;
                   }));
  // Comes after the commit: when the stopped send reports back, the store already shows the item
  // as ended, and the result handling leaves it so. A missing item is not an error and stops
  // nothing.
  if (item) AbandonInFlight(id);
  return Ok();
}

Status Outbox::MarkDeleted(std::string_view id) {
  ASSIGN_OR_RETURN(std::optional<Item> item, mutateItem(id, [](Item& it) {
                     it.Status = kStatusDeleted;
                     it.LastError = kDeletedForEveryone;
                   }));
  // Same order as in CancelItem: the status is committed before the send is stopped.
  if (item) AbandonInFlight(id);
  return Ok();
}

Status Outbox::UpdateItemStatus(std::string_view id, std::string_view status, std::string_view error_text) {
  ASSIGN_OR_RETURN(std::optional<Item> item, mutateItem(id, [&](Item& it) {
                     // The status is stored as given, without a check against the known values.
                     // The error text replaces the old one, so an empty text clears it.
                     it.Status = status;
                     it.LastError = error_text;
                   }));
  (void)item;
  return Ok();
}

namespace {

// IDs of pending and sending items, in key order.
Result<std::vector<std::string>> unfinishedIDs(si::Buckets& b) {
  std::vector<std::string> ids;
  RETURN_IF_ERROR(si::ForEachLive(b, [&](std::string_view id, const si::LiveEntry& e) {
    if (e.Status.empty() || e.Status == kStatusPending || e.Status == kStatusSending) ids.emplace_back(id);
    return true;
  }));
  // Gives key order whatever order the index walk has. For generated IDs this is also order of
  // creation, since a ULID begins with its timestamp.
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

Result<int64_t> Outbox::CancelQueue(std::string_view voucher) {
  TimePoint now = now_();
  // The word "all" is matched exactly, whereas voucher names are compared without regard to case
  // further down.
  bool every = voucher.empty() || voucher == "all";
  int64_t changed = 0;
  // Items that were in sending; their sends are stopped after the commit, so a failed transaction
  // stops none.
  std::vector<std::string> ended;
  RETURN_IF_ERROR(db_->Update([&](kv::Tx& tx) -> Status {
    ASSIGN_OR_RETURN(si::Buckets b, si::OpenBuckets(tx));
    ASSIGN_OR_RETURN(std::vector<std::string> ids, unfinishedIDs(b));
    for (const std::string& id : ids) {
      Result<std::optional<std::string>> raw = b.items.Get(id);
      // A failed or empty read passes over this one item, so that the rest of the queue can still
      // be ended.
      if (!raw || !*raw) continue;
      Result<Item> item = DecodeItem(**raw);
      if (!item) {
        // Left as it is, but no longer indexed, so that it stops being counted.
        (void)si::DropLive(b, id);
        continue;
      }
      // Checked again on the decoded item, since unfinishedIDs also returns entries whose index
      // status is empty.
      if (item->Status != kStatusPending && item->Status != kStatusSending) continue;
      if (!every && !EqualFold(item->Voucher, voucher)) continue;
      Item old = *item;
      item->Status = kStatusDead;
      item->LastError = kCanceledByUser;
      item->UpdatedAt = now;
      // A single failed write leaves that item as it was; the others still go.
      if (si::PutItem(b, *item, &old)) {
        ++changed;
        // Tests the old copy, because the item itself is dead by now.
        if (old.Status == kStatusSending) ended.push_back(item->ID);
      }
    }
    return Ok();
  }));
  for (const std::string& id : ended) AbandonInFlight(id);
  return changed;
}

Result<std::vector<Item>> Outbox::ForwardedPending() {
  std::vector<Item> out;
  RETURN_IF_ERROR(db_->View([&](kv::Tx& tx) -> Status {
    ASSIGN_OR_RETURN(si::Buckets b, si::OpenBuckets(tx));
    Status inner = Ok();
    RETURN_IF_ERROR(si::ForEachLive(b, [&](std::string_view id, const si::LiveEntry& e) {
      // Skips an entry only when its status is known and it is not a tracking copy. With an empty
      // status the Forwarded flag is not relied on, and the item is read instead.
      if (!e.Status.empty() && !e.Forwarded) return true;
      Result<std::optional<std::string>> raw = b.items.Get(id);
      if (!raw) {
        inner = Fail(raw.error());
        return false;
      }
      if (!*raw) return true;
      Result<Item> item = DecodeItem(**raw);
      // Decides on the decoded item; sent and dead are the final states here, so a copy in
      // forwarded, pending or sending is returned.
      if (item && item->Forwarded && item->Status != kStatusSent && item->Status != kStatusDead)
        out.push_back(std::move(*item));
      return true;
    }));
    return inner;
  }));
  return out;
}

Result<std::vector<Item>> Outbox::Unfinished() {
  std::vector<Item> out;
  RETURN_IF_ERROR(db_->View([&](kv::Tx& tx) -> Status {
    ASSIGN_OR_RETURN(si::Buckets b, si::OpenBuckets(tx));
    // IDs and items come from one read transaction, so an item cannot change state between the two
    // reads.
    ASSIGN_OR_RETURN(std::vector<std::string> ids, unfinishedIDs(b));
    for (const std::string& id : ids) {
      ASSIGN_OR_RETURN(std::optional<std::string> raw, b.items.Get(id));
      if (!raw) continue;
      Result<Item> item = DecodeItem(*raw);
      // Unreadable items are left out without an error, while a failed store read above ends the
      // call. CancelQueue passes over both.
      if (item && (item->Status == kStatusPending || item->Status == kStatusSending)) out.push_back(std::move(*item));
    }
    return Ok();
  }));
  return out;
}

Result<std::optional<std::string>> Outbox::LoadMeta(std::string_view key) {
  std::optional<std::string> out;
  RETURN_IF_ERROR(db_->View([&](kv::Tx& tx) -> Status {
    // A missing bucket and a missing key both give none, so the governor sees one answer for
    // "nothing saved".
    ASSIGN_OR_RETURN(std::optional<kv::Bucket> meta, tx.GetBucket(si::kMeta));
    if (!meta) return Ok();
    ASSIGN_OR_RETURN(out, meta->Get(key));
    return Ok();
  }));
  return out;
}

Status Outbox::SaveMeta(std::string_view key, std::string_view value) {
  return db_->Update([&](kv::Tx& tx) -> Status {
    // Created on demand in the same transaction, so a save does not depend on the bucket being
    // there already.
    ASSIGN_OR_RETURN(kv::Bucket meta, tx.CreateBucketIfNotExists(si::kMeta));
    return meta.Put(key, value);
  });
}

}  // namespace parlevo::outbox
