// Variation health: a rolling window of fingerprints of the last message bodies sent, which tells
// the user when the messages are too uniform (repeated identical bodies look like spam). Also
// the small UTF-8 text helpers the outbox folds texts with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/utf16.hpp"
#include "kv/kv.hpp"

namespace parlevo::outbox {

namespace text {

inline constexpr char32_t kReplacementChar = 0xFFFD;

using ::parlevo::AppendRune;
using ::parlevo::DecodeRune;

// Unicode White_Space.
bool IsSpace(char32_t r);
// Unicode decimal digits (general category Nd).
bool IsDecimalDigit(char32_t r);
// Simple lower-case mapping: ASCII, Latin-1, Latin Extended-A/B and Additional, Greek,
// Cyrillic, Armenian, Georgian, letterlike and fullwidth forms; other code points map to
// themselves.
char32_t ToLower(char32_t r);

// s without leading and trailing Unicode white space (a view into s).
std::string_view TrimSpace(std::string_view s);
// s with every code point lower-cased (malformed bytes become U+FFFD).
std::string ToLower(std::string_view s);

}  // namespace text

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
json::Ordered ToJson(const VariationHealth& v);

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
