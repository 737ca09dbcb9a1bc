/*
 * Keeps one index bucket in step with the stored items, so that counts, live items and the
 * newest-first list can be read without decoding the items. Tagged rows hold a count per status or
 * tally, one entry per live item, and one entry per item ordered by creation time. PutNewItem and
 * PutItem write the item and then pass its former indexed state to Reindex, which changes the rows
 * that differ. Rebuild makes the index afresh from the items when NeedsRebuild finds no matching
 * format. CreateBuckets must have run before OpenBuckets can succeed.
 */
#include "outbox/store_index.hpp"

#include <charconv>
#include <map>
#include <vector>

namespace parlevo::outbox::store_index {
namespace {

// Buckets of the first index layout, dropped by a rebuild.
constexpr std::string_view kOldIndexBuckets[] = {"idx_item",  "idx_status", "idx_created",
                                                 "idx_claim", "idx_forwarded", "idx_counts"};

// First byte of an index key, giving each kind of row its own key range in the shared bucket.
constexpr char kLiveTag = 'l';
constexpr char kCountTag = 'm';
constexpr char kOrderTag = 'o';

// A tick count of -1 becomes 0x7fffffffffffffff and 0 becomes 0x8000000000000000, so -1 still
// sorts below 0.
uint64_t TimeBits(TimePoint t) {
  // Sign bit flipped, so that unsigned order is time order (the unset time sorts first).
  return static_cast<uint64_t>(t.time_since_epoch().count()) ^ (uint64_t{1} << 63);
}
TimePoint FromTimeBits(uint64_t u) { return TimePoint(Duration(static_cast<int64_t>(u ^ (uint64_t{1} << 63)))); }

// Highest byte first, so that comparing keys byte by byte gives the same order as comparing the
// numbers. OrderKey depends on this.
void AppendU64(std::string& out, uint64_t u) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((u >> shift) & 0xff));
}
// Consumes eight bytes on success; a shorter input is left untouched.
bool ReadU64(std::string_view& in, uint64_t* u) {
  if (in.size() < 8) return false;
  *u = 0;
  for (int i = 0; i < 8; ++i) *u = (*u << 8) | static_cast<uint8_t>(in[static_cast<size_t>(i)]);
  in.remove_prefix(8);
  return true;
}
bool ReadTime(std::string_view& in, TimePoint* t) {
  uint64_t u = 0;
  if (!ReadU64(in, &u)) return false;
  *t = FromTimeBits(u);
  return true;
}
// Length prefix in groups of seven bits, lowest first, with the high bit set on each byte that has
// a successor: length 300 is written as 0xAC 0x02. The string's bytes follow unchanged, so they
// may hold any value.
void AppendString(std::string& out, std::string_view s) {
  uint64_t n = s.size();
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
  out.append(s);
}
// The result is a view into the input, not a copy, and lives no longer than the row it was read
// from.
bool ReadString(std::string_view& in, std::string_view* s) {
  uint64_t n = 0;
  int shift = 0;
  for (;;) {
    // Nine length bytes, shifts 0 to 56, carry 63 bits, so the shift cannot run past the 64-bit
    // value.
    if (in.empty() || shift > 56) return false;
    uint8_t c = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    n |= static_cast<uint64_t>(c & 0x7f) << shift;
    if (!(c & 0x80)) break;
    shift += 7;
  }
  if (n > in.size()) return false;
  *s = in.substr(0, n);
  in.remove_prefix(n);
  return true;
}

std::string CountKey(std::string_view status) {
  std::string k(1, kCountTag);
  return k.append(status);
}
std::string LiveKey(std::string_view id) {
  std::string k(1, kLiveTag);
  return k.append(id);
}
// Newest first: the time's bits are inverted, and the ID's, so that of two items made in the same
// instant the later one comes first.
std::string Inverted(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(~static_cast<unsigned char>(c));
  return out;
}
// One tag byte, eight inverted time bytes, then the inverted ID. The creation time is part of the
// key, so finding or deleting a row needs the exact time it was written with.
std::string OrderKey(TimePoint created, std::string_view id) {
  std::string k(1, kOrderTag);
  k.reserve(9 + id.size());
  AppendU64(k, ~TimeBits(created));
  return k.append(Inverted(id));
}

// DecodeLive must read these fields in the same order. A changed layout needs a new kFormat, or
// NeedsRebuild will accept rows in the old one.
std::string EncodeLive(const Item& item) {
  std::string out;
  AppendString(out, item.Status);
  out.push_back(item.Forwarded ? '\1' : '\0');
  AppendU64(out, TimeBits(item.CreatedAt));
  AppendU64(out, TimeBits(item.NextAttemptAt));
  AppendString(out, item.Voucher);
  AppendString(out, item.Recipient);
  return out;
}
// The strings in the entry point into the given bytes, which must outlive it.
std::optional<LiveEntry> DecodeLive(std::string_view in) {
  LiveEntry e;
  if (!ReadString(in, &e.Status) || in.empty()) return std::nullopt;
  e.Forwarded = in.front() != '\0';
  in.remove_prefix(1);
  if (!ReadTime(in, &e.CreatedAt) || !ReadTime(in, &e.NextAttemptAt) || !ReadString(in, &e.Voucher) ||
      !ReadString(in, &e.Recipient))
    return std::nullopt;
  return e;
}

// A count that falls to zero loses its row, which Count reads back as zero, so statuses no longer
// in use leave nothing behind.
Status AddCount(kv::Bucket& index, std::string_view status, int64_t delta) {
  ASSIGN_OR_RETURN(int64_t n, Count(index, status));
  n += delta;
  if (n <= 0) return index.Delete(CountKey(status));
  return index.Put(CountKey(status), std::to_string(n));
}

// The tallies an item is in; a canceled item is dead with the cancel's text, as the page tells it.
std::vector<std::string_view> Tallies(const Item& item) {
  std::vector<std::string_view> out;
  if (item.Status == kStatusSent) {
    // Read implies delivered: a "played" item is in both tallies, a "delivered" one in the first
    // alone.
    const bool read = item.Delivery == "read" || item.Delivery == "played";
    if (read || item.Delivery == "delivered") out.push_back(kTallyDelivered);
    if (read) out.push_back(kTallyRead);
  } else if (item.Status == kStatusDead && item.LastError.find("Canceled") != std::string::npos) {
    out.push_back(kTallyCanceled);
  }
  return out;
}

// What the index holds for an item: its status, tallies, creation time and live row (empty when
// not live).
struct Indexed {
  std::string status;
  TimePoint created = kZeroTime;
  std::string live;
  std::vector<std::string_view> tallies;
};

// Without a former state, everything is added as new. Otherwise old contributions are taken back
// before new ones are added: going from delivered to read lowers delivered by one, then raises
// delivered and read by one each, for a net change in read alone.
Status Reindex(Buckets& b, const Item& item, const std::optional<Indexed>& was) {
  std::string live = IsLive(item) ? EncodeLive(item) : std::string();
  if (!was || was->status != item.Status) {
    if (was) RETURN_IF_ERROR(AddCount(b.index, was->status, -1));
    RETURN_IF_ERROR(AddCount(b.index, item.Status, +1));
  }
  const std::vector<std::string_view> tallies = Tallies(item);
  if (!was || was->tallies != tallies) {
    if (was)
      for (std::string_view t : was->tallies) RETURN_IF_ERROR(AddCount(b.index, t, -1));
    for (std::string_view t : tallies) RETURN_IF_ERROR(AddCount(b.index, t, +1));
  }
  if (!was || was->created != item.CreatedAt) {
    // The old time is in the old key, so a Put under the new time would not replace that row and
    // the item would be listed twice.
    if (was) RETURN_IF_ERROR(b.index.Delete(OrderKey(was->created, item.ID)));
    RETURN_IF_ERROR(b.index.Put(OrderKey(item.CreatedAt, item.ID), item.Status));
  } else if (was->status != item.Status) {
    // The row's value is the status, so it is rewritten even though its key stays the same.
    RETURN_IF_ERROR(b.index.Put(OrderKey(item.CreatedAt, item.ID), item.Status));
  }
  std::string_view was_live = was ? std::string_view(was->live) : std::string_view();
  // Also covers an item that was not live and still is not, where both are empty.
  if (live == was_live) return Ok();
  if (live.empty()) return b.index.Delete(LiveKey(item.ID));
  return b.index.Put(LiveKey(item.ID), live);
}

}  // namespace

// Sent and dead items are not live in either branch. PutItem relies on this when it takes the
// former state from a live row.
bool IsLive(const Item& item) {
  if (item.Forwarded) return item.Status != kStatusSent && item.Status != kStatusDead;
  return item.Status == kStatusPending || item.Status == kStatusSending;
}

Result<Buckets> OpenBuckets(kv::Tx& tx) {
  auto get = [&](std::string_view name) -> Result<kv::Bucket> {
    ASSIGN_OR_RETURN(std::optional<kv::Bucket> b, tx.GetBucket(name));
    if (!b) return Fail(WrapAs(Error("bucket " + std::string(name)), kv::kErrBucketNotFound));
    return *b;
  };
  ASSIGN_OR_RETURN(kv::Bucket items, get(kItems));
  ASSIGN_OR_RETURN(kv::Bucket idem, get(kIdem));
  ASSIGN_OR_RETURN(kv::Bucket index, get(kIndex));
  return Buckets{items, idem, index};
}

// Buckets already present keep their contents, which lets Rebuild call this without losing items.
Status CreateBuckets(kv::Tx& tx) {
  for (std::string_view name : {kItems, kIdem, kMeta, kIndex, kIndexMeta, kNotes}) {
    ASSIGN_OR_RETURN(kv::Bucket b, tx.CreateBucketIfNotExists(name));
    (void)b;
  }
  return Ok();
}

Result<bool> NeedsRebuild(kv::Tx& tx) {
  ASSIGN_OR_RETURN(std::optional<kv::Bucket> meta, tx.GetBucket(kIndexMeta));
  if (!meta) return true;
  ASSIGN_OR_RETURN(std::optional<std::string> v, meta->Get(kFormatKey));
  return !v || *v != kFormat;
}

// Returns the number of items indexed. Items that cannot be decoded stay stored but get no index
// rows.
Result<int64_t> Rebuild(kv::Tx& tx) {
  for (std::string_view name : kOldIndexBuckets) {
    ASSIGN_OR_RETURN(std::optional<kv::Bucket> b, tx.GetBucket(name));
    if (b) RETURN_IF_ERROR(tx.DeleteBucket(name));
  }
  // Dropped whole, because writing over the old index would leave rows for items that have since
  // gone or changed their creation time.
  for (std::string_view name : {kIndex, kIndexMeta}) {
    ASSIGN_OR_RETURN(std::optional<kv::Bucket> b, tx.GetBucket(name));
    if (b) RETURN_IF_ERROR(tx.DeleteBucket(name));
  }
  RETURN_IF_ERROR(CreateBuckets(tx));
  ASSIGN_OR_RETURN(Buckets b, OpenBuckets(tx));
  // Counts are summed in memory and written once after the scan, instead of being read and
  // rewritten for each item.
  std::map<std::string, int64_t> counts;
  int64_t indexed = 0;
  // Items are read in chunks so that no write happens while the table is being iterated.
  constexpr size_t kChunk = 2048;
  std::string from;
  for (;;) {
    std::vector<Item> chunk;
    std::string last;
    // Counts unreadable items too; otherwise a full chunk containing one would look like the end
    // of the table.
    size_t seen = 0;
    RETURN_IF_ERROR(b.items.ForEach(
        [&](std::string_view k, std::string_view v) {
          last.assign(k);
          if (auto item = DecodeItem(v)) {
            item->ID = std::string(k);  // the key is what the index must point to
            chunk.push_back(std::move(*item));
          }
          return ++seen < kChunk;
        },
        from));
    for (const Item& item : chunk) {
      RETURN_IF_ERROR(b.index.Put(OrderKey(item.CreatedAt, item.ID), item.Status));
      if (IsLive(item)) RETURN_IF_ERROR(b.index.Put(LiveKey(item.ID), EncodeLive(item)));
      ++counts[item.Status];
      for (std::string_view t : Tallies(item)) ++counts[std::string(t)];
      ++indexed;
    }
    // A short chunk means the table ran out. With exactly 2048 items the first pass is full, and a
    // second one sees none and ends the loop.
    if (seen < kChunk) break;
    from = last;
    // Adding a zero byte gives the smallest key greater than the last one, so the next chunk
    // starts just past it and no item is counted twice.
    from.push_back('\0');
  }
  for (const auto& [status, n] : counts) RETURN_IF_ERROR(b.index.Put(CountKey(status), std::to_string(n)));
  ASSIGN_OR_RETURN(std::optional<kv::Bucket> meta, tx.GetBucket(kIndexMeta));
  RETURN_IF_ERROR(meta->Put(kFormatKey, kFormat));
  return indexed;
}

// The ID must not be indexed yet, since its status and tallies are counted as additions.
Status PutNewItem(Buckets& b, const Item& item) {
  RETURN_IF_ERROR(b.items.Put(item.ID, EncodeItem(item)));
  return Reindex(b, item, std::nullopt);
}

// Pass the stored item as old when it is at hand. Without it the former state comes from the live
// row, so an existing item that is not live must come with old, or it is counted a second time.
Status PutItem(Buckets& b, const Item& item, const Item* old) {
  std::optional<Indexed> was;
  if (old) {
    was = Indexed{.status = old->Status,
                  .created = old->CreatedAt,
                  .live = IsLive(*old) ? EncodeLive(*old) : std::string(),
                  .tallies = Tallies(*old)};
  } else {
    // A live item is in no tally, so the state built from its row can leave the tallies empty.
    ASSIGN_OR_RETURN(std::optional<std::string> raw, b.index.Get(LiveKey(item.ID)));
    if (raw) {
      // An unreadable row counts as absent; the rows it would have named stay until a scan
      // meets them.
      if (std::optional<LiveEntry> e = DecodeLive(*raw))
        was = Indexed{.status = std::string(e->Status), .created = e->CreatedAt, .live = *raw};
    }
  }
  RETURN_IF_ERROR(b.items.Put(item.ID, EncodeItem(item)));
  return Reindex(b, item, was);
}

// Touches the index alone; the item itself stays. Status and creation time must be those the index
// holds, as they select the count and the order row.
Status DropIndex(Buckets& b, std::string_view id, std::string_view status, TimePoint created) {
  ASSIGN_OR_RETURN(std::optional<std::string> order, b.index.Get(OrderKey(created, id)));
  // The order row shows that the item is still counted, so a repeated call does not lower the
  // count twice.
  if (order) {
    RETURN_IF_ERROR(b.index.Delete(OrderKey(created, id)));
    RETURN_IF_ERROR(AddCount(b.index, status, -1));
  }
  return b.index.Delete(LiveKey(id));
}

// Takes the status and creation time from the live row, so the caller needs just the ID. Without a
// live row nothing changes.
Status DropLive(Buckets& b, std::string_view id) {
  ASSIGN_OR_RETURN(std::optional<std::string> raw, b.index.Get(LiveKey(id)));
  if (!raw) return Ok();
  if (std::optional<LiveEntry> e = DecodeLive(*raw)) return DropIndex(b, id, std::string(e->Status), e->CreatedAt);
  return b.index.Delete(LiveKey(id));
}

// Starts at the given ID, or at the first live row when it is empty, and goes on until the
// callback returns false. The ID and entry are views for use during the call; copy what must last.
Status ForEachLive(const Buckets& b, const std::function<bool(std::string_view, const LiveEntry&)>& fn,
                   std::string_view from) {
  std::string start(1, kLiveTag);
  start.append(from);
  std::string prefix(1, kLiveTag);
  return b.index.ForEach(
      [&](std::string_view k, std::string_view v) {
        // Rows of other kinds follow the live ones in the same bucket, so the first foreign tag
        // ends the scan.
        if (!k.starts_with(prefix)) return false;
        std::optional<LiveEntry> e = DecodeLive(v);
        // An unreadable row is shown with no status; the caller checks the item itself.
        return fn(k.substr(1), e ? *e : LiveEntry{});
      },
      start);
}

Status ForEachNewest(const Buckets& b,
                     const std::function<bool(std::string_view, std::string_view, TimePoint)>& fn) {
  return b.index.ForEachPrefix(std::string(1, kOrderTag), [&](std::string_view k, std::string_view v) {
    std::string_view rest = k.substr(1);
    uint64_t bits = 0;
    // A key too short to hold a time is skipped and the scan goes on.
    if (!ReadU64(rest, &bits)) return true;
    // Inverting again restores the ID and time. The ID is a temporary that ends with the call, so
    // the callback must copy it to keep it.
    return fn(Inverted(rest), v, FromTimeBits(~bits));
  });
}

Result<int64_t> Count(const kv::Bucket& index, std::string_view status) {
  ASSIGN_OR_RETURN(std::optional<std::string> raw, index.Get(CountKey(status)));
  if (!raw) return int64_t{0};
  int64_t n = 0;
  auto [p, ec] = std::from_chars(raw->data(), raw->data() + raw->size(), n);
  // The whole value must be a number: "12x" reads as zero, not 12.
  if (ec != std::errc() || p != raw->data() + raw->size()) return int64_t{0};
  return n;
}

}  // namespace parlevo::outbox::store_index
