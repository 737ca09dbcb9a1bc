/*
 * Checks which parties ComputeOverdue reports and with what amounts, due dates and refusals, on
 * small hand-built ledgers and bills. Four of the tests pass strings to Compute, which builds one
 * ledger and its bills and runs the calculation for kToday; the credit period test builds its
 * ledger itself, as Compute sets no credit period. The expected values are worked out for that
 * fixed day, so changing it shifts the day counts and the dates that default to today. Debits are
 * written with a minus sign and credits without one or with "Cr".
 */
#include "tally/overdue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace parlevo::tally {
namespace {

using namespace std::chrono;

constexpr Date kToday = 2025y / June / 15;

struct Bill {
  std::string name, bill_date, due, credit, amount;
};

// Bills name their party " party " while the ledger defaults to "Party", so every test with bills
// also relies on matching without regard to case or outer spaces. The records are views into the
// arguments, which outlive the call; the returned parties own their strings.
std::vector<PartyOverdue> Compute(const std::string& balance, const std::vector<Bill>& bills,
                                  const std::string& ledger = "Party") {
  std::vector<LedgerRecord> ledgers{{.Name = ledger, .Contact = "98765 43210", .ClosingBalance = balance}};
  std::vector<BillRecord> recs;
  for (const auto& b : bills)
    recs.push_back({.Name = b.name, .Parent = " party ", .BillDate = b.bill_date, .DueDate = b.due,
                    .CreditPeriod = b.credit, .AmountText = b.amount});
  return ComputeOverdue(ledgers, recs, "Acme", kToday);
}

std::vector<double> Amounts(const PartyOverdue& p) {
  std::vector<double> v;
  for (const auto& b : p.Bills) v.push_back(b.Amount);
  return v;
}

// The wanted amounts are what is left of each bill in date order; a bill cleared in full is
// absent, not listed as 0.
TEST(OverdueTest, CreditsAndTheBalanceCapComeOffTheEarliestBills) {
  struct Case {
    const char* name;
    std::string balance;
    std::vector<Bill> bills;
    std::vector<double> want;
  };
  // In the first case 6000 + 7000 exceeds the balance of 10000 by 3000, which comes off A and
  // leaves 3000 and 7000. In the third, the credit of 1000 clears A's 500, and its other 500
  // brings B from 1500 down to 1000. In the last, 0.01 itself is still too small to count.
  const Case cases[] = {
      {"cap takes the excess from the first bill", "-10000",
       {{"A", "20250101", "", "", "-6000"}, {"B", "20250102", "", "", "-7000"}}, {3000, 7000}},
      {"credit clears part of the first bill", "-5000",
       {{"A", "20250101", "", "", "-4000"}, {"B", "20250102", "", "", "-3000"}, {"C", "20250103", "", "", "2000"}},
       {2000, 3000}},
      {"credit larger than the first bill", "-1000",
       {{"A", "20250101", "", "", "-500"}, {"B", "20250102", "", "", "-1500"}, {"C", "20250103", "", "", "1000 Cr"}},
       {1000}},
      {"unreadable and tiny amounts are ignored", "-700",
       {{"A", "20250101", "", "", "abc"}, {"B", "20250102", "", "", "-0.01"}, {"C", "20250103", "", "", "-700"}}, {700}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Compute(c.balance, c.bills);
    ASSERT_EQ(got.size(), 1u);
    // Comparing doubles exactly works because these are whole rupees, which a double holds without
    // rounding.
    EXPECT_EQ(Amounts(got[0]), c.want);
    double sum = 0;
    for (double a : c.want) sum += a;
    EXPECT_DOUBLE_EQ(got[0].TotalOverdue, sum);
  }
}

TEST(OverdueTest, DueDatesAndOverdueDays) {
  struct Case {
    const char* name;
    Bill bill;
    int64_t want_days;  // 0: not overdue
    const char* want_due;
  };
  // Days are the plain difference from 15 June with a floor of 1, so due today and due yesterday
  // both give 1. Thirty days from 1 May is 31 May, 15 days before kToday. A bill with neither due
  // date nor credit period falls due on its bill date, which is why one dated 16 June is not yet
  // overdue.
  const Case cases[] = {
      {"due today counts one day", {"A", "15-Jun-2025", "", "", "-100"}, 1, "15-Jun-2025"},
      {"due yesterday counts one day", {"A", "20250614", "", "", "-100"}, 1, "14-Jun-2025"},
      {"credit days from the bill date", {"A", "20250501", "", "30 Days", "-100"}, 15, "31-May-2025"},
      {"explicit due date wins", {"A", "20250501", "20250605", "30 Days", "-100"}, 10, "05-Jun-2025"},
      {"a typed due date in the credit period is the due date", {"A", "20180101", "", "31-Mar-2018", "-100"},
       (sys_days(kToday) - sys_days(2018y / March / 31)).count(), "31-Mar-2018"},
      {"no bill date counts from today", {"A", "", "", "", "-100"}, 1, "15-Jun-2025"},
      {"due tomorrow is not overdue", {"A", "20250616", "", "", "-100"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Compute("-100", {c.bill});
    if (c.want_days == 0) {
      EXPECT_TRUE(got.empty()) << "a ledger whose open bills are not yet due is not overdue";
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].Bills.size(), 1u);
    EXPECT_EQ(got[0].Bills[0].BillRef, "A");
    EXPECT_EQ(got[0].Bills[0].OverdueDays, c.want_days);
    EXPECT_EQ(got[0].Bills[0].DueDate, c.want_due);
  }
}

TEST(OverdueTest, LedgerBalanceFallbackAndSkippedLedgers) {
  // No bill-wise details: the whole balance, but not known to be overdue.
  auto none = Compute("-2,500.00", {});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].Bills[0], (OverdueBill{.PartyName = "Party", .BillRef = "Ledger Balance", .BillDate = "15-Jun-2025",
                                           .DueDate = "15-Jun-2025", .OverdueDays = 1, .Amount = 2500}));
  EXPECT_TRUE(none[0].WithoutBillDetails);
  EXPECT_EQ(ToJSON(none[0])["note"], "balance without bill details");
  EXPECT_EQ(none[0].TotalOverdue, 2500);
  EXPECT_EQ(none[0].CompanyName, "Acme");
  EXPECT_EQ(none[0].Mobile, "98765 43210");

  // Credits cleared every bill but the ledger is still in debit.
  auto cleared = Compute("-300", {{"A", "20250101", "", "", "-500"}, {"C", "20250102", "", "", "500"}});
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0].Bills[0].BillRef, "Ledger Balance");
  EXPECT_TRUE(cleared[0].WithoutBillDetails);
  EXPECT_EQ(cleared[0].TotalOverdue, 300);

  // An unnamed bill is an "Invoice".
  auto unnamed = Compute("-100", {{"", "20250101", "", "", "-100"}});
  EXPECT_EQ(unnamed[0].Bills[0].BillRef, "Invoice");

  // Nothing is reported, despite an open bill, for a credit balance, a debit of just 0.01, an
  // empty balance or one without digits.
  for (const char* balance : {"1500.00", "-0.01", "", "Cr"}) {
    SCOPED_TRACE(balance);
    EXPECT_TRUE(Compute(balance, {{"A", "20250101", "", "", "-100"}}).empty());
  }
  // A ledger whose name is only spaces is left out even with a debit balance.
  EXPECT_TRUE(Compute("-100", {}, "  ").empty());
}

TEST(OverdueTest, ABalanceWithoutBillsIsDueOnlyByTheLedgersOwnCreditPeriod) {
  struct Case {
    const char* name;
    std::string credit, credit_p;
    bool listed, without_details;
    std::string due;
    int64_t days;
  };
  // Only a typed date can settle whether the balance is due: 5 June gives 10 days, while "30 Days"
  // has no bill date to start from and is treated like no credit period. A date still to come
  // drops the ledger entirely.
  const Case cases[] = {
      {"no credit period", "", "", true, true, "15-Jun-2025", 1},
      {"days without a date to count from", "30 Days", "", true, true, "15-Jun-2025", 1},
      {"typed due date passed", "05-Jun-2025", "05-Jun-2025", true, false, "05-Jun-2025", 10},
      {"typed due date only in the P attribute", "", "10-Jun-2025", true, false, "10-Jun-2025", 5},
      {"typed due date today", "15-Jun-2025", "", true, false, "15-Jun-2025", 1},
      {"typed due date to come", "20-Jun-2025", "20-Jun-2025", false, false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<LedgerRecord> ledgers{{.Name = "Cash Party", .Contact = "9876543210", .ClosingBalance = "-4000",
                                       .CreditPeriod = c.credit, .CreditPeriodP = c.credit_p}};
    auto got = ComputeOverdue(ledgers, {}, "Acme", kToday);
    ASSERT_EQ(got.size(), c.listed ? 1u : 0u);
    // An unlisted ledger leaves got empty, so the checks on got[0] must not run.
    if (!c.listed) continue;
    EXPECT_EQ(got[0].WithoutBillDetails, c.without_details);
    EXPECT_EQ(got[0].Bills[0].DueDate, c.due);
    EXPECT_EQ(got[0].Bills[0].OverdueDays, c.days);
  }
}

TEST(OverdueTest, AmountsBeyondBeliefAreRefusedNamingTheParty) {
  struct Case {
    const char* name;
    std::string balance;
    std::vector<Bill> bills;
    const char* refused;  // empty: accepted
  };
  // A 1 followed by 60 zeros is 1e60 in plain digits, so the limit is tested apart from exponent
  // parsing.
  const std::string sixty_one_digits = "-1" + std::string(60, '0') + ".00";
  const Case cases[] = {
      {"balance in plain digits", sixty_one_digits, {}, "amount out of range: closing balance -1000000"},
      {"balance in exponent notation", "-1e60", {}, "amount out of range: closing balance -1e60"},
      {"bill in exponent notation", "-5000", {{"X-1", "20250101", "", "", "-1.0E+60"}}, "amount out of range: bill X-1 -1.0E+60"},
      {"a credit bill as large", "-5000", {{"C-1", "20250101", "", "", "2e14"}}, "amount out of range: bill C-1 2e14"},
      {"at the bound", "-10000000000000", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Compute(c.balance, c.bills);
    ASSERT_EQ(got.size(), 1u);
    // Only the start is compared, so the long number need not be spelled out. An empty prefix
    // matches any text, which is why the accepted case needs its own check below that Refused is
    // empty. That case sits exactly on kMaxAmount, 1e13, and shows that the limit itself is
    // allowed.
    EXPECT_TRUE(got[0].Refused.starts_with(c.refused)) << got[0].Refused;
    if (*c.refused) EXPECT_TRUE(got[0].Bills.empty());
    else EXPECT_TRUE(got[0].Refused.empty());
  }
}

}  // namespace
}  // namespace parlevo::tally
