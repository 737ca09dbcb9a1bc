// The outbox's index buckets: what lets counting, listing and claiming skip the item history.
#pragma once

#include <cstdint>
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

// Index buckets, all derived from "items" and rebuilt from it when missing:
//   idx_item      ID -> the indexed fields of the item as last written (Entry)
//   idx_status    status \0 ID -> ""           (recovery of sending, bulk cancel)
//   idx_created   be64(CreatedAt) ID -> ""     (newest-first listing)
//   idx_claim     ID -> next attempt, voucher, recipient   (pending, not a tracking copy)
//   idx_forwarded ID -> ""                     (tracking copies not yet sent or dead)
//   idx_counts    status -> decimal count
//   idx_meta      "version" -> layout version of the indexes
inline constexpr std::string_view kIdxItem = "idx_item";
inline constexpr std::string_view kIdxStatus = "idx_status";
inline constexpr std::string_view kIdxCreated = "idx_created";
inline constexpr std::string_view kIdxClaim = "idx_claim";
inline constexpr std::string_view kIdxForwarded = "idx_forwarded";
inline constexpr std::string_view kIdxCounts = "idx_counts";
inline constexpr std::string_view kIdxMeta = "idx_meta";
inline constexpr std::string_view kIndexVersion = "1";

// The fields of an item that the indexes depend on.
struct Entry {
  std::string Status;
  TimePoint CreatedAt = kZeroTime;
  bool Forwarded = false;
  TimePoint NextAttemptAt = kZeroTime;
  std::string Voucher;
  std::string Recipient;
  bool operator==(const Entry&) const = default;
};
Entry EntryOf(const Item& item);

// A claim candidate as idx_claim holds it; the views point into the stored value.
struct ClaimEntry {
  TimePoint NextAttemptAt = kZeroTime;
  std::string_view Voucher;
  std::string_view Recipient;
};
std::optional<ClaimEntry> DecodeClaim(std::string_view value);

// Keys of idx_status and idx_created.
std::string StatusKey(std::string_view status, std::string_view id);
std::string StatusPrefix(std::string_view status);
std::string CreatedKey(TimePoint created, std::string_view id);
// The item ID at the end of an idx_created key.
std::string_view IDOfCreatedKey(std::string_view key);

// The buckets of one transaction; all exist once PrepareBuckets has run.
struct Buckets {
  kv::Bucket items;
  kv::Bucket idem;
  kv::Bucket idx_item;
  kv::Bucket idx_status;
  kv::Bucket idx_created;
  kv::Bucket idx_claim;
  kv::Bucket idx_forwarded;
  kv::Bucket counts;
};
Result<Buckets> OpenBuckets(kv::Tx& tx);

// Creates every bucket (write transaction).
Status CreateBuckets(kv::Tx& tx);
// True when the indexes are missing or of another layout.
Result<bool> NeedsRebuild(kv::Tx& tx);
// Drops the indexes and builds them from every readable item. Returns how many were indexed.
Result<int64_t> Rebuild(kv::Tx& tx);

// Writes the item's JSON under its ID and moves its index entries to match.
Status PutItem(Buckets& b, const Item& item);
// Removes the index entries of an item whose JSON cannot be read, so scans stop meeting it.
Status DropIndex(Buckets& b, std::string_view id);

// Decoded count of one status.
Result<int64_t> Count(const kv::Bucket& counts, std::string_view status);

}  // namespace parlevo::outbox::store_index
