#include "reminder/format.hpp"

#include <gtest/gtest.h>

#include "reminder/config.hpp"

namespace parlevo::reminder {
namespace {

TEST(FormatTest, IndianGrouping) {
  struct Case {
    double amount;
    const char* want;
  };
  const Case cases[] = {{0, "0.00"},           {100, "100.00"},           {999.999, "1,000.00"},
                        {1234, "1,234.00"},    {100000, "1,00,000.00"},   {123456, "1,23,456.00"},
                        {-2500, "2,500.00"},   {12345678.9, "1,23,45,678.90"}, {1000000000, "1,00,00,00,000.00"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatINR(c.amount), c.want);
  }
}

TEST(FormatTest, CleanMobile) {
  struct Case {
    const char* text;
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
      {"+44 20 7946 0958", "442079460958"},
      {"1234567890123456", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CleanMobile(c.text), c.want);
  }
}

TEST(FormatTest, MessageFillsTheTemplate) {
  tally::PartyOverdue p{.PartyName = "Sharma Traders / Sharma & Sons",
                        .TotalOverdue = 12500,
                        .Bills = {{.BillRef = "INV-101", .BillDate = "05-Apr-2025", .OverdueDays = 10, .Amount = 10000},
                                  {.BillRef = "Ledger Balance", .BillDate = "15-Apr-2025", .OverdueDays = 1, .Amount = 2500}},
                        .CompanyName = "Acme Traders"};
  Config c = DefaultConfig();
  EXPECT_EQ(FormatMessage(c, p),
            "Dear Sharma Traders / Sharma & Sons,\n\nPlease find attached your outstanding payment statement from Acme "
            "Traders.\n\nTotal Overdue Amount: Rs. 12,500.00\n\nKindly arrange the payment at your earliest convenience. "
            "If already paid, please ignore this reminder.\n\nThank you,\nAcme Traders");
  c.Template = "{Hi|Hello} {PartyName}: {BillCount} bills {Unknown}\n{BillList}";
  std::string got = FormatMessage(c, p);
  std::string tail = " Sharma Traders / Sharma & Sons: 2 bills {Unknown}\n"
                     "\u2022 Inv #INV-101 (Date: 05-Apr-2025) : Rs. 10,000.00 (Overdue: 10 days)\n"
                     "\u2022 Inv #Ledger Balance (Date: 15-Apr-2025) : Rs. 2,500.00 (Overdue: 1 days)";
  EXPECT_TRUE(got == "Hi" + tail || got == "Hello" + tail) << got;
  c.Template = "";
  EXPECT_EQ(FormatMessage(c, p), "");
}

}  // namespace
}  // namespace parlevo::reminder
