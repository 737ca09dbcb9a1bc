/*
 * Tables of input text and wanted result check the balance, amount, credit period and date
 * readers, and fixed strings check XML escaping and reply normalization. An empty optional in a
 * table means that the text must be refused. The rows are compared for exact equality, and
 * SCOPED_TRACE names the text of a failing row.
 */
#include "tally/tally_parse.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace parlevo::tally {
namespace {

using namespace std::chrono;

TEST(TallyParseTest, Balances) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  // A minus sign or "Dr" makes the result positive, and "Cr" wins over a minus sign: "-1500 Cr" is
  // still -1500. A number too large for a double, such as -1e999, is refused instead of becoming
  // infinity.
  const Case cases[] = {
      {"-1,500.00", 1500},  {"1500.00", -1500},    {"1500 Dr", 1500},    {"1500 Cr", -1500},  {"-1500 Cr", -1500},
      {"15,000 Debit", 15000}, {" -15000.00", 15000}, {"Cr", std::nullopt}, {"-", std::nullopt}, {".", std::nullopt},
      {"", std::nullopt},   {"--5", std::nullopt},
      {"-1.5e3", 1500},     {"-1e308", 1e308},      {"1.5E3 Cr", -1500},  {"-1e999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseTallyBalance(c.text), c.want);
  }
}

TEST(TallyParseTest, Amounts) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  // Unlike a balance, an amount loses its minus sign: "-750" gives 750, and only a credit mark
  // makes it negative.
  const Case cases[] = {
      {"Rs. 1,234.50", 1234.5}, {"\u20B9 99", 99},        {"500 Cr", -500},       {"INR 2,000", 2000},
      {"1,23,456.50 Dr", 123456.5}, {"-750", 750},       {"credit 10", -10},     {"", std::nullopt},
      {"Rs.", std::nullopt},    {"1.2.3", 1.23},
      // Exponent notation is read as such, never with its "e" dropped (-1.5e3 is not 1.53).
      {"-1.5e3", 1500},         {"1E+05", 100000},     {"2.5e-1", 0.25},       {"-1e308", 1e308},
      {"1e400", std::nullopt},  {"5e", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseTallyAmount(c.text), c.want);
  }
}

TEST(TallyParseTest, CreditDays) {
  struct Case {
    const char* text;
    int64_t want;
  };
  // A month counts as 30 days, so 3 months are 90. A count of zero months is read as one month.
  const Case cases[] = {{"3 months", 90}, {"0 months", 30}, {"Month", 30}, {"2 Months", 60}, {"abc", 0},
                        {"30 Days", 30},  {"Net 15", 15},   {"", 0},       {" 45 Days ", 45}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseCreditDays(c.text), c.want);
  }
}

TEST(TallyParseTest, Dates) {
  struct Case {
    const char* text;
    std::optional<Date> want;
  };
  // Two-digit years from 70 on fall in the 1900s, and 68 becomes 2068. Days the month does not
  // have, such as 31 April, are refused, not rolled over.
  const Case cases[] = {
      {"20180331", 2018y / March / 31},        {"2025-04-01", 2025y / April / 1},
      {"05-Apr-2025", 2025y / April / 5},      {"5-apr-25", 2025y / April / 5},
      {"2-1-25", 2025y / January / 2},         {"31/04/2025", std::nullopt},
      {"1-Apr-2025 00:00:00", 2025y / April / 1}, {"15-September-2024", 2024y / September / 15},
      {"1/2/70", 1970y / February / 1},        {"01/02/68", 2068y / February / 1},
      {"2024/02/29", 2024y / February / 29},   {"29-Feb-2023", std::nullopt},
      {"30 Days", std::nullopt},               {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseTallyDate(c.text), c.want);
  }
  EXPECT_EQ(FormatTallyDate(2025y / April / 5), "05-Apr-2025");
}

TEST(TallyParseTest, XMLEscapeKeepsTextAndReplacesWhatXMLForbids) {
  EXPECT_EQ(xmlEscape("A & B <Co> \"x\" 'y'\t\n\r"), "A &amp; B &lt;Co&gt; &#34;x&#34; &#39;y&#39;&#x9;&#xA;&#xD;");
  EXPECT_EQ(xmlEscape("राम"), "राम");
  // The literals are joined at run time because a hex escape takes every hex digit after it:
  // "\xFFb" would be one escape.
  EXPECT_EQ(xmlEscape(std::string("a\x04") + "\xFF" + "b"), "a\uFFFD\uFFFDb");
}

TEST(TallyParseTest, NormalizeReplyDecodesUTF16AndDropsForbiddenCharacters) {
  std::string utf8 = "<A>x&#4; y&#x1F;&amp;&#65;\x02 राम</A>";
  std::string want = "<A>x y&amp;&#65; राम</A>";
  std::string plain = utf8;
  NormalizeReply(plain);
  EXPECT_EQ(plain, want);

  // Low byte first, which makes the text UTF-16LE.
  std::string le;
  for (char16_t u : std::u16string(u"<A>x&#4; y&#x1F;&amp;&#65;\x02 राम</A>")) {
    le += static_cast<char>(u & 0xFF);
    le += static_cast<char>(u >> 8);
  }
  std::string with_bom = "\xFF\xFE" + le;
  NormalizeReply(with_bom);
  EXPECT_EQ(with_bom, want);
  // Without a mark, the encoding has to be told from the text's own bytes.
  NormalizeReply(le);
  EXPECT_EQ(le, want);
}

}  // namespace
}  // namespace parlevo::tally
