#include "outbox/store_index.hpp"

#include <charconv>
#include <map>
#include <vector>

namespace parlevo::outbox::store_index {
namespace {

constexpr std::string_view kBuckets[] = {kItems,      kIdem,     kMeta,          kIdxItem,   kIdxStatus,
                                         kIdxCreated, kIdxClaim, kIdxForwarded, kIdxCounts, kIdxMeta};
constexpr std::string_view kIndexBuckets[] = {kIdxItem,  kIdxStatus,    kIdxCreated, kIdxClaim,
                                              kIdxForwarded, kIdxCounts, kIdxMeta};

// Times as 8 big-endian bytes of the nanosecond count with the sign bit flipped, so that byte
// order is time order (the unset time sorts first).
void AppendTime(std::string& out, TimePoint t) {
  uint64_t u = static_cast<uint64_t>(t.time_since_epoch().count()) ^ (uint64_t{1} << 63);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((u >> shift) & 0xff));
}
bool ReadTime(std::string_view& in, TimePoint* t) {
  if (in.size() < 8) return false;
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | static_cast<uint8_t>(in[static_cast<size_t>(i)]);
  *t = TimePoint(Duration(static_cast<int64_t>(u ^ (uint64_t{1} << 63))));
  in.remove_prefix(8);
  return true;
}
void AppendString(std::string& out, std::string_view s) {
  uint64_t n = s.size();
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7f) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
  out.append(s);
}
bool ReadString(std::string_view& in, std::string_view* s) {
  uint64_t n = 0;
  int shift = 0;
  for (;;) {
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

std::string EncodeEntry(const Entry& e) {
  std::string out;
  AppendString(out, e.Status);
  AppendTime(out, e.CreatedAt);
  out.push_back(e.Forwarded ? '\1' : '\0');
  AppendTime(out, e.NextAttemptAt);
  AppendString(out, e.Voucher);
  AppendString(out, e.Recipient);
  return out;
}
std::optional<Entry> DecodeEntry(std::string_view in) {
  Entry e;
  std::string_view s;
  if (!ReadString(in, &s)) return std::nullopt;
  e.Status = s;
  if (!ReadTime(in, &e.CreatedAt) || in.empty()) return std::nullopt;
  e.Forwarded = in.front() != '\0';
  in.remove_prefix(1);
  if (!ReadTime(in, &e.NextAttemptAt) || !ReadString(in, &s)) return std::nullopt;
  e.Voucher = s;
  if (!ReadString(in, &s)) return std::nullopt;
  e.Recipient = s;
  return e;
}

std::string EncodeClaim(const Entry& e) {
  std::string out;
  AppendTime(out, e.NextAttemptAt);
  AppendString(out, e.Voucher);
  AppendString(out, e.Recipient);
  return out;
}

bool Claimable(const Entry& e) { return e.Status == kStatusPending && !e.Forwarded; }
bool AwaitsHub(const Entry& e) { return e.Forwarded && e.Status != kStatusSent && e.Status != kStatusDead; }

Status AddCount(kv::Bucket& counts, std::string_view status, int64_t delta) {
  ASSIGN_OR_RETURN(int64_t n, Count(counts, status));
  n += delta;
  if (n <= 0) return counts.Delete(status);
  return counts.Put(status, std::to_string(n));
}

// Writes the index entries of e for id; old is what the indexes held before (none for a new or
// unindexed item).
Status Reindex(Buckets& b, std::string_view id, const std::optional<Entry>& old, const std::optional<Entry>& e) {
  if (old == e) return Ok();
  if (!old || !e || old->Status != e->Status) {
    if (old) {
      RETURN_IF_ERROR(b.idx_status.Delete(StatusKey(old->Status, id)));
      RETURN_IF_ERROR(AddCount(b.counts, old->Status, -1));
    }
    if (e) {
      RETURN_IF_ERROR(b.idx_status.Put(StatusKey(e->Status, id), ""));
      RETURN_IF_ERROR(AddCount(b.counts, e->Status, +1));
    }
  }
  if (!old || !e || old->CreatedAt != e->CreatedAt) {
    if (old) RETURN_IF_ERROR(b.idx_created.Delete(CreatedKey(old->CreatedAt, id)));
    if (e) RETURN_IF_ERROR(b.idx_created.Put(CreatedKey(e->CreatedAt, id), ""));
  }
  if (e && Claimable(*e)) {
    RETURN_IF_ERROR(b.idx_claim.Put(id, EncodeClaim(*e)));
  } else if (old && Claimable(*old)) {
    RETURN_IF_ERROR(b.idx_claim.Delete(id));
  }
  bool was_fwd = old && AwaitsHub(*old);
  bool is_fwd = e && AwaitsHub(*e);
  if (is_fwd && !was_fwd) RETURN_IF_ERROR(b.idx_forwarded.Put(id, ""));
  if (!is_fwd && was_fwd) RETURN_IF_ERROR(b.idx_forwarded.Delete(id));
  if (e) return b.idx_item.Put(id, EncodeEntry(*e));
  return b.idx_item.Delete(id);
}

Result<std::optional<Entry>> IndexedEntry(Buckets& b, std::string_view id) {
  ASSIGN_OR_RETURN(std::optional<std::string> raw, b.idx_item.Get(id));
  if (!raw) return std::optional<Entry>();
  // An unreadable entry counts as absent; the other index buckets may then keep a stale entry,
  // which the scans notice when they read the item itself.
  return DecodeEntry(*raw);
}

}  // namespace

Entry EntryOf(const Item& item) {
  return Entry{.Status = item.Status,
               .CreatedAt = item.CreatedAt,
               .Forwarded = item.Forwarded,
               .NextAttemptAt = item.NextAttemptAt,
               .Voucher = item.Voucher,
               .Recipient = item.Recipient};
}

std::optional<ClaimEntry> DecodeClaim(std::string_view in) {
  ClaimEntry c;
  if (!ReadTime(in, &c.NextAttemptAt) || !ReadString(in, &c.Voucher) || !ReadString(in, &c.Recipient))
    return std::nullopt;
  return c;
}

std::string StatusPrefix(std::string_view status) {
  std::string k(status);
  k.push_back('\0');
  return k;
}
std::string StatusKey(std::string_view status, std::string_view id) { return StatusPrefix(status).append(id); }

std::string CreatedKey(TimePoint created, std::string_view id) {
  std::string k;
  k.reserve(8 + id.size());
  AppendTime(k, created);
  k.append(id);
  return k;
}
std::string_view IDOfCreatedKey(std::string_view key) { return key.size() > 8 ? key.substr(8) : std::string_view(); }

Result<Buckets> OpenBuckets(kv::Tx& tx) {
  auto get = [&](std::string_view name) -> Result<kv::Bucket> {
    ASSIGN_OR_RETURN(std::optional<kv::Bucket> b, tx.GetBucket(name));
    if (!b) return Fail(WrapAs(Error("bucket " + std::string(name)), kv::kErrBucketNotFound));
    return *b;
  };
  ASSIGN_OR_RETURN(kv::Bucket items, get(kItems));
  ASSIGN_OR_RETURN(kv::Bucket idem, get(kIdem));
  ASSIGN_OR_RETURN(kv::Bucket idx_item, get(kIdxItem));
  ASSIGN_OR_RETURN(kv::Bucket idx_status, get(kIdxStatus));
  ASSIGN_OR_RETURN(kv::Bucket idx_created, get(kIdxCreated));
  ASSIGN_OR_RETURN(kv::Bucket idx_claim, get(kIdxClaim));
  ASSIGN_OR_RETURN(kv::Bucket idx_forwarded, get(kIdxForwarded));
  ASSIGN_OR_RETURN(kv::Bucket counts, get(kIdxCounts));
  return Buckets{items, idem, idx_item, idx_status, idx_created, idx_claim, idx_forwarded, counts};
}

Status CreateBuckets(kv::Tx& tx) {
  for (std::string_view name : kBuckets) {
    ASSIGN_OR_RETURN(kv::Bucket b, tx.CreateBucketIfNotExists(name));
    (void)b;
  }
  return Ok();
}

Result<bool> NeedsRebuild(kv::Tx& tx) {
  ASSIGN_OR_RETURN(std::optional<kv::Bucket> meta, tx.GetBucket(kIdxMeta));
  if (!meta) return true;
  ASSIGN_OR_RETURN(std::optional<std::string> v, meta->Get("version"));
  if (!v || *v != kIndexVersion) return true;
  // An older release that ran on this file in between added items without indexing them; the
  // newest item then has no index entry (unless it cannot be read at all).
  ASSIGN_OR_RETURN(std::optional<kv::Bucket> items, tx.GetBucket(kItems));
  ASSIGN_OR_RETURN(std::optional<kv::Bucket> idx_item, tx.GetBucket(kIdxItem));
  if (!items || !idx_item) return true;
  std::string last_key, last_value;
  RETURN_IF_ERROR(items->ForEach(
      [&](std::string_view k, std::string_view val) {
        last_key.assign(k);
        last_value.assign(val);
        return false;
      },
      {}, /*reverse=*/true));
  if (last_key.empty()) return false;
  ASSIGN_OR_RETURN(std::optional<std::string> entry, idx_item->Get(last_key));
  return !entry && DecodeItem(last_value).has_value();
}

Result<int64_t> Rebuild(kv::Tx& tx) {
  for (std::string_view name : kIndexBuckets) {
    ASSIGN_OR_RETURN(std::optional<kv::Bucket> b, tx.GetBucket(name));
    if (b) RETURN_IF_ERROR(tx.DeleteBucket(name));
  }
  RETURN_IF_ERROR(CreateBuckets(tx));
  ASSIGN_OR_RETURN(Buckets b, OpenBuckets(tx));
  std::map<std::string, int64_t> counts;
  int64_t indexed = 0;
  // Items are read in chunks so that no write happens while the table is being iterated.
  constexpr size_t kChunk = 2048;
  std::string from;
  for (;;) {
    std::vector<std::pair<std::string, Entry>> chunk;
    std::string last;
    size_t seen = 0;
    RETURN_IF_ERROR(b.items.ForEach(
        [&](std::string_view k, std::string_view v) {
          last.assign(k);
          if (auto item = DecodeItem(v)) chunk.emplace_back(std::string(k), EntryOf(*item));
          return ++seen < kChunk;
        },
        from));
    for (const auto& [id, e] : chunk) {
      RETURN_IF_ERROR(b.idx_item.Put(id, EncodeEntry(e)));
      RETURN_IF_ERROR(b.idx_status.Put(StatusKey(e.Status, id), ""));
      RETURN_IF_ERROR(b.idx_created.Put(CreatedKey(e.CreatedAt, id), ""));
      if (Claimable(e)) RETURN_IF_ERROR(b.idx_claim.Put(id, EncodeClaim(e)));
      if (AwaitsHub(e)) RETURN_IF_ERROR(b.idx_forwarded.Put(id, ""));
      ++counts[e.Status];
      ++indexed;
    }
    if (seen < kChunk) break;
    from = last;
    from.push_back('\0');
  }
  for (const auto& [status, n] : counts) RETURN_IF_ERROR(b.counts.Put(status, std::to_string(n)));
  ASSIGN_OR_RETURN(std::optional<kv::Bucket> meta, tx.GetBucket(kIdxMeta));
  RETURN_IF_ERROR(meta->Put("version", kIndexVersion));
  return indexed;
}

Status PutItem(Buckets& b, const Item& item) {
  RETURN_IF_ERROR(b.items.Put(item.ID, EncodeItem(item)));
  ASSIGN_OR_RETURN(std::optional<Entry> old, IndexedEntry(b, item.ID));
  return Reindex(b, item.ID, old, EntryOf(item));
}

Status DropIndex(Buckets& b, std::string_view id) {
  ASSIGN_OR_RETURN(std::optional<Entry> old, IndexedEntry(b, id));
  if (!old) return Ok();
  return Reindex(b, id, old, std::nullopt);
}

Result<int64_t> Count(const kv::Bucket& counts, std::string_view status) {
  ASSIGN_OR_RETURN(std::optional<std::string> raw, counts.Get(status));
  if (!raw) return int64_t{0};
  int64_t n = 0;
  auto [p, ec] = std::from_chars(raw->data(), raw->data() + raw->size(), n);
  if (ec != std::errc() || p != raw->data() + raw->size()) return int64_t{0};
  return n;
}

}  // namespace parlevo::outbox::store_index
