/*
 * Works out what each ledger owes by setting its bills against its closing balance. Both public
 * functions run Compute and differ only in whether bills not yet due are returned. Compute groups
 * the bills by ledger, uses credits to clear debits, cuts the rest down to the balance and then
 * sorts what is left by due date. A ledger with a figure above kMaxAmount gives a record with a
 * reason in place of bills. ToJSON writes the records out but leaves NotYetDue aside.
 */
#include "tally/overdue.hpp"

#include <cmath>
#include <unordered_map>

#include "base/strings.hpp"

namespace parlevo::tally {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

// Amounts up to this size count as zero, which also swallows the small remainders of
// floating-point sums.
constexpr double kCent = 0.01;

double Round2(double x) { return std::round(x * 100) / 100; }

// Ledger names and the bills' parent names must both go through this, or a difference in case or
// outer spaces would part a bill from its ledger.
std::string Key(std::string_view name) { return ASCIILower(TrimASCIISpace(name)); }

// Takes up to pool from the bills in order; bills left at a cent or less are dropped.
std::vector<std::pair<const BillRecord*, double>> Absorb(std::vector<std::pair<const BillRecord*, double>> bills,
                                                         double pool) {
  std::vector<std::pair<const BillRecord*, double>> kept;
  kept.reserve(bills.size());
  // With bills of 100 and 50 and a pool of 120, the first is cleared and leaves 20 in the pool, so
  // the second is kept at 30. The order of the bills thus decides which are cleared first.
  for (auto& [bill, amount] : bills) {
    if (pool > 0) {
      if (amount <= pool) {
        pool -= amount;
        amount = 0;
      } else {
        amount -= pool;
        pool = 0;
      }
    }
    if (amount > kCent) kept.emplace_back(bill, Round2(amount));
  }
  return kept;
}

// The due date: BILLDUEDATE; else a date typed as the credit period; else the bill date plus the
// credit days.
sys_days DueDate(const BillRecord& b, sys_days bill_date) {
  // The first field that reads as a date wins, so a date typed as the credit period is taken
  // before the same text is tried as a number of days.
  if (auto d = ParseTallyDate(b.DueDate)) return sys_days(*d);
  if (auto d = ParseTallyDate(b.CreditPeriod)) return sys_days(*d);
  if (auto d = ParseTallyDate(b.CreditPeriodP)) return sys_days(*d);
  int64_t n = ParseCreditDays(b.CreditPeriod);
  // A credit of 30 days on a bill of 1 April falls due on 1 May. Zero or less makes the bill due
  // on its own date.
  return n > 0 ? bill_date + days(n) : bill_date;
}

}  // namespace

json::Ordered ToJSON(const OverdueBill& b) {
  json::Ordered j;
  j["party_name"] = b.PartyName;
  j["bill_ref"] = b.BillRef;
  j["bill_date"] = b.BillDate;
  j["due_date"] = b.DueDate;
  j["overdue_days"] = b.OverdueDays;
  j["amount"] = b.Amount;
  return j;
}

json::Ordered ToJSON(const PartyOverdue& p) {
  json::Ordered j;
  j["party_name"] = p.PartyName;
  j["mobile"] = p.Mobile;
  j["total_overdue"] = p.TotalOverdue;
  json::Ordered bills = json::Ordered::array();
  for (const auto& b : p.Bills) bills.push_back(ToJSON(b));
  j["bills"] = std::move(bills);
  j["company_name"] = p.CompanyName;
  // A refusal takes precedence, and the key is left out when there is nothing to say.
  if (!p.Refused.empty()) j["note"] = p.Refused;
  else if (p.WithoutBillDetails) j["note"] = kNoteWithoutBillDetails;
  return j;
}

namespace {

std::vector<PartyOverdue> Compute(std::span<const LedgerRecord> ledgers, std::span<const BillRecord> bills,
                                  std::string_view company, Date today_date, bool not_yet_due) {
  // Holds pointers into the caller's bills, which must stay in place until the function returns.
  std::unordered_map<std::string, std::vector<const BillRecord*>> by_ledger;
  by_ledger.reserve(ledgers.size());
  for (const BillRecord& b : bills) {
    std::string key = Key(b.Parent);
    if (!key.empty()) by_ledger[std::move(key)].push_back(&b);
  }
  const sys_days today(today_date);
  const std::string today_text = FormatTallyDate(today_date);

  std::vector<PartyOverdue> out;
  for (const LedgerRecord& ledger : ledgers) {
    std::string name(TrimASCIISpace(ledger.Name));
    if (name.empty()) continue;
    auto balance = ParseTallyBalance(ledger.ClosingBalance);
    // Passes over ledgers whose balance can't be read, is in credit or is no more than a cent.
    if (!balance || *balance <= kCent) continue;
    const double B = *balance;
    const std::string contact(TrimASCIISpace(ledger.Contact));
    auto refuse = [&](std::string why) {
      out.push_back(PartyOverdue{.PartyName = name, .Mobile = contact, .CompanyName = std::string(company),
                                 .Refused = std::move(why)});
    };
    if (B > kMaxAmount) {
      refuse("amount out of range: closing balance " + std::string(TrimASCIISpace(ledger.ClosingBalance)));
      continue;
    }

    std::vector<std::pair<const BillRecord*, double>> debits;
    double credit_pool = 0;
    const BillRecord* too_large = nullptr;
    if (auto it = by_ledger.find(Key(name)); it != by_ledger.end()) {
      for (const BillRecord* b : it->second) {
        auto amount = ParseTallyBalance(b->AmountText);
        if (!amount) amount = ParseTallyAmount(b->AmountText);
        if (!amount || std::fabs(*amount) <= kCent) continue;
        if (std::fabs(*amount) > kMaxAmount) {
          too_large = b;
          // One bill out of range refuses the whole ledger, since a total without it would be
          // wrong.
          break;
        }
        // The sign parts debits from credits; credits are gathered as one positive pool, not
        // matched to single bills.
        if (*amount > 0) debits.emplace_back(b, Round2(*amount));
        else credit_pool += -*amount;
      }
    }
    if (too_large) {
      refuse("amount out of range: bill " + std::string(TrimASCIISpace(too_large->Name)) + " " +
             std::string(TrimASCIISpace(too_large->AmountText)));
      continue;
    }
    auto open = Absorb(std::move(debits), credit_pool);
    double S = 0;
    for (const auto& [b, amount] : open) S += amount;
    // The bills can't owe more than the ledger does. With open bills of 100 and 50 and a balance
    // of 120, the surplus of 30 comes off the first, leaving 70 and 50. A balance above the sum
    // changes nothing here.
    if (B < S) open = Absorb(std::move(open), S - B);

    PartyOverdue party{.PartyName = name, .Mobile = contact, .CompanyName = std::string(company)};
    for (const auto& [b, amount] : open) {
      auto bill_date_parsed = ParseTallyDate(b->BillDate);
      // A bill without a readable date counts as dated today, so with no credit terms it is due
      // today.
      sys_days bill_date = bill_date_parsed ? sys_days(*bill_date_parsed) : today;
      sys_days due = DueDate(*b, bill_date);
      std::string ref(TrimASCIISpace(b->Name));
      // A bill due today is not skipped: it counts as overdue.
      if (due > today) {
        if (not_yet_due)
          party.NotYetDue.push_back(OverdueBill{.PartyName = name,
                                                .BillRef = ref.empty() ? "Invoice" : ref,
                                                .BillDate = FormatTallyDate(Date(bill_date)),
                                                .DueDate = FormatTallyDate(Date(due)),
                                                .OverdueDays = -(due - today).count(),
                                                .Amount = amount});
        continue;
      }
      // Due today gives 0, which is raised to 1 below, so a listed bill shows at least one day.
      // Bills not yet due carry a negative count instead, such as -5 when due in five days.
      int64_t overdue = (today - due).count();
      party.Bills.push_back(OverdueBill{.PartyName = name,
                                        .BillRef = ref.empty() ? "Invoice" : ref,
                                        .BillDate = FormatTallyDate(Date(bill_date)),
                                        .DueDate = FormatTallyDate(Date(due)),
                                        .OverdueDays = overdue < 1 ? 1 : overdue,
                                        .Amount = amount});
      party.TotalOverdue += amount;
    }
    if (party.Bills.empty()) {
      // Open bills that are simply not due yet mean nothing is overdue. Without bill-wise
      // details (or with every bill cleared by credits) the balance is owed, but not known to be
      // overdue (it may be today's purchase on credit) unless the ledger's own credit period is a
      // due date that has come.
      if (!open.empty()) {
        // NotYetDue is filled only for ComputeOutstanding, so ComputeOverdue leaves this ledger
        // out. These bills add nothing to TotalOverdue.
        if (!party.NotYetDue.empty()) out.push_back(std::move(party));
        continue;
      }
      std::optional<Date> due = ParseTallyDate(ledger.CreditPeriod);
      if (!due) due = ParseTallyDate(ledger.CreditPeriodP);
      // A credit period that is a date still to come means the balance is not owed yet, so the
      // ledger is left out in both modes.
      if (due && sys_days(*due) > today) continue;
      const int64_t overdue = due ? (today - sys_days(*due)).count() : 0;
      // Without a due date the entry is dated today and shows one day, and this flag makes ToJSON
      // add the note that says why.
      party.WithoutBillDetails = !due;
      party.Bills.push_back(OverdueBill{.PartyName = name,
                                        .BillRef = "Ledger Balance",
                                        .BillDate = today_text,
                                        .DueDate = due ? FormatTallyDate(*due) : today_text,
                                        .OverdueDays = overdue < 1 ? 1 : overdue,
                                        .Amount = Round2(B)});
      party.TotalOverdue = B;
    }
    // Adding rounded amounts can still leave a binary remainder, so the total is rounded once
    // more.
    party.TotalOverdue = Round2(party.TotalOverdue);
    out.push_back(std::move(party));
  }
  return out;
}

}  // namespace

std::vector<PartyOverdue> ComputeOverdue(std::span<const LedgerRecord> ledgers, std::span<const BillRecord> bills,
                                         std::string_view company, Date today) {
  return Compute(ledgers, bills, company, today, false);
}

std::vector<PartyOverdue> ComputeOutstanding(std::span<const LedgerRecord> ledgers, std::span<const BillRecord> bills,
                                             std::string_view company, Date today) {
  return Compute(ledgers, bills, company, today, true);
}

}  // namespace parlevo::tally
