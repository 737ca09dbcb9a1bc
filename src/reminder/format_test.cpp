/*
 * Checks the reminder texts from the outside: rupee amounts, mobile numbers picked out of contact
 * fields, and whole messages filled from templates. The amount and number tests walk tables of
 * input and expected result, while the message tests build a party with its bills by hand and pass
 * it in with a config. Expected messages are spelled out in full where the default templates are
 * used, so rewording those templates means changing the strings here too. Each test builds its own
 * data, so they can run in any order.
 */
#include "reminder/format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "reminder/config.hpp"

namespace parlevo::reminder {
namespace {

TEST(FormatTest, IndianGrouping) {
  struct Case {
    double amount;
    // Null where the digits are not worth spelling out; such a row is checked only for its ending
    // and length.
    const char* want;
  };
  // Rounding comes before grouping: 999.999 is first printed as "1000.00", and only then does its
  // fourth digit earn a comma. 12345678.9 splits off 678, then 45, 23 and 1 from the right.
  // Infinity and NaN are replaced by 0 before printing.
  const Case cases[] = {{0, "0.00"},           {100, "100.00"},           {999.999, "1,000.00"},
                        {1234, "1,234.00"},    {100000, "1,00,000.00"},   {123456, "1,23,456.00"},
                        {-2500, "2,500.00"},   {12345678.9, "1,23,45,678.90"}, {1000000000, "1,00,00,00,000.00"},
                        // Far past any real amount: long text, never a crash.
                        {1e60, nullptr},       {-1e308, nullptr},         {std::numeric_limits<double>::infinity(), "0.00"},
                        {std::nan(""), "0.00"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.amount);
    std::string got = formatINR(c.amount);
    if (c.want) EXPECT_EQ(got, c.want);
    else EXPECT_TRUE(got.ends_with(".00") && got.size() > 60) << got;
  }
}

TEST(FormatTest, CleanMobile) {
  struct Case {
    const char* text;
    // An optional keeps "no number" apart from an empty string, so the empty field must give
    // nullopt and not "".
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"98765 43210", "919876543210"},
      {"+91-9876543210", "919876543210"},
      {"09876543210", "919876543210"},
      {"022-2345678 / 9876543210", "919876543210"},
      {"9876543210, 9123456780", "919876543210"},
      {"022-2345678", std::nullopt},
      {"5876543210", std::nullopt},
      {"", std::nullopt},
      {"1234567890123456", std::nullopt},
      {"+91 98765 43210", "919876543210"},
      {"91 9876543210", "919876543210"},
      {"098765 43210", "919876543210"},
      {"9876-543210", "919876543210"},
      // Landlines whose trunk zero, once stripped, leaves ten digits beginning with 6 to 9.
      {"080-41234567", std::nullopt},
      {"079-26543210", std::nullopt},
      {"(0712) 2345678", std::nullopt},
      {"+91 80 4123 4567", std::nullopt},
      {"080-41234567 / 9123456780", "919123456780"},
      // Only Indian mobiles are recipients.
      {"+44 20 7946 0958", std::nullopt},
      {"0091 98765 43210", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CleanMobile(c.text), c.want);
  }
}

TEST(FormatTest, MessageFillsTheTemplate) {
  // The total is given separately because the formatter prints TotalOverdue as it stands and never
  // adds up the bills.
  tally::PartyOverdue p{.PartyName = "Sharma Traders / Sharma & Sons",
                        .TotalOverdue = 12500,
                        .Bills = {{.BillRef = "INV-101", .BillDate = "05-Apr-2025", .OverdueDays = 10, .Amount = 10000},
                                  {.BillRef = "Ledger Balance", .BillDate = "15-Apr-2025", .OverdueDays = 1, .Amount = 2500}},
                        .CompanyName = "Acme Traders"};
  Config c = DefaultConfig();
  // No link is passed, so the default template loses its UPI line before the placeholders are
  // filled.
  EXPECT_EQ(FormatMessage(c, p),
            "Dear Sharma Traders / Sharma & Sons,\n\nPlease find attached your outstanding payment statement from Acme "
            "Traders.\n\nTotal Overdue Amount: Rs. 12,500.00\n\nKindly arrange the payment at your earliest convenience. "
            "If already paid, please ignore this reminder.\n\nThank you,\nAcme Traders");
  // {Unknown} is no placeholder and offers no alternatives, so it must come through both the
  // filling and the spintax step unchanged.
  c.Template = "{Hi|Hello} {PartyName}: {BillCount} bills {Unknown}\n{BillList}";
  std::string got = FormatMessage(c, p);
  std::string tail = " Sharma Traders / Sharma & Sons: 2 bills {Unknown}\n"
                     "\u2022 Inv #INV-101 (Date: 05-Apr-2025) : Rs. 10,000.00 (Overdue: 10 days)\n"
                     "\u2022 Inv #Ledger Balance (Date: 15-Apr-2025) : Rs. 2,500.00 (Overdue: 1 days)";
  // The spintax group may resolve to either greeting, so both are accepted; the rest of the text
  // is fixed.
  EXPECT_TRUE(got == "Hi" + tail || got == "Hello" + tail) << got;
  c.Template = "";
  EXPECT_EQ(FormatMessage(c, p), "");
}

// With a UPI ID the default text carries the link; without one its line goes, leaving no gap.
TEST(FormatTest, UPILinkLine) {
  tally::PartyOverdue p{.PartyName = "Gupta Stores",
                        .TotalOverdue = 1500.5,
                        .Bills = {{.BillRef = "G-1", .BillDate = "01-Dec-2026", .DueDate = "08-Dec-2026", .OverdueDays = 7, .Amount = 1500.5}},
                        .CompanyName = "Acme"};
  Config c = DefaultConfig();
  std::string with = FormatMessage(c, p, "upi://pay?pa=ab@upi&pn=Acme&am=1500.50&cu=INR");
  EXPECT_NE(with.find("Total Overdue Amount: Rs. 1,500.50\nPay by UPI: upi://pay?pa=ab@upi&pn=Acme&am=1500.50&cu=INR\n\nKindly"),
            std::string::npos) << with;
  std::string without = FormatMessage(c, p);
  EXPECT_NE(without.find("Total Overdue Amount: Rs. 1,500.50\n\nKindly"), std::string::npos) << without;
  // The label "Pay by UPI:" has to go along with the link, as the whole line is cut and not just
  // the placeholder.
  EXPECT_EQ(without.find("UPI"), std::string::npos);
  struct Case {
    const char* templ;
    const char* want;
  };
  // The second row leaves "A\n" once its last line is dropped, and the line feed is then removed
  // too. The third has no earlier output to trim, and the fourth shows that ordinary blank lines
  // survive.
  const Case cases[] = {{"A\n{UPILink}\nB", "A\nB"}, {"A\nPay: {UPILink}", "A"}, {"{UPILink}", ""}, {"A\n\nB", "A\n\nB"}};
  for (const auto& k : cases) EXPECT_EQ(WithoutUPILines(k.templ), k.want) << k.templ;
  // The gentle note lists due dates and names the earliest.
  tally::PartyOverdue soon{.PartyName = "Gupta Stores", .TotalOverdue = 3000,
                           .Bills = {{.BillRef = "G-7", .BillDate = "01-Dec-2026", .DueDate = "20-Dec-2026", .OverdueDays = -5, .Amount = 1000},
                                     {.BillRef = "G-8", .BillDate = "02-Dec-2026", .DueDate = "17-Dec-2026", .OverdueDays = -2, .Amount = 2000}},
                           .CompanyName = "Acme"};
  // The earlier due date sits in the second bill on purpose: the first sets 20-Dec at -5, then -2
  // is greater and replaces it with 17-Dec. Taking the first bill's date, or comparing only
  // against the starting 0, would fail here.
  EXPECT_EQ(FormatBeforeDueMessage(c, soon),
            "Dear Gupta Stores,\n\nA friendly note that Rs. 3,000.00 to Acme falls due on 17-Dec-2026:\n"
            "\u2022 Inv #G-7 (Date: 01-Dec-2026) : Rs. 1,000.00 (Due: 20-Dec-2026)\n"
            "\u2022 Inv #G-8 (Date: 02-Dec-2026) : Rs. 2,000.00 (Due: 17-Dec-2026)\n\n"
            "If already paid, please ignore this note.\n\nThank you,\nAcme");
}

}  // namespace
}  // namespace parlevo::reminder
