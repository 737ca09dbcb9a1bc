/*
 * Keeps the answers to "is this number on WhatsApp" as small JSON texts in one store bucket, and
 * decides on reading whether an answer is still recent enough to use. StoreNumberVerdict writes an
 * entry stamped with the caller's time; LookupNumberVerdict and InvalidNumbers decode entries and
 * pass each through VerdictFresh. Stale entries are not deleted by reads; they are passed over
 * until a new verdict for the same recipient overwrites them.
 */
#include "outbox/verdicts.hpp"

#include "outbox/recipient.hpp"

namespace parlevo::outbox {

std::string EncodeNumberVerdict(const NumberVerdict& v) {
  json::Ordered j;
  j["on_whatsapp"] = v.OnWhatsApp;
  j["checked_at"] = FormatRFC3339(v.CheckedAt);
  return json::Encode(j);
}

Result<NumberVerdict> DecodeNumberVerdict(std::string_view text) {
  ASSIGN_OR_RETURN(json::Json j, json::Parse(text));
  // Text such as "[]" or "1" parses as valid JSON, so the type is checked before fields are read
  // by name.
  if (!j.is_object()) return Fail("number verdict: not an object");
  NumberVerdict v;
  RETURN_IF_ERROR(json::GetBool(j, "on_whatsapp", &v.OnWhatsApp));
  RETURN_IF_ERROR(json::GetTime(j, "checked_at", &v.CheckedAt));
  return v;
}

bool VerdictFresh(const NumberVerdict& v, TimePoint now) {
  // A check time in the future (a clock set back since) tells nothing about the verdict's age;
  // taken as now at every lookup, it would stay fresh for ever. WhatsApp is asked again.
  if (IsZero(v.CheckedAt) || v.CheckedAt > now) return false;
  Duration lifetime = v.OnWhatsApp ? kPositiveVerdictLifetime : kNegativeVerdictLifetime;
  // The comparison is strict, so a verdict expires at the exact end of its lifetime: a negative
  // one checked 168 hours ago is already stale.
  return now - v.CheckedAt < lifetime;
}

json::Ordered ToJSON(const InvalidNumber& n) {
  json::Ordered j;
  j["recipient"] = n.Recipient;
  j["display"] = n.Display;
  j["checked_at"] = FormatRFC3339(n.CheckedAt);
  return j;
}

// The transaction callback can return only a Status, so the result leaves it through the captured
// verdict and fresh. A missing bucket, a missing key, an unreadable entry and a stale one all end
// with fresh still false.
NumberVerdict LookupNumberVerdict(kv::DB& db, TimePoint now, const std::string& recipient, bool* found) {
  NumberVerdict verdict;
  bool fresh = false;
  Status st = db.View([&](kv::Tx& tx) -> Status {
    ASSIGN_OR_RETURN(auto bucket, tx.GetBucket(kNumberCheckBucket));
    if (!bucket) return Ok();
    ASSIGN_OR_RETURN(auto value, bucket->Get(recipient));
    if (!value) return Ok();
    auto v = DecodeNumberVerdict(*value);
    if (v && VerdictFresh(*v, now)) {
      verdict = *v;
      fresh = true;
    }
    return Ok();
  });
  // The transaction's own status counts too: if it failed, a verdict already picked up is dropped.
  // The caller may pass a null found.
  if (!st || !fresh) {
    if (found) *found = false;
    return {};
  }
  if (found) *found = true;
  return verdict;
}

void StoreNumberVerdict(kv::DB& db, const Logger& log, TimePoint now, const std::string& recipient,
                        bool on_whatsapp) {
  // The entry carries the caller's now, not the system clock, so later lookups must use the same
  // time source for the age to mean anything.
  std::string value = EncodeNumberVerdict({.OnWhatsApp = on_whatsapp, .CheckedAt = now});
  Status st = db.Update([&](kv::Tx& tx) -> Status {
    ASSIGN_OR_RETURN(auto bucket, tx.CreateBucketIfNotExists(kNumberCheckBucket));
    return bucket.Put(recipient, value);
  });
  if (!st) log.Warn("outbox: cache number verdict failed", {{"err", st.error()}});
}

std::vector<InvalidNumber> InvalidNumbers(kv::DB& db, TimePoint now) {
  std::vector<InvalidNumber> out;
  // A store error leaves what was collected before it.
  (void)db.View([&](kv::Tx& tx) -> Status {
    ASSIGN_OR_RETURN(auto bucket, tx.GetBucket(kNumberCheckBucket));
    if (!bucket) return Ok();
    return bucket->ForEach([&](std::string_view key, std::string_view value) {
      auto v = DecodeNumberVerdict(value);
      // Unreadable entries are skipped so that one of them cannot hide the rest; returning true
      // carries the walk on to the next key.
      if (v && !v->OnWhatsApp && VerdictFresh(*v, now))
        out.push_back({.Recipient = std::string(key), .Display = DisplayRecipient(key), .CheckedAt = v->CheckedAt});
      return true;
    });
  });
  return out;
}

}  // namespace parlevo::outbox
