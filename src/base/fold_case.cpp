#include <string>
#include <string_view>

#include "base/unicode.hpp"

namespace parlevo {
namespace {

// Simple case folding: the lower-case mapping, plus the letters whose fold differs from their
// lower case (final sigma, long s, the micro and Kelvin signs, Greek symbol variants), so that
// every member of a case orbit folds to one code point.
char32_t Fold(char32_t r) {
  switch (r) {
    case 0x00B5: return 0x03BC;  // micro sign -> mu
    case 0x017F: return 's';     // long s
    case 0x03C2: return 0x03C3;  // final sigma
    case 0x03D0: return 0x03B2;  // beta symbol
    case 0x03D1: return 0x03B8;  // theta symbol
    case 0x03D5: return 0x03C6;  // phi symbol
    case 0x03D6: return 0x03C0;  // pi symbol
    case 0x03F0: return 0x03BA;  // kappa symbol
    case 0x03F1: return 0x03C1;  // rho symbol
    case 0x03F5: return 0x03B5;  // lunate epsilon
    case 0x1E9B: return 0x1E61;  // long s with dot above
    case 0x1FBE: return 0x03B9;  // prosgegrammeni
    case 0x212A: return 'k';     // Kelvin sign
    case 0x212B: return 0x00E5;  // Angstrom sign
    default: return ToLower(r);
  }
}

}  // namespace

std::string FoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) AppendRune(out, Fold(DecodeRune(s, &pos)));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (Fold(DecodeRune(a, &i)) != Fold(DecodeRune(b, &j))) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace parlevo
