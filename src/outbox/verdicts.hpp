// Number verdicts: a cache in the store of whether a number is registered on WhatsApp, so the
// sender asks WhatsApp about a number at most once a month (once a week for numbers found
// unregistered), and the recent negative verdicts listed as invalid numbers.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "kv/kv.hpp"
#include "outbox/sender.hpp"

namespace parlevo::outbox {

// Bucket of the verdicts, keyed by the recipient exactly as the item carries it.
inline constexpr std::string_view kNumberCheckBucket = "number_check";
inline constexpr Duration kPositiveVerdictLifetime = std::chrono::hours(24 * 30);
inline constexpr Duration kNegativeVerdictLifetime = std::chrono::hours(24 * 7);

// JSON of a verdict: {"on_whatsapp":bool,"checked_at":RFC 3339}.
std::string EncodeNumberVerdict(const NumberVerdict& v);
Result<NumberVerdict> DecodeNumberVerdict(std::string_view text);
// Whether less than the verdict's lifetime has passed since it was checked.
bool VerdictFresh(const NumberVerdict& v, TimePoint now);

// A recent negative verdict, for the dashboard.
struct InvalidNumber {
  std::string Recipient;  // the bucket key
  std::string Display;    // DisplayRecipient of it
  TimePoint CheckedAt = kZeroTime;
  bool operator==(const InvalidNumber&) const = default;
};
// Keys recipient, display, checked_at.
json::Ordered ToJSON(const InvalidNumber& n);

// These never report a store failure to the caller: a failed lookup is a missing verdict, a
// failed listing a partial one. THREAD-SAFETY: each is one store transaction; any thread.

// The fresh verdict for recipient with *found = true, else an empty verdict with *found = false.
NumberVerdict LookupNumberVerdict(kv::DB& db, TimePoint now, const std::string& recipient, bool* found);
// Stores a verdict checked at now, replacing any earlier one; a failure is logged (warning).
void StoreNumberVerdict(kv::DB& db, const Logger& log, TimePoint now, const std::string& recipient,
                        bool on_whatsapp);
// Negative verdicts less than a week old, in key order.
std::vector<InvalidNumber> InvalidNumbers(kv::DB& db, TimePoint now);

}  // namespace parlevo::outbox
