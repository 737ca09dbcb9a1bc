// The durable send queue: items in a bucket store file, idempotent enqueue, the queries and state
// changes of the API and the cluster, and the single dispatch loop that sends them.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/ulid.hpp"
#include "kv/kv.hpp"
#include "outbox/governor.hpp"
#include "outbox/item.hpp"
#include "outbox/receipts.hpp"
#include "outbox/sender.hpp"
#include "outbox/variation.hpp"
#include "outbox/verdicts.hpp"

namespace parlevo::outbox {

// Counts of items by status (in memory only).
struct Stats {
  int64_t Pending = 0;
  int64_t Sending = 0;
  int64_t Sent = 0;
  int64_t Dead = 0;
  // Within Sent: reported delivered (read included), and read. Within Dead: canceled.
  int64_t Delivered = 0;
  int64_t Read = 0;
  int64_t Canceled = 0;
  bool operator==(const Stats&) const = default;
};

// The retry schedule: from the attempt number (1 for the first failure) to the delay before the
// next try.
using Schedule = std::function<Duration(int64_t attempt)>;
// 1 s, 5 s, 30 s, 2 min, 10 min, then 1 h, each stretched by a random extra of up to a fifth.
Duration DefaultSchedule(int64_t attempt);

// Text written as LastError when the user ends an item.
inline constexpr std::string_view kCanceledByUser = "Canceled by user from dashboard";
inline constexpr std::string_view kDeletedForEveryone = "Deleted for everyone";
// How far from the store's clock the time in a proposed ID may be, so that a spoke's clock that
// is off cannot move its items ahead of others in the queue.
inline constexpr Duration kProposalSkew = std::chrono::seconds(5);

class Outbox;

// Opens (creating if missing) the store at path. A null clock means the system clock, a null
// schedule DefaultSchedule. Errors: "outbox: Path required", "outbox: open: %w", or the store's
// error while preparing buckets, recovering interrupted sends or pruning idempotency keys.
Result<std::unique_ptr<Outbox>> Open(const std::string& path, Logger logger = Logger(), Clock clock = nullptr,
                                     Schedule schedule = nullptr);

// Outbox is the service's one queue. It owns the store and the pacing governor.
// Besides the items in "items" (ID -> JSON) it keeps an index bucket, written in the same
// transaction as every item, so that counting, listing the newest and claiming the oldest due
// item never decode the whole history.
// THREAD-SAFETY: every method is safe to call from any thread; each store operation is one
// transaction. Run/RunWithInterval/Step belong to the single worker.
class Outbox final : public VerdictCache, private GovernorStore {
 public:
  ~Outbox() override;
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Closes the store once; later calls do nothing and return no error.
  Status Close();
  // The store, for other buckets in the same file (reminder history).
  kv::DB* DB() const { return db_.get(); }

  // Queues a new pending item, or returns the item that first used its idempotency key, in its
  // current state. Concurrent callers share commits.
  Result<Item> Enqueue(Item item);
  // Stores a spoke's tracking copy (Forwarded), keeping a caller's ID; duplicates as Enqueue.
  Result<Item> EnqueueTracking(Item item);
  // As EnqueueTracking, but it returns once the copy is stored and visible, while its commit may
  // still be on its way to the disk; Sync makes it durable. For a caller with other work meanwhile.
  Result<Item> EnqueueTrackingUnsynced(Item item);
  // EnqueueTracking under the ID the hub named for the key: an older copy of another ID under the
  // same key keeps its record but no longer stands for the key.
  Result<Item> EnqueueTrackingNamed(Item item);
  // Enqueue for a spoke's send, under the ID the spoke proposed when that is a ULID of about now
  // (kProposalSkew) that no item has; otherwise under a new one, as Enqueue. Unsynced as above
  // when asked. A new item's `note`, when not empty, is written in the same commit and kept
  // until ClearNote or Withdraw: what the caller needs to check the item after a crash.
  Result<Item> EnqueueProposed(Item item, std::string_view proposed_id, bool unsynced, std::string_view note = {});
  // Drops an item's note; the commit may reach the disk later, with the next durable one.
  Status ClearNote(std::string_view id);
  // Drops it in the commit of the next enqueue, which costs no commit of its own. A note left
  // when the process ends is found by its next start, as any other.
  void ClearNoteLater(std::string_view id);
  // Every note kept, with its item's ID, in ID order.
  Result<std::vector<std::pair<std::string, std::string>>> Notes();
  // A new ID, for a spoke to propose to its hub.
  std::string NewID() { return newID(now_()); }
  // Removes an item that nobody was told of: a tracking copy the hub did not take (or took under
  // another ID), or an item still pending whose send was not answered. Its index rows and note go
  // with it, and its idempotency key when that names it. True when removed; an item already claimed for
  // sending, or any other, is left alone.
  Result<bool> Withdraw(std::string_view id);
  // Makes every commit that returned before the call durable.
  Status Sync();
  // None when no such item exists; the decoding error when its JSON cannot be read.
  Result<std::optional<Item>> Get(std::string_view id);
  // Items newest first (by CreatedAt); limit <= 0 returns all.
  Result<std::vector<Item>> List(int64_t limit);
  Result<outbox::Stats> Stats();
  // Back to pending, due now; none when the item is missing or being sent.
  Result<std::optional<Item>> Requeue(std::string_view id);
  Status CancelItem(std::string_view id);
  Status MarkDeleted(std::string_view id);
  // Ends pending and sending items of a voucher type ("" or "all": every type); returns how many.
  Result<int64_t> CancelQueue(std::string_view voucher);
  Status UpdateItemStatus(std::string_view id, std::string_view status, std::string_view error_text);
  // Tracking copies still waiting for a final status, in key order.
  Result<std::vector<Item>> ForwardedPending();
  // Items still to be sent (pending or sending, tracking copies included), in key order.
  Result<std::vector<Item>> Unfinished();

  // The dispatch loop: one Step per interval until ctx ends; returns ctx's error.
  Status RunWithInterval(const Context& ctx, Sender& sender, Duration interval);
  Status Run(const Context& ctx, Sender& sender);
  // One cycle: claims at most one item, sends it and records the result.
  void Step(const Context& ctx, Sender& sender);

  // Pacing governor.
  void SetCooldownScale(double scale) { governor_->SetCooldownScale(scale); }
  void Pause(TimePoint until, std::string reason) { governor_->Pause(until, std::move(reason)); }
  void Resume() { governor_->Resume(); }
  Governor::PauseState PauseStatus() const { return governor_->PauseStatus(); }
  Governor::Usage DailyUsage() const { return governor_->DailyUsage(); }
  QuietHoursSetting QuietHours() const { return governor_->QuietHours(); }
  Status SetQuietHours(QuietHoursSetting q) { return governor_->SetQuietHours(q); }
  TimePoint NextVoucherReadyAt(std::string_view voucher) const { return governor_->NextVoucherReadyAt(voucher); }
  TimePoint NextSalesReadyAt() const { return governor_->NextSalesReadyAt(); }
  TimePoint NextReceiptReadyAt() const { return governor_->NextReceiptReadyAt(); }
  TimePoint NextRecipientVoucherReadyAt(std::string_view recipient, std::string_view voucher) const {
    return governor_->NextRecipientVoucherReadyAt(recipient, voucher);
  }

  // Number verdicts (the sender's cache) and the recent negative ones.
  NumberVerdict LookupNumberVerdict(const std::string& recipient, bool* found) override {
    return outbox::LookupNumberVerdict(*db_, now_(), recipient, found);
  }
  void StoreNumberVerdict(const std::string& recipient, bool on_whatsapp) override {
    outbox::StoreNumberVerdict(*db_, logger_, now_(), recipient, on_whatsapp);
  }
  std::vector<InvalidNumber> InvalidNumbers() { return outbox::InvalidNumbers(*db_, now_()); }

  // Records receipts and late refusals on the items that own their message IDs, all in one
  // commit. A receipt for an ID not yet recorded is held back a little (a page's receipt can beat
  // the record of the item's send), then forgotten. Returns how many items changed.
  Result<int64_t> ApplyReceipts(const std::vector<Receipt>& receipts);

  // Message-variation health of the last bodies sent.
  VariationHealth Variation() { return outbox::Variation(*db_); }
  void ResetVariation() { outbox::ResetVariation(*db_, logger_); }

 private:
  friend Result<std::unique_ptr<Outbox>> Open(const std::string&, Logger, Clock, Schedule);
  Outbox(std::unique_ptr<kv::DB> db, Logger logger, Clock clock, Schedule schedule);

  // GovernorStore over the "meta" bucket.
  Result<std::optional<std::string>> LoadMeta(std::string_view key) override;
  Status SaveMeta(std::string_view key, std::string_view value) override;

  Status PrepareBuckets();
  Status RecoverSending(TimePoint now);
  Status PruneIdempotency(TimePoint now);
  std::string newID(TimePoint t);
  Result<Item> EnqueueAs(Item item, bool tracking, bool unsynced, std::string_view proposed_id = {},
                         bool claim_key = false, std::string_view note = {});
  // Reads the item in a write transaction, applies change, stamps UpdatedAt and writes it back.
  // None when the item does not exist.
  Result<std::optional<Item>> mutateItem(std::string_view id, const std::function<void(Item&)>& change);

  // Claims the next item; inflight, when given, becomes the claimed item's cancel source before
  // the claim commits.
  Result<std::optional<Item>> claimNext(CancelSource* inflight = nullptr);
  // Both leave an item that is no longer sending (the user ended it) ended.
  Status markSent(std::string_view id, const std::vector<std::string>& message_ids);
  // A not_connected failure does not count as an attempt.
  Status markFailed(std::string_view id, std::string_view error_text, bool permanent, bool not_connected = false);

  // The item being sent and the cancel source of its send, so that ending the item stops it.
  void BeginInFlight(std::string_view id, CancelSource* cancel);
  // Forgets the item in flight; true when the user ended it during the send.
  bool EndInFlight();
  void AbandonInFlight(std::string_view id);

  // Logs claim errors without repeating one error at every tick.
  // THREAD-SAFETY: used by the single worker only.
  class ClaimLog {
   public:
    explicit ClaimLog(Logger log) : log_(std::move(log)) {}
    void Note(const Status& result);

   private:
    Logger log_;
    int64_t failures_ = 0;  // claims failed in a row
    std::string last_;      // the last error's text
  };

  // Keeps the files a failed send delivered before it failed, and their message IDs, so that the
  // retry sends only the rest.
  Status notePartialSend(const Item& item);

  // Records which item owns each of its message IDs, then applies receipts held back for them.
  Status noteMessageOwners(const Item& item);
  Result<int64_t> applyReceipts(const std::vector<Receipt>& receipts, bool hold_unknown);

  std::unique_ptr<kv::DB> db_;
  Logger logger_;
  Clock now_;
  Schedule schedule_;
  std::unique_ptr<Governor> governor_;

  std::mutex clearsMu_;
  std::vector<std::string> noteClears_;  // for ClearNoteLater; guarded by clearsMu_
  std::mutex entropyMu;
  UlidGenerator ulid_;  // guarded by entropyMu

  std::mutex mu;
  bool closed_ = false;  // guarded by mu

  std::mutex heldMu;
  std::deque<std::pair<TimePoint, Receipt>> held_;  // guarded by heldMu

  std::mutex inflightMu_;
  std::string inflight_id_;           // guarded by inflightMu_
  CancelSource* inflight_ = nullptr;  // guarded by inflightMu_; owned by the worker's Step
  bool inflight_abandoned_ = false;   // guarded by inflightMu_

  ClaimLog claimLog_{logger_};  // worker only
  // No claim before this time: the last send found WhatsApp unreachable. Worker only.
  TimePoint notConnectedUntil_ = kZeroTime;
};

}  // namespace parlevo::outbox
