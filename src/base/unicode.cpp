/*
 * Classifies and maps single code points, then builds the string functions on top of them. The
 * code-point ToLower tests one range after another and hands the irregular scripts to
 * LatinExtendedB, Greek and Cyrillic, which return their argument when they hold no mapping for
 * it. TrimSpace and the string ToLower walk UTF-8 with DecodeRune, which moves a byte position
 * forward, and apply the code-point rules to what it returns. No state is kept, so a result
 * depends on the arguments alone.
 */
#include "base/unicode.hpp"

namespace parlevo {
namespace {

// First code point of every block of ten decimal digits (Unicode general category Nd).
constexpr char32_t kDigitZeros[] = {
    0x0030,  0x0660,  0x06F0,  0x07C0,  0x0966,  0x09E6,  0x0A66,  0x0AE6,  0x0B66,  0x0BE6,  0x0C66,
    0x0CE6,  0x0D66,  0x0DE6,  0x0E50,  0x0ED0,  0x0F20,  0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,
    0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,
    0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0,
    0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x16A60,
    0x16AC0, 0x16B50, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0,
};

bool Between(char32_t r, char32_t lo, char32_t hi) { return r >= lo && r <= hi; }
// Where capitals and small letters alternate, parity tells which of the two r is. Some blocks put
// the capital on the odd number, so each caller picks the sense.
bool Even(char32_t r) { return (r & 1) == 0; }

// Latin Extended-B and IPA pairs that follow no arithmetic pattern.
char32_t LatinExtendedB(char32_t r) {
  switch (r) {
    case 0x0181: return 0x0253;
    case 0x0186: return 0x0254;
    case 0x0189: return 0x0256;
    case 0x018A: return 0x0257;
    case 0x018E: return 0x01DD;
    case 0x018F: return 0x0259;
    case 0x0190: return 0x025B;
    case 0x0193: return 0x0260;
    case 0x0194: return 0x0263;
    case 0x0196: return 0x0269;
    case 0x0197: return 0x0268;
    case 0x019C: return 0x026F;
    case 0x019D: return 0x0272;
    case 0x019F: return 0x0275;
    case 0x01A6: return 0x0280;
    case 0x01A9: return 0x0283;
    case 0x01AE: return 0x0288;
    case 0x01B1: return 0x028A;
    case 0x01B2: return 0x028B;
    case 0x01B7: return 0x0292;
    // These digraphs have a title-case form between capital and small, so two code points lead to
    // the same small letter.
    case 0x01C4: case 0x01C5: return 0x01C6;
    case 0x01C7: case 0x01C8: return 0x01C9;
    case 0x01CA: case 0x01CB: return 0x01CC;
    case 0x01F1: case 0x01F2: return 0x01F3;
    case 0x01F6: return 0x0195;
    case 0x01F7: return 0x01BF;
    case 0x0220: return 0x019E;
    case 0x023A: return 0x2C65;
    case 0x023D: return 0x019A;
    case 0x023E: return 0x2C66;
    case 0x0243: return 0x0180;
    case 0x0244: return 0x0289;
    case 0x0245: return 0x028C;
    // Upper case of a pair whose lower case is the next code point.
    case 0x0182: case 0x0184: case 0x0187: case 0x018B: case 0x0191: case 0x0198: case 0x01A7: case 0x01AC:
    case 0x01AF: case 0x01B3: case 0x01B5: case 0x01B8: case 0x01BC: case 0x01F4: case 0x023B: case 0x0241:
      return r + 1;
    default: break;
  }
  if (Between(r, 0x01A0, 0x01A5) && Even(r)) return r + 1;
  // Capitals are odd in this block: 0x01CD becomes 0x01CE, and 0x01CE itself falls through
  // unchanged.
  if (Between(r, 0x01CD, 0x01DC) && !Even(r)) return r + 1;
  if (Between(r, 0x01DE, 0x01EF) && Even(r)) return r + 1;
  if (Between(r, 0x01F8, 0x021F) && Even(r)) return r + 1;
  if (Between(r, 0x0222, 0x0233) && Even(r)) return r + 1;
  if (Between(r, 0x0246, 0x024F) && Even(r)) return r + 1;
  return r;
}

char32_t Greek(char32_t r) {
  switch (r) {
    case 0x0370: case 0x0372: case 0x0376: return r + 1;
    case 0x037F: return 0x03F3;
    case 0x0386: return 0x03AC;
    case 0x038C: return 0x03CC;
    case 0x038E: case 0x038F: return r + 63;
    case 0x03CF: return 0x03D7;
    case 0x03F4: return 0x03B8;
    case 0x03F7: return 0x03F8;
    case 0x03F9: return 0x03F2;
    case 0x03FA: return 0x03FB;
    default: break;
  }
  if (Between(r, 0x0388, 0x038A)) return r + 37;
  // The gap at 0x03A2 is an unassigned code point; adding 32 to it would give 0x03C2, the final
  // sigma.
  if (Between(r, 0x0391, 0x03A1) || Between(r, 0x03A3, 0x03AB)) return r + 32;
  if (Between(r, 0x03D8, 0x03EF) && Even(r)) return r + 1;
  if (Between(r, 0x03FD, 0x03FF)) return r - 130;
  return r;
}

char32_t Cyrillic(char32_t r) {
  if (Between(r, 0x0400, 0x040F)) return r + 80;
  if (Between(r, 0x0410, 0x042F)) return r + 32;
  if (Between(r, 0x0460, 0x0481) && Even(r)) return r + 1;
  if (Between(r, 0x048A, 0x04BF) && Even(r)) return r + 1;
  // This capital stands apart from its small letter, which shifts the pairs after it onto odd
  // capitals as far as 0x04CE.
  if (r == 0x04C0) return 0x04CF;
  if (Between(r, 0x04C1, 0x04CE) && !Even(r)) return r + 1;
  if (Between(r, 0x04D0, 0x052F) && Even(r)) return r + 1;
  return r;
}

}  // namespace

bool IsSpace(char32_t r) {
  if (r < 0x80) return r == ' ' || Between(r, 0x09, 0x0D);
  return r == 0x85 || r == 0xA0 || r == 0x1680 || Between(r, 0x2000, 0x200A) || r == 0x2028 || r == 0x2029 ||
         r == 0x202F || r == 0x205F || r == 0x3000;
}

bool IsDecimalDigit(char32_t r) {
  if (r < 0x80) return Between(r, '0', '9');
  if (Between(r, 0x1D7CE, 0x1D7FF)) return true;  // mathematical digits: five styles of ten
  // Each entry stands for ten code points: U+096A matches the entry 0x0966, whose digits run to
  // 0x096F.
  for (char32_t z : kDigitZeros)
    if (Between(r, z, z + 9)) return true;
  return false;
}

char32_t ToLower(char32_t r) {
  if (r < 0x80) return Between(r, 'A', 'Z') ? r + 32 : r;
  // 0xD7 is the multiplication sign in the middle of the capitals; without the exception it would
  // turn into 0xF7, the division sign.
  if (r < 0x100) return (Between(r, 0xC0, 0xDE) && r != 0xD7) ? r + 32 : r;
  if (r < 0x180) {
    // Taken before the parity rule, which would give 0x0131, the dotless i.
    if (r == 0x0130) return 'i';
    if (r == 0x0178) return 0x00FF;
    if (Between(r, 0x0100, 0x012F) || Between(r, 0x0132, 0x0137) || Between(r, 0x014A, 0x0177))
      return Even(r) ? r + 1 : r;
    // Parity is reversed here: 0x0139 becomes 0x013A. The letters between the ranges, 0x0138 and
    // 0x0149, and 0x017F after them have no capital-to-small step and are returned as they are.
    if (Between(r, 0x0139, 0x0148) || Between(r, 0x0179, 0x017E)) return Even(r) ? r : r + 1;
    return r;
  }
  if (r < 0x0250) return LatinExtendedB(r);
  if (Between(r, 0x0370, 0x03FF)) return Greek(r);
  if (Between(r, 0x0400, 0x052F)) return Cyrillic(r);
  if (Between(r, 0x0531, 0x0556)) return r + 48;                   // Armenian
  if (Between(r, 0x10A0, 0x10C5)) return r + (0x2D00 - 0x10A0);   // Georgian
  if (Between(r, 0x1E00, 0x1E95) || Between(r, 0x1EA0, 0x1EFF)) return Even(r) ? r + 1 : r;
  // Reached because the two ranges above leave out 0x1E96 to 0x1E9F.
  if (r == 0x1E9E) return 0x00DF;
  if (Between(r, 0x2160, 0x216F)) return r + 16;  // Roman numerals
  if (Between(r, 0x24B6, 0x24CF)) return r + 26;  // circled letters
  if (Between(r, 0xFF21, 0xFF3A)) return r + 32;  // fullwidth Latin
  return r;
}

// The result points into s and must not outlive its bytes. Text of nothing but white space gives
// an empty view, since begin then reaches s.size(). Malformed bytes decode to U+FFFD, which is not
// a space, so they are kept.
std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    if (!IsSpace(DecodeRune(s, &next))) break;
    begin = next;
  }
  // UTF-8 is decoded forwards, so the end is found by scanning the rest and remembering the
  // position after the last non-space. Spaces between words are passed over without ending the
  // scan.
  size_t end = begin;
  for (size_t pos = begin; pos < s.size();) {
    if (!IsSpace(DecodeRune(s, &pos))) end = pos;
  }
  return s.substr(begin, end - begin);
}

std::string ToLower(std::string_view s) {
  // The reserve is only a first guess, as output can outgrow input: a malformed byte becomes three
  // bytes, and U+023A (two bytes) becomes U+2C65 (three).
  std::string out;
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) AppendRune(out, ToLower(DecodeRune(s, &pos)));
  return out;
}

}  // namespace parlevo
