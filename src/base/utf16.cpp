/*
 * Converts between UTF-8, UTF-16 and Windows-1252, with DecodeRune and AppendRune as the
 * code-point steps beneath the other functions. DecodeText is the whole path for a file:
 * SniffEncoding picks an encoding, ByteOrderMarkSize measures the mark to cut off, and DecodeAs
 * converts the rest. Bad input is not reported as an error; it turns into U+FFFD or, in DecodeAs
 * for UTF-8, into the Windows-1252 reading of the byte. Only IsValidUTF8 tells the caller that
 * bytes were malformed.
 */
#include "base/utf16.hpp"

#include <cstdint>

namespace parlevo {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t UTF8SequenceAt(std::string_view s, size_t i) {
  // U+FFFD alone does not mean failure, since the text may hold a real one. A real one is three
  // bytes long, so an advance of a single byte marks the malformed case.
  size_t pos = i;
  char32_t r = DecodeRune(s, &pos);
  return (r == 0xFFFD && pos == i + 1) ? 0 : pos - i;
}

// Windows-1252 for 0x80-0x9F; the rest of 0x80-0xFF is Latin-1. Its five unassigned bytes map to
// the C1 controls of the same number, as Windows itself does.
constexpr char16_t kCP1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

void AppendCP1252(std::string& out, uint8_t c) {
  // The table has 32 entries for 0x80 to 0x9F, so the index runs from 0 to 31. Above that, byte
  // value and code point are equal.
  if (c < 0x80) out.push_back(static_cast<char>(c));
  else if (c < 0xA0) AppendRune(out, kCP1252High[c - 0x80]);
  else AppendRune(out, c);
}

}  // namespace

char32_t DecodeRune(std::string_view s, size_t* pos) {
  constexpr char32_t kReplacement = 0xFFFD;
  // *pos must be below s.size(), because the first byte is read without a check. The position is
  // set one byte ahead at once, so each failure return below leaves the caller able to go on.
  size_t i = *pos;
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = b(i);
  *pos = i + 1;
  if (c0 < 0x80) return c0;
  size_t len;
  char32_t r, min;
  // The lead byte gives the length, the first payload bits and the smallest value that needs that
  // length. For E2 82 B9, r starts as 2 and becomes 0x82 and then 0x20B9.
  if ((c0 & 0xE0) == 0xC0) {
    len = 2, r = c0 & 0x1F, min = 0x80;
  } else if ((c0 & 0xF0) == 0xE0) {
    len = 3, r = c0 & 0x0F, min = 0x800;
  } else if ((c0 & 0xF8) == 0xF0) {
    len = 4, r = c0 & 0x07, min = 0x10000;
  } else {
    // A continuation byte without a lead, or a byte from 0xF8 up.
    return kReplacement;
  }
  if (i + len > s.size()) return kReplacement;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return kReplacement;
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  // The minimum catches overlong forms: C0 AF yields 0x2F, which is below 0x80 and should have
  // been one byte.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kReplacement;
  *pos = i + len;
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  // Replacing these first keeps the output valid UTF-8 whatever r is, and four bytes are then
  // enough.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = UTF8SequenceAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

TextEncoding SniffEncoding(std::string_view head) {
  // An empty head comes out as kUTF8. So does an unmarked head of up to three bytes that is not
  // UTF-8, because the loop below may cut it down to nothing; DecodeAs still reads its invalid
  // bytes as Windows-1252.
  auto b = [&](size_t k) { return static_cast<uint8_t>(head[k]); };
  if (head.size() >= 2 && b(0) == 0xFF && b(1) == 0xFE) return TextEncoding::kUTF16LE;
  if (head.size() >= 3 && b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF) return TextEncoding::kUTF8;
  // Text without a mark: two ASCII characters stored as UTF-16LE have zero high bytes, which no
  // 8-bit text file holds.
  if (head.size() >= 4 && b(0) != 0 && b(1) == 0 && b(2) != 0 && b(3) == 0) return TextEncoding::kUTF16LE;
  // A multi-byte character cut by the end of head must not turn UTF-8 into 8-bit.
  for (size_t cut = 0; cut <= 3 && cut <= head.size(); ++cut)
    if (IsValidUTF8(head.substr(0, head.size() - cut))) return TextEncoding::kUTF8;
  return TextEncoding::k8Bit;
}

size_t ByteOrderMarkSize(std::string_view s, TextEncoding enc) {
  // Just the mark belonging to enc counts, so 8-bit text has none and keeps its first bytes.
  if (enc == TextEncoding::kUTF16LE && s.size() >= 2 && s.substr(0, 2) == "\xFF\xFE") return 2;
  if (enc == TextEncoding::kUTF8 && s.size() >= 3 && s.substr(0, 3) == "\xEF\xBB\xBF") return 3;
  return 0;
}

namespace {

// UTF-16 in either byte order: unpaired surrogates become U+FFFD, an odd last byte is dropped.
std::string DecodeUTF16(std::string_view s, bool little_endian) {
  std::string out;
  out.reserve(s.size() / 2);
  // Counting whole units is what drops an odd last byte.
  size_t n = s.size() / 2;
  auto unit = [&](size_t k) -> char16_t {
    auto first = static_cast<uint8_t>(s[2 * k]), second = static_cast<uint8_t>(s[2 * k + 1]);
    return static_cast<char16_t>(little_endian ? (first | second << 8) : (first << 8 | second));
  };
  for (size_t k = 0; k < n; ++k) {
    char16_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < n) {
      char16_t lo = unit(k + 1);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra ++k then skips the
        // low half; when no low half follows, the next unit is decoded on its own.
        AppendRune(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (lo - 0xDC00));
        ++k;
        continue;
      }
    }
    AppendRune(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
  }
  return out;
}

}  // namespace

std::string DecodeUTF16LE(std::string_view s) { return DecodeUTF16(s, true); }
std::string DecodeUTF16BE(std::string_view s) { return DecodeUTF16(s, false); }

std::string EncodeUTF16LE(std::string_view text) {
  std::string out;
  // Two bytes out for each byte in is the upper bound, reached by ASCII, so the string does not
  // grow again.
  out.reserve(text.size() * 2);
  auto unit = [&](char32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>((u >> 8) & 0xFF));
  };
  for (size_t pos = 0; pos < text.size();) {
    char32_t r = DecodeRune(text, &pos);
    if (r >= 0x10000) {
      // The reverse of the pair arithmetic in DecodeUTF16: 0x1F600 leaves 0xF600, which splits
      // into 0xD83D and 0xDE00.
      unit(0xD800 + ((r - 0x10000) >> 10));
      unit(0xDC00 + ((r - 0x10000) & 0x3FF));
    } else {
      // r cannot be a surrogate here, as DecodeRune returns U+FFFD for an encoded one.
      unit(r);
    }
  }
  return out;
}

std::string DecodeWindows1252(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) AppendCP1252(out, static_cast<uint8_t>(c));
  return out;
}

std::string DecodeAs(std::string_view s, TextEncoding enc) {
  switch (enc) {
    case TextEncoding::kUTF16LE:
      return DecodeUTF16LE(s);
    case TextEncoding::k8Bit:
      return DecodeWindows1252(s);
    case TextEncoding::kUTF8:
      break;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = UTF8SequenceAt(s, i);
    // One bad byte is converted alone and scanning resumes right after it, so valid sequences
    // around it are copied unchanged.
    if (n == 0) {
      AppendCP1252(out, static_cast<uint8_t>(s[i]));
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string DecodeText(std::string_view bytes) {
  TextEncoding enc = SniffEncoding(bytes);
  // The mark has to go before decoding; otherwise it would stay in the text as U+FEFF.
  return DecodeAs(bytes.substr(ByteOrderMarkSize(bytes, enc)), enc);
}

}  // namespace parlevo
