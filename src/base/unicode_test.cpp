/*
 * Checks decoding, lower-casing, trimming, digit tests and case folding with tables of literal
 * inputs and expected results. The malformed inputs are written as byte escapes, so the exact
 * sequence DecodeRune sees is visible in the table.
 */
#include "base/unicode.hpp"

#include <gtest/gtest.h>

namespace parlevo {
namespace {

TEST(UnicodeTest, DecodeRuneReplacesMalformedBytesOneAtATime) {
  struct Case {
    const char* name;
    std::string in;
    std::u32string want;
  } const cases[] = {
      {"ascii and multibyte", "a\xC3\xA9\xE0\xA5\xAA\xF0\x9F\x98\x80", U"a\u00E9\u096A\U0001F600"},
      {"stray continuation", "\x80" "a", U"\uFFFDa"},
      {"truncated", "\xE0\xA5", U"\uFFFD\uFFFD"},
      {"overlong slash", "\xC0\xAF", U"\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::u32string got;
    std::string round_trip;
    for (size_t pos = 0; pos < c.in.size();) {
      char32_t r = DecodeRune(c.in, &pos);
      got += r;
      AppendRune(round_trip, r);
    }
    EXPECT_EQ(got, c.want);
    // Only well-formed input can survive the round trip: U+FFFD is written back as three bytes of
    // its own, not as the byte it replaced.
    if (c.want.find(kReplacementChar) == std::u32string::npos) {
      EXPECT_EQ(round_trip, c.in);
    }
  }
}

TEST(UnicodeTest, LowerCaseSpaceAndDigits) {
  EXPECT_EQ(ToLower("ÀÉÎÕÜ ŸŁŽ ǄǇ ΣΟΦΊΑ ПРИВЕТ Ёж ԱՐ ＡＢ"), "àéîõü ÿłž ǆǉ σοφία привет ёж ար ａｂ");
  EXPECT_EQ(TrimSpace("\xC2\xA0\t x y \xE3\x80\x80\n"), "x y");
  EXPECT_EQ(TrimSpace(" \xE2\x80\x83 "), "");
  for (char32_t d : {U'0', U'\u0669', U'\u06F5', U'\u0966', U'\u09EF', U'\u0AE6', U'\u0BEF', U'\u0D6A', U'\uFF19'})
    EXPECT_TRUE(IsDecimalDigit(d)) << static_cast<uint32_t>(d);
  // None of these is a decimal digit: a letter, a superscript, a circled number, and 0x0971, which
  // lies just past the Devanagari digits 0x0966 to 0x096F.
  for (char32_t c : {U'a', U'\u00B2', U'\u2460', char32_t{0x0967 + 10}}) EXPECT_FALSE(IsDecimalDigit(c)) << static_cast<uint32_t>(c);
}

TEST(UnicodeTest, FoldsLatinGreekAndCyrillic) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Simple folding maps one code point to one, so the sharp s does not match "SS", while the
  // Kelvin sign in the byte escapes does match "k". The unequal Greek pair differs by a Latin o.
  static constexpr Case kCases[] = {
      {"Receipt", "rECEIPT", true},   {"ÉTÉ", "été", true},   {"ΣΟΦΟΣ", "σοφος", true},
      {"ΣΟΦΟΣ", "σοφoς", false},      {"ЧЕК", "чек", true},    {"Straße", "STRASSE", false},
      {"\xE2\x84\xAA", "k", true},    {"receipt", "receipts", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal);
  }
  EXPECT_EQ(FoldCase("Σ ÄÖ"), "σ äö");
}

}  // namespace
}  // namespace parlevo
