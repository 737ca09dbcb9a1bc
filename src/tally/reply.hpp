// Reading Tally's export replies: the company list, the debtor ledgers and the outstanding bills.
// Records are only taken from BODY>DATA>COLLECTION below the root, so CMPINFO's counters (which
// carry the same tag names) are never mistaken for records.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "tally/overdue.hpp"

namespace parlevo::tally {

// Records of one reply together with the text they point into.
template <typename T>
struct Parsed {
  std::vector<T> records;
  std::shared_ptr<const void> storage;  // owns the reply text and the parsed tree
};

// The company names of a company-list reply, in reply order, empty names dropped.
Result<std::vector<std::string>> ParseCompanyList(std::string body);
// The ledgers of a ledger reply. Fails on an empty body, a reply that is not a Tally export
// (an HTML page, "Unknown Request"), a LINEERROR such as "Could not find Company", or XML
// that cannot be read.
Result<Parsed<LedgerRecord>> ParseLedgers(std::string body);
// The bills of a bill reply. Fails like ParseLedgers, also on a reply that does not parse to its
// end.
Result<Parsed<BillRecord>> ParseBills(std::string body);

}  // namespace parlevo::tally
