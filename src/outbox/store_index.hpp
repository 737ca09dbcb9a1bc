// The outbox's index: what lets counting, listing and claiming skip the item history.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"
#include "kv/kv.hpp"
#include "outbox/item.hpp"

namespace parlevo::outbox::store_index {

// Buckets of the file format.
inline constexpr std::string_view kItems = "items";
inline constexpr std::string_view kIdem = "idem";
inline constexpr std::string_view kMeta = "meta";
// Item ID -> a note its enqueuer keeps with it until it clears the note (EnqueueProposed).
inline constexpr std::string_view kNotes = "item_notes";

// One index bucket, derived from "items" and rebuilt from it whenever its format marker is not
// the current one:
//   "l" ID                       -> LiveEntry of an item still in play (below), in ID order
//   "m" status                   -> decimal count of items with that status
//   "m" tally                    -> decimal count of the items in a tally (kTally… below)
//   "o" ~be64(CreatedAt) ~ID     -> status, newest first (listing)
// The rows an enqueue writes (the newest live row, the pending count, the newest order row)
// sort next to each other, so that they mostly share one page.
inline constexpr std::string_view kIndex = "items_index";
// Holds the format marker. The previous layout's rebuild drops this bucket, so a file that such
// a release indexed again is indexed again here too.
inline constexpr std::string_view kIndexMeta = "idx_meta";
inline constexpr std::string_view kFormatKey = "format";
inline constexpr std::string_view kFormat = "3";

// Tallies counted beside the statuses, for the dashboard's figures: sent items that WhatsApp
// reported delivered (or read), those reported read, and items canceled before they went out.
// A status never holds a "/".
inline constexpr std::string_view kTallyDelivered = "sent/delivered";
inline constexpr std::string_view kTallyRead = "sent/read";
inline constexpr std::string_view kTallyCanceled = "dead/canceled";

// Live items: pending or sending, and tracking copies whose final status is not known yet.
bool IsLive(const Item& item);

// A live item as the index holds it; the views point into the stored value.
struct LiveEntry {
  std::string_view Status;
  bool Forwarded = false;
  TimePoint CreatedAt = kZeroTime;
  TimePoint NextAttemptAt = kZeroTime;
  std::string_view Voucher;
  std::string_view Recipient;
};

// The buckets of one transaction; all exist once PrepareBuckets has run.
struct Buckets {
  kv::Bucket items;
  kv::Bucket idem;
  kv::Bucket index;
};
Result<Buckets> OpenBuckets(kv::Tx& tx);

// Creates every bucket (write transaction).
Status CreateBuckets(kv::Tx& tx);
// True unless the format marker says the index is in the current layout.
Result<bool> NeedsRebuild(kv::Tx& tx);
// Drops the index (and any older layout's) and builds it from every readable item, writing the
// format marker in the same transaction. Returns how many items were indexed.
Result<int64_t> Rebuild(kv::Tx& tx);

// Writes a new item, whose ID is not in the store yet, with its index rows.
Status PutNewItem(Buckets& b, const Item& item);
// Writes an item over its earlier state `old` and moves its index rows to match. A null old
// (unknown or unreadable) falls back to what the index holds for the ID.
Status PutItem(Buckets& b, const Item& item, const Item* old);
// Removes the index rows of an item whose JSON is missing or cannot be read, so scans stop
// meeting it; status and created are what the index knew of it.
Status DropIndex(Buckets& b, std::string_view id, std::string_view status, TimePoint created);
// The same for a live item, with what its live row says.
Status DropLive(Buckets& b, std::string_view id);

// Visits live items in ID order (the order of creation), starting at the first ID >= from.
Status ForEachLive(const Buckets& b, const std::function<bool(std::string_view id, const LiveEntry& e)>& fn,
                   std::string_view from = {});
// Visits every item newest first (by CreatedAt) with its indexed status.
Status ForEachNewest(const Buckets& b,
                     const std::function<bool(std::string_view id, std::string_view status, TimePoint created)>& fn);

// Count of one status or tally.
Result<int64_t> Count(const kv::Bucket& index, std::string_view status);

}  // namespace parlevo::outbox::store_index
