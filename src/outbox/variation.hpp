// Variation health: a rolling window of fingerprints of the last message bodies sent, which tells
// the user when the messages are too uniform (repeated identical bodies look like spam).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "kv/kv.hpp"

namespace parlevo::outbox {

// Meta key of the fingerprint window: a JSON list of unsigned 64-bit numbers, oldest first.
inline constexpr std::string_view kMetaVariationWindow = "variation_window";
inline constexpr size_t kVariationWindowSize = 100;

// The fingerprint of a body: lower-cased, decimal digits dropped, white-space runs made one
// space between written characters, then FNV-1a 64 of the UTF-8 bytes. Bodies that differ only
// in amounts, numbers or spacing share a fingerprint.
uint64_t variationKey(std::string_view body);

struct VariationHealth {
  int64_t Sampled = 0;
  int64_t Distinct = 0;
  int64_t TopRepeats = 0;
  double Ratio = 0;
  bool Warn = false;
  std::string Message;  // left out of the JSON when empty
  bool operator==(const VariationHealth&) const = default;
};
// Keys sampled, distinct, top_repeats, ratio, warn, message.
json::Ordered ToJSON(const VariationHealth& v);

// These never report a store failure: they log it (debug) and go on, so neither the worker nor
// an API call stops because of them. THREAD-SAFETY: each is one store transaction; call from any
// thread.

// Appends the body's fingerprint to the window (keeping the last 100); an empty or blank body
// adds nothing, and nothing happens when the "meta" bucket is missing.
void noteBodySent(kv::DB& db, const Logger& log, std::string_view body);
// Summarises the window; an unreadable window counts as empty.
VariationHealth Variation(kv::DB& db);
// Empties the window.
void ResetVariation(kv::DB& db, const Logger& log);

}  // namespace parlevo::outbox
