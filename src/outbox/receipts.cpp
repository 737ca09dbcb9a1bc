/*
 * Takes receipts from a bounded queue to the items they concern. A worker thread drains the queue
 * in batches into applyReceipts, which raises the status kept for each message and then derives
 * the item's delivery state from all its messages. Ownership comes from noteMessageOwners, which
 * also replays receipts that arrived before their message was known and were held in memory. It
 * has to run once the item is stored as sent, since applyReceipts changes no item in another
 * status.
 */
#include "outbox/receipts.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "outbox/outbox.hpp"
#include "outbox/store_index.hpp"

namespace parlevo::outbox {

namespace si = store_index;

namespace {

// Unknown receipts kept for a late record of their message, and for how long.
constexpr size_t kHeldMax = 2'000;
constexpr Duration kHeldFor = std::chrono::minutes(10);

// 0 for none or a name this release does not know.
int Rank(std::string_view status) {
  if (status == kReceiptServerAck) return 1;
  if (status == kReceiptDelivered) return 2;
  if (status == kReceiptRead) return 3;
  if (status == kReceiptPlayed) return 4;
  return 0;
}

// The inverse of Rank. 0 gives an empty name, which Rank turns back into 0.
std::string_view NameOf(int rank) {
  switch (rank) {
    case 1: return kReceiptServerAck;
    case 2: return kReceiptDelivered;
    case 3: return kReceiptRead;
    case 4: return kReceiptPlayed;
    default: return {};
  }
}

struct Owner {
  std::string Item;
  int Rank = 0;
};

// A value without a tab is taken as a bare item ID at rank 0; "X", a tab and "read" give item X at
// rank 3.
Owner DecodeOwner(std::string_view v) {
  const size_t tab = v.find('\t');
  if (tab == std::string_view::npos) return {std::string(v), 0};
  return {std::string(v.substr(0, tab)), Rank(v.substr(tab + 1))};
}

std::string EncodeOwner(std::string_view item, int rank) {
  std::string out(item);
  out.push_back('\t');
  out.append(NameOf(rank));
  return out;
}

}  // namespace

// Code 463 has its own wording; another one, say 479, gives "WhatsApp refused this message (479)".
std::string LateRefusalText(int code) {
  if (code == 463) return "WhatsApp refused this message: the account may not start new chats right now (463)";
  return "WhatsApp refused this message (" + std::to_string(code) + ")";
}

Result<int64_t> Outbox::ApplyReceipts(const std::vector<Receipt>& receipts) { return applyReceipts(receipts, true); }

// Works in two passes inside one transaction: the first raises message ranks and collects the
// items concerned, the second updates each of those items once. The result counts changed items,
// not receipts.
Result<int64_t> Outbox::applyReceipts(const std::vector<Receipt>& receipts, bool hold_unknown) {
  const TimePoint now = now_();
  int64_t changed = 0;
  std::vector<Receipt> unknown;
  std::vector<Item> refused;
  // Batch may run the callback again when a shared commit fails: it starts from scratch.
  RETURN_IF_ERROR(db_->Batch([&](kv::Tx& tx) -> Status {
    changed = 0;
    unknown.clear();
    refused.clear();
    ASSIGN_OR_RETURN(std::optional<kv::Bucket> owners, tx.GetBucket(kMessageItems));
    if (!owners) {
      unknown = receipts;
      return Ok();
    }
    std::map<std::string, bool> touched;  // item ID -> refused
    for (const Receipt& r : receipts) {
      if (r.MessageID.empty()) continue;
      ASSIGN_OR_RETURN(std::optional<std::string> raw, owners->Get(r.MessageID));
      if (!raw) {
        unknown.push_back(r);
        continue;
      }
      Owner o = DecodeOwner(*raw);
      if (r.Status == kReceiptFailed) {
        // A refusal overrides an earlier entry, while the try_emplace below never clears one, so
        // the order of receipts within a batch doesn't matter.
        if (r.Permanent) touched[o.Item] = true;
        continue;
      }
      const int rank = Rank(r.Status);
      // A status name Rank does not know is 0 and therefore always ends here.
      if (rank <= o.Rank) continue;  // duplicates and late arrivals of a lower status
      RETURN_IF_ERROR(owners->Put(r.MessageID, EncodeOwner(o.Item, rank)));
      touched.try_emplace(o.Item, false);
    }
    if (touched.empty()) return Ok();
    ASSIGN_OR_RETURN(si::Buckets b, si::OpenBuckets(tx));
    for (const auto& [id, refusal] : touched) {
      ASSIGN_OR_RETURN(std::optional<std::string> raw, b.items.Get(id));
      if (!raw) continue;
      ASSIGN_OR_RETURN(Item item, DecodeItem(*raw));
      const Item old = item;
      // Only a delivered item has receipts to show; an ended or requeued one keeps its state.
      if (item.Status != kStatusSent) continue;
      if (refusal) {
        item.Status = kStatusDead;
        item.LastError = LateRefusalText(463);
        for (const Receipt& r : receipts) {
          if (r.Status == kReceiptFailed && r.Permanent &&
              std::find(item.MessageIDs.begin(), item.MessageIDs.end(), r.MessageID) != item.MessageIDs.end()) {
            item.LastError = LateRefusalText(r.Code);
            break;
          }
        }
        // Only collected here, since a rerun of the callback would otherwise log and count the
        // same refusal twice.
        refused.push_back(item);
      } else {
        // A voucher of several pages is as far along as its least advanced page.
        int lowest = item.MessageIDs.empty() ? 0 : 4;
        // Pages at read (3) and server_ack (1) give 1, and a page without a record gives 0. The
        // ranks put in the first pass have to be visible to these reads.
        for (const std::string& mid : item.MessageIDs) {
          ASSIGN_OR_RETURN(std::optional<std::string> m, owners->Get(mid));
          lowest = std::min(lowest, m ? DecodeOwner(*m).Rank : 0);
        }
        if (Rank(item.Delivery) >= lowest) continue;
        item.Delivery = std::string(NameOf(lowest));
        // A read that comes first fills both times with the same moment; a time already set is
        // kept.
        if (lowest >= Rank(kReceiptDelivered) && IsZero(item.DeliveredAt)) item.DeliveredAt = now;
        if (lowest >= Rank(kReceiptRead) && IsZero(item.ReadAt)) item.ReadAt = now;
      }
      item.UpdatedAt = now;
      RETURN_IF_ERROR(si::PutItem(b, item, &old));
      ++changed;
    }
    return Ok();
  }));
  for (const Item& item : refused) {
    logger_.Warn("outbox: WhatsApp refused a sent message",
                 {{"id", item.ID}, {"recipient", item.Recipient}, {"err", item.LastError}});
    // A refusal after the send counts against the account like one during it.
    governor_->NoteSendResult(Fail(Error(ErrPermanentFailure, item.LastError)));
  }
  if (hold_unknown && !unknown.empty()) {
    // New entries go to the back, so the front is the oldest: expired ones leave there, and so
    // does one for each arrival when full. Of 10,000 unknown receipts the last 2,000 remain.
    std::lock_guard l(heldMu);
    while (!held_.empty() && held_.front().first + kHeldFor < now) held_.pop_front();
    for (Receipt& r : unknown) {
      if (held_.size() >= kHeldMax) held_.pop_front();
      held_.emplace_back(now, std::move(r));
    }
  }
  return changed;
}

Status Outbox::noteMessageOwners(const Item& item) {
  if (item.MessageIDs.empty()) return Ok();
  Status st = db_->Batch([&](kv::Tx& tx) -> Status {
    ASSIGN_OR_RETURN(kv::Bucket owners, tx.CreateBucketIfNotExists(kMessageItems));
    for (const std::string& mid : item.MessageIDs) {
      ASSIGN_OR_RETURN(std::optional<std::string> raw, owners.Get(mid));
      // Skipping keeps the rank already reached, which a new Put would reset to 0.
      if (raw && DecodeOwner(*raw).Item == item.ID) continue;  // an earlier attempt's page
      RETURN_IF_ERROR(owners.Put(mid, EncodeOwner(item.ID, 0)));
    }
    return Ok();
  });
  if (!st) {
    logger_.Error("outbox: record message IDs", {{"id", item.ID}, {"err", st.error()}});
    return st;
  }
  std::vector<Receipt> early;
  {
    std::set<std::string_view> mine(item.MessageIDs.begin(), item.MessageIDs.end());
    // The lock covers only the move out of held_, not the store write that follows.
    std::lock_guard l(heldMu);
    for (auto it = held_.begin(); it != held_.end();) {
      if (mine.contains(it->second.MessageID)) {
        early.push_back(std::move(it->second));
        it = held_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (early.empty()) return Ok();
  // With false, a receipt that is still unknown is not held again.
  auto applied = applyReceipts(early, false);
  if (!applied) logger_.Error("outbox: apply receipts", {{"err", applied.error()}});
  return Ok();
}

// The thread starts in the initializer list, so worker_ must stay the last member: loop uses the
// others at once.
ReceiptQueue::ReceiptQueue(Outbox& box, Logger logger, size_t capacity)
    : box_(box), logger_(std::move(logger)), capacity_(capacity), worker_([this] { loop(); }) {}

ReceiptQueue::~ReceiptQueue() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

bool ReceiptQueue::Push(Receipt r) {
  {
    std::lock_guard l(mu_);
    if (queue_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    queue_.push_back(std::move(r));
    ++pushed_;
  }
  // Worker and Flush callers wait on the same condition, so waking just one could miss the worker.
  cv_.notify_all();
  return true;
}

void ReceiptQueue::Flush() {
  std::unique_lock l(mu_);
  // Counts accepted receipts only, so Flush never waits for dropped ones.
  const uint64_t target = pushed_;
  cv_.wait(l, [&] { return applied_ >= target || stop_; });
}

void ReceiptQueue::loop() {
  std::unique_lock l(mu_);
  for (;;) {
    cv_.wait(l, [&] { return stop_ || !queue_.empty(); });
    // Stopping alone is not enough to leave; what is queued is applied first.
    if (queue_.empty() && stop_) return;
    std::vector<Receipt> batch(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
    const uint64_t dropped = std::exchange(dropped_, 0);
    // The store is written without the lock, so Push does not wait for it.
    l.unlock();
    if (dropped > 0) logger_.Warn("outbox: receipts dropped, too many at once", {{"count", static_cast<int64_t>(dropped)}});
    auto applied = box_.ApplyReceipts(batch);
    if (!applied) logger_.Error("outbox: apply receipts", {{"err", applied.error()}});
    l.lock();
    // Advances even when applying failed, or Flush would wait forever.
    applied_ += batch.size();
    cv_.notify_all();
  }
}

}  // namespace parlevo::outbox
