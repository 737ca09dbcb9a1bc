/*
 * Remembers fingerprints of recently sent message bodies in the meta bucket and reports how
 * repetitive they are. noteBodySent appends a key from variationKey to the stored list, Variation
 * turns that list into figures and a warning, and ResetVariation deletes it. The list is kept in
 * the store, so a change to how variationKey folds text makes the stored keys incomparable with
 * new ones.
 */
#include "outbox/variation.hpp"

#include <algorithm>
#include <unordered_map>

#include "base/unicode.hpp"

namespace parlevo::outbox {
namespace {

constexpr std::string_view kMetaBucket = "meta";
constexpr std::string_view kUniformMessage =
    "Your recent messages are mostly identical. WhatsApp flags repeated bodies as spam \xE2\x80\x94 add spintax "
    "variants to your templates.";

// The window as stored; anything but a list of unsigned 64-bit numbers reads as empty, since a
// damaged window must never stop a send.
std::vector<uint64_t> ParseWindow(std::string_view value) {
  std::vector<uint64_t> out;
  if (value.empty()) return out;
  auto parsed = json::Parse(value);
  if (!parsed || !parsed->is_array()) return out;
  out.reserve(parsed->size());
  for (const auto& v : *parsed) {
    if (v.is_number_unsigned()) {
      out.push_back(v.get<uint64_t>());
    } else if (v.is_number_integer() && v.get<int64_t>() >= 0) {
      out.push_back(static_cast<uint64_t>(v.get<int64_t>()));
    } else {
      // One bad entry discards the whole list, including the numbers already read.
      return {};
    }
  }
  return out;
}

std::vector<uint64_t> ReadWindow(kv::DB& db) {
  std::vector<uint64_t> window;
  Status st = db.View([&](kv::Tx& tx) -> Status {
    ASSIGN_OR_RETURN(auto bucket, tx.GetBucket(kMetaBucket));
    if (!bucket) return Ok();
    ASSIGN_OR_RETURN(auto value, bucket->Get(kMetaVariationWindow));
    if (value) window = ParseWindow(*value);
    return Ok();
  });
  if (!st) return {};
  return window;
}

}  // namespace

uint64_t variationKey(std::string_view body) {
  std::string folded;
  folded.reserve(body.size());
  bool pending_space = false;
  for (size_t pos = 0; pos < body.size();) {
    char32_t r = ToLower(DecodeRune(body, &pos));
    if (IsDecimalDigit(r)) continue;  // digits neither write nor end a run of white space
    if (IsSpace(r)) {
      pending_space = true;
      continue;
    }
    // The space is written only when a later character arrives, so leading and trailing blanks
    // vanish. "Pay 500 now" becomes "pay now", because the skipped digits leave pending_space set
    // between the two blanks.
    if (pending_space && !folded.empty()) folded += ' ';
    pending_space = false;
    AppendRune(folded, r);
  }
  // A body of only digits and blanks folds to nothing and gets this starting value as its key, so
  // such bodies count as identical.
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : folded) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

json::Ordered ToJSON(const VariationHealth& v) {
  json::Ordered j;
  j["sampled"] = v.Sampled;
  j["distinct"] = v.Distinct;
  j["top_repeats"] = v.TopRepeats;
  j["ratio"] = v.Ratio;
  j["warn"] = v.Warn;
  if (!v.Message.empty()) j["message"] = v.Message;
  return j;
}

void noteBodySent(kv::DB& db, const Logger& log, std::string_view body) {
  if (TrimSpace(body).empty()) return;
  uint64_t key = variationKey(body);
  // Reading, appending and writing back share one write transaction, so that concurrent calls do
  // not lose each other's entry.
  Status st = db.Update([&](kv::Tx& tx) -> Status {
    ASSIGN_OR_RETURN(auto bucket, tx.GetBucket(kMetaBucket));
    if (!bucket) return Ok();
    ASSIGN_OR_RETURN(auto value, bucket->Get(kMetaVariationWindow));
    std::vector<uint64_t> window = value ? ParseWindow(*value) : std::vector<uint64_t>{};
    window.push_back(key);
    // Entries leave from the front, oldest first: a 101st key pushes out the first.
    if (window.size() > kVariationWindowSize)
      window.erase(window.begin(), window.end() - static_cast<std::ptrdiff_t>(kVariationWindowSize));
    return bucket->Put(kMetaVariationWindow, json::Json(window).dump());
  });
  if (!st) log.Debug("outbox: record body variation", {{"err", st.error()}});
}

VariationHealth Variation(kv::DB& db) {
  std::vector<uint64_t> window = ReadWindow(db);
  VariationHealth h;
  // Returning here also keeps the ratio below from dividing by zero.
  if (window.empty()) return h;
  std::unordered_map<uint64_t, int64_t> counts;
  for (uint64_t k : window) ++counts[k];
  h.Sampled = static_cast<int64_t>(window.size());
  h.Distinct = static_cast<int64_t>(counts.size());
  for (const auto& [k, n] : counts) h.TopRepeats = std::max(h.TopRepeats, n);
  h.Ratio = static_cast<double>(h.Distinct) / static_cast<double>(h.Sampled);
  // No warning comes before 20 bodies are sampled. With 20, 9 distinct give 0.45 and warn, while
  // 10 give exactly 0.5 and do not.
  h.Warn = h.Sampled >= 20 && h.Ratio < 0.5;
  if (h.Warn) h.Message = kUniformMessage;
  return h;
}

void ResetVariation(kv::DB& db, const Logger& log) {
  Status st = db.Update([&](kv::Tx& tx) -> Status {
    ASSIGN_OR_RETURN(auto bucket, tx.GetBucket(kMetaBucket));
    if (!bucket) return Ok();
    return bucket->Delete(kMetaVariationWindow);
  });
  if (!st) log.Debug("outbox: reset variation window", {{"err", st.error()}});
}

}  // namespace parlevo::outbox
