// Unicode rules for UTF-8 text: white space, decimal digits, lower case and case folding. The
// code point decoding they build on is in utf16.hpp.
#pragma once

#include <string>
#include <string_view>

#include "base/utf16.hpp"

namespace parlevo {

inline constexpr char32_t kReplacementChar = 0xFFFD;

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

// Whether a and b are equal under simple Unicode case folding.
bool EqualFold(std::string_view a, std::string_view b);
// The folded form EqualFold compares.
std::string FoldCase(std::string_view s);

}  // namespace parlevo
