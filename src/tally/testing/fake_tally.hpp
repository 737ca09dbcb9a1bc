// A fake Tally XML server for tests: a real HTTP server on 127.0.0.1 that answers the company,
// ledger and bill exports the way Tally does (CMPINFO counters, TYPE attributes, YYYYMMDD dates,
// negative debit balances, "&#4;", UDF: elements, typed due dates, UTF-16 on request), and can
// misbehave as Tally does (hang behind a dialog, HTML error pages, empty bodies, no company, a
// reply cut short, a runaway reply).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tally/tally_parse.hpp"

namespace httplib {
class Server;
}

namespace parlevo::tally::testing {

struct FakeLedger {
  std::string name;
  std::string mobile;          // LEDGERMOBILE
  std::string phone;           // LEDGERPHONE
  std::string closing;         // CLOSINGBALANCE text, Tally's sign: "-1500.00" is owed to the business
  bool name_in_list_only = false;  // the name only under LANGUAGENAME.LIST/NAME.LIST/NAME
  std::string contact;         // LEDGERCONTACT
  std::string credit_period;   // the ledger's BILLCREDITPERIOD ("30 Days"); empty for none
  std::optional<Date> typed_due;  // a due date typed as the ledger's credit period
};

struct FakeBill {
  std::string name;
  std::string parent;
  Date bill_date;
  std::string credit_period;       // "30 Days"; empty for none
  std::optional<Date> typed_due;   // BILLCREDITPERIOD holding a date, as Tally writes a typed due date
  std::string closing;             // "-10000.00" debit, "2000.00" credit (advance)
};

struct FakeCompany {
  std::string name;
  std::vector<FakeLedger> ledgers;
  std::vector<FakeBill> bills;
};

// The standard data set, dated relative to today (see fake_tally.cpp for what each party tests).
FakeCompany SampleCompany(Date today);
Date Today();
Date DaysAgo(int n);

enum class Mode {
  kNormal,
  kHang,       // accepts, reads the request, never answers (until the server stops)
  kHTML,       // an HTML error page with status 500
  kEmpty,      // 200 with an empty body
  kNoCompany,  // <LINEERROR>Could not find Company ''</LINEERROR>
  kCutBills,   // the bill reply ends in the middle of its second bill
};

// THREAD-SAFETY: setters may be called while requests are being served.
class FakeTally {
 public:
  FakeTally();
  ~FakeTally();
  FakeTally(const FakeTally&) = delete;
  FakeTally& operator=(const FakeTally&) = delete;

  int port() const { return port_; }
  void SetCompanies(std::vector<FakeCompany> companies);
  void SetMode(Mode m);
  // Replies in UTF-16LE, with or without a byte-order mark.
  void SetUTF16(bool on, bool bom = true);
  // Holds each reply this long, so that overlapping requests would be seen.
  void SetDelay(std::chrono::milliseconds d);
  // Pads every POST reply with an XML comment of this many bytes (a runaway reply).
  void SetPadding(size_t bytes);
  // A payment against bill name: its closing becomes closing ("-4000.00"; "0" takes the bill off
  // the outstanding list) and its ledger's closing balance moves by the same amount. False when
  // no company has the bill.
  bool SetBillClosing(std::string_view name, std::string_view closing);

  int Requests() const { return requests_.load(); }
  // The most requests ever served at the same moment.
  int MaxInFlight() const { return max_in_flight_.load(); }
  std::vector<std::string> Bodies() const;

  // The three replies, as UTF-8 text.
  static std::string CompaniesXML(const std::vector<FakeCompany>& companies);
  static std::string LedgersXML(const FakeCompany& c);
  static std::string BillsXML(const FakeCompany& c);

 private:
  std::string Answer(const std::string& request, int* status, std::string* content_type);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;                  // guarded by mu_
  std::vector<FakeCompany> companies_;     // guarded by mu_
  Mode mode_ = Mode::kNormal;              // guarded by mu_
  bool utf16_ = false, bom_ = true;        // guarded by mu_
  std::chrono::milliseconds delay_{0};     // guarded by mu_
  size_t padding_ = 0;                     // guarded by mu_
  std::vector<std::string> bodies_;        // guarded by mu_

  std::atomic<int> requests_{0};
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
};

}  // namespace parlevo::tally::testing
