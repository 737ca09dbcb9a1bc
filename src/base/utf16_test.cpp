/*
 * Runs byte strings through sniffing, decoding and encoding and compares the resulting UTF-8. LE
 * builds the UTF-16LE inputs from code units, which lets a case hold an unpaired surrogate or,
 * with a byte added, an odd length. The last test replaces chosen inputs with generated ones and
 * asks just for valid output.
 */
#include "base/utf16.hpp"

#include <gtest/gtest.h>

#include <string>

namespace parlevo {
namespace {

// UTF-16LE bytes of an ASCII or BMP text given as UTF-16 code units.
std::string LE(std::u16string_view s) {
  std::string out;
  for (char16_t u : s) {
    // Low byte first. The cast keeps bytes above 0x7F intact in the string.
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

TEST(TextEncodingTest, DecodesWhatWindowsProgramsWrite) {
  struct Case {
    const char* name;
    std::string bytes;
    TextEncoding enc;
    std::string text;
  };
  const Case cases[] = {
      {"utf16le with mark", "\xFF\xFE" + LE(u"E R R O R \u20B9"), TextEncoding::kUTF16LE, "E R R O R \u20B9"},
      {"utf16le without mark", LE(u"PID: 7"), TextEncoding::kUTF16LE, "PID: 7"},
      {"surrogate pair", "\xFF\xFE" + LE(u"a\U0001F600"), TextEncoding::kUTF16LE, "a\U0001F600"},
      {"unpaired surrogate and odd byte", "\xFF\xFE" + LE(u"a\xD800" u"b") + "x", TextEncoding::kUTF16LE,
       "a\uFFFDb"},
      {"utf8 with mark", "\xEF\xBB\xBFTDL=\u00E9", TextEncoding::kUTF8, "TDL=\u00E9"},
      {"ascii", "User TDL=Yes", TextEncoding::kUTF8, "User TDL=Yes"},
      {"windows-1252", "Caf\xE9 \x80 \x96", TextEncoding::k8Bit, "Caf\u00E9 \u20AC \u2013"},
      {"empty", "", TextEncoding::kUTF8, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SniffEncoding(c.bytes), c.enc);
    std::string got = DecodeText(c.bytes);
    EXPECT_EQ(got, c.text);
    // Checked apart from the text, because consumers of DecodeText rely on valid UTF-8 even for
    // damaged input.
    EXPECT_TRUE(IsValidUTF8(got));
  }
}

TEST(TextEncodingTest, UTF16RoundTrip) {
  const std::string text = "TDL=C:\\\u0915\u0916\\\U0001F600.tdl\r\n";
  // The length is passed because the expected bytes contain a zero, at which a plain literal would
  // end.
  EXPECT_EQ(EncodeUTF16LE("A\u20B9"), std::string("A\0\xB9\x20", 4));
  EXPECT_EQ(DecodeUTF16LE(EncodeUTF16LE(text)), text);
}

// Both byte orders decode alike: the big-endian bytes are the little-endian ones with each pair
// swapped.
TEST(TextEncodingTest, UTF16BothByteOrders) {
  auto swapped = [](std::string s) {
    // With an odd length the last byte has no partner and stays at the end, where both decoders
    // drop it.
    for (size_t i = 0; i + 1 < s.size(); i += 2) std::swap(s[i], s[i + 1]);
    return s;
  };
  const struct {
    const char* name;
    std::string le;
    std::string text;
  } cases[] = {
      {"bmp", LE(u"Rs \u20B9 \u0915"), "Rs \u20B9 \u0915"},
      {"surrogate pair", LE(u"a\U0001F600"), "a\U0001F600"},
      {"unpaired high then low alone", LE(u"a\xD800" u"b\xDC00"), "a\uFFFDb\uFFFD"},
      {"odd last byte dropped", LE(u"ok") + "x", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeUTF16LE(c.le), c.text);
    EXPECT_EQ(DecodeUTF16BE(swapped(c.le)), c.text);
  }
}

TEST(TextEncodingTest, UTF8CutAtTheEndOfTheHeadStaysUTF8AndStrayBytesAreKept) {
  std::string rupee = "\u20B9";
  // The rupee sign takes three bytes and two are given here, so the text is valid UTF-8 once
  // SniffEncoding has cut two bytes.
  EXPECT_EQ(SniffEncoding("Amount " + rupee.substr(0, 2)), TextEncoding::kUTF8);
  // The stray 0xFF is read as Windows-1252 and the rupee sign after it is still decoded as UTF-8.
  EXPECT_EQ(DecodeAs("ok \xFF ok \u20B9", TextEncoding::kUTF8), "ok \u00FF ok \u20B9");
}

TEST(TextEncodingTest, RandomBytesAlwaysGiveValidUTF8) {
  // A constant seed gives the same bytes on each run, so a failure can be repeated. Unsigned
  // overflow wraps by definition.
  uint32_t x = 12345;
  std::string bytes;
  for (int i = 0; i < 4096; ++i) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat after short periods.
    bytes.push_back(static_cast<char>(x >> 24));
  }
  for (TextEncoding enc : {TextEncoding::kUTF8, TextEncoding::kUTF16LE, TextEncoding::k8Bit})
    EXPECT_TRUE(IsValidUTF8(DecodeAs(bytes, enc)));
}

}  // namespace
}  // namespace parlevo
