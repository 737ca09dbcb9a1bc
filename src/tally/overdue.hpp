// Overdue debtors: the records the reminders work on, and how they are computed from Tally's
// ledger and bill lists.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "tally/tally_parse.hpp"

namespace parlevo::tally {

// One overdue bill of a debtor. Dates are DD-Mon-YYYY.
struct OverdueBill {
  std::string PartyName;
  std::string BillRef;  // the bill's name, "Invoice" when it has none, "Ledger Balance" for the fallback
  std::string BillDate;
  std::string DueDate;
  int64_t OverdueDays = 0;  // at least 1
  double Amount = 0;        // rupees, above 0.01
  bool operator==(const OverdueBill&) const = default;
};

// One overdue debtor ledger of a company.
struct PartyOverdue {
  std::string PartyName;
  std::string Mobile;  // contact text as Tally holds it, trimmed, not normalised
  double TotalOverdue = 0;
  std::vector<OverdueBill> Bills;
  std::string CompanyName;
  // The ledger's balance is not backed by open bills (no bill-wise details, or credits cleared
  // them) and its own credit period does not say it is due: the one "Ledger Balance" entry is not
  // known to be overdue. Reminders leave such parties out unless the user asks for them.
  bool WithoutBillDetails = false;
  // Why the party cannot be reminded at all (an amount beyond kMaxAmount); it then has no bills.
  std::string Refused;
  // Open bills not yet due, filled by ComputeOutstanding only; OverdueDays holds minus the days
  // until each falls due (-1: due tomorrow).
  std::vector<OverdueBill> NotYetDue;
};

// Amounts above this many rupees are not believed: a reply carrying one is damaged or hostile.
inline constexpr double kMaxAmount = 1e13;
inline constexpr std::string_view kNoteWithoutBillDetails = "balance without bill details";

json::Ordered ToJSON(const OverdueBill& b);
json::Ordered ToJSON(const PartyOverdue& p);

// A debtor ledger as read from the reply; views into the reply's text.
struct LedgerRecord {
  std::string_view Name;            // resolved: NAME, then the NAME attribute, then NAME.LIST
  std::string_view Contact;         // first non-empty of mobile, phone, contact, trimmed
  std::string_view ClosingBalance;
  std::string_view CreditPeriod;    // the ledger's default credit period, BILLCREDITPERIOD
  std::string_view CreditPeriodP;   // its P attribute, where Tally writes a typed due date
};

// An outstanding bill as read from the reply; views into the reply's text.
struct BillRecord {
  std::string_view Name;
  std::string_view Parent;          // resolved: PARENT, LEDGERNAME, BILLPARTY
  std::string_view BillDate;
  std::string_view DueDate;         // BILLDUEDATE
  std::string_view CreditPeriod;    // BILLCREDITPERIOD text
  std::string_view CreditPeriodP;   // its P attribute, where Tally writes a typed due date
  std::string_view AmountText;      // first non-empty of closing balance, amount, BILLCL, opening balance
};

// The overdue parties of one company, in ledger order, as of the calendar date today.
// Bills are matched to ledgers by name without regard to case or surrounding spaces; credits
// clear the earliest debit bills first; a ledger's bills never add up to more than its balance.
// A ledger with a debit balance and no bill-wise details (or whose bills credits cleared) is
// reported once for its whole balance as "Ledger Balance": due from the date its own credit
// period holds when that date has come, left out when it has not, and otherwise marked
// WithoutBillDetails. One whose open bills are all not yet due is not overdue. A ledger with an
// amount beyond kMaxAmount is reported with Refused set and no bills. Linear in ledgers and bills.
std::vector<PartyOverdue> ComputeOverdue(std::span<const LedgerRecord> ledgers, std::span<const BillRecord> bills,
                                         std::string_view company, Date today);

// As ComputeOverdue, and also every party whose open bills are not yet due, with those bills in
// NotYetDue (such a party has no Bills and a TotalOverdue of 0).
std::vector<PartyOverdue> ComputeOutstanding(std::span<const LedgerRecord> ledgers, std::span<const BillRecord> bills,
                                             std::string_view company, Date today);

}  // namespace parlevo::tally
