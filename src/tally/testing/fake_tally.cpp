/*
 * Runs an HTTP server on a free local port that answers XML requests from companies held in
 * memory. The handler made in the constructor counts a request, gets the reply from Answer, which
 * goes by mode, request ID and company name, and then applies the delay, hang and UTF-16 settings
 * before sending it. Tests change the settings and data while server threads are answering, so
 * both are guarded by mu_, and cv_ wakes held requests when the mode changes or the server shuts
 * down.
 */
#include "tally/testing/fake_tally.hpp"

#include <httplib.h>
#include <pugixml.hpp>

#include <cstdio>

#include "base/strings.hpp"
#include "base/time.hpp"

namespace parlevo::tally::testing {
namespace {

using namespace std::chrono;

// Zero-padded to eight digits, so 5 April 2025 becomes "20250405".
std::string Ymd(Date d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

// Tally's JD: days since 1899-12-31.
long JD(Date d) { return (sys_days(d) - sys_days(year(1899) / December / 31)).count(); }

// Apostrophes and ">" can stay because attribute values are written in double quotes. Control
// characters and UTF-8 bytes pass through unchanged.
std::string Esc(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

// Leaves ENVELOPE, BODY, DATA and COLLECTION open; the caller adds its records and must end with
// kTail, which closes them.
std::string Head(int companies, int ledgers, int bills) {
  return "<ENVELOPE>\r\n <HEADER>\r\n  <VERSION>1</VERSION>\r\n  <STATUS>1</STATUS>\r\n </HEADER>\r\n <BODY>\r\n  <DESC>\r\n"
         "   <CMPINFO>\r\n    <COMPANY>" + std::to_string(companies) + "</COMPANY>\r\n    <GROUP>0</GROUP>\r\n"
         "    <LEDGER>" + std::to_string(ledgers) + "</LEDGER>\r\n    <BILL>" + std::to_string(bills) + "</BILL>\r\n"
         "    <VOUCHER>85</VOUCHER>\r\n   </CMPINFO>\r\n  </DESC>\r\n  <DATA>\r\n   <COLLECTION ISMSTDEPTYPE=\"Yes\">\r\n";
}
constexpr const char* kTail = "   </COLLECTION>\r\n  </DATA>\r\n </BODY>\r\n</ENVELOPE>\r\n";

// Expects well-formed UTF-8, since the kind of each byte is not checked.
std::string ToUTF16LE(const std::string& s, bool bom) {
  std::string out;
  if (bom) out += "\xFF\xFE";
  auto put = [&](char32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>((u >> 8) & 0xFF);
  };
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    char32_t cp;
    size_t n;
    // The first byte gives the length and the top bits of the character, and each further byte
    // adds six bits. For E0 A4 B0 the value goes 0, 0x24, 0x930, written as the bytes 30 09.
    if (b < 0x80) cp = b, n = 1;
    else if (b < 0xE0) cp = b & 0x1F, n = 2;
    else if (b < 0xF0) cp = b & 0x0F, n = 3;
    else cp = b & 0x07, n = 4;
    // The bound on i + k keeps a sequence cut off at the end from being read past the string.
    for (size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      // Characters above U+FFFF take two units: U+1F600 leaves 0xF600, which splits into 0xD83D
      // and 0xDE00.
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

}  // namespace

Date Today() {
  LocalTime t = ToLocal(SystemNow());
  return Date{year(t.year), month(static_cast<unsigned>(t.month)), day(static_cast<unsigned>(t.day))};
}

// The date goes through sys_days because year_month_day has no arithmetic in days.
Date DaysAgo(int n) { return Date(sys_days(Today()) - days(n)); }

// All dates are counted back from today, so what is overdue stays the same whatever day the tests
// run. Bills belong to a ledger only through its name in parent.
FakeCompany SampleCompany(Date today) {
  auto ago = [&](int n) { return Date(sys_days(today) - days(n)); };
  FakeCompany c{.name = "Acme Traders"};
  // One bill 10 days overdue, one not yet due: only the first is owed now.
  c.ledgers.push_back({.name = "Sharma Traders", .mobile = "98765 43210", .closing = "-15000.00"});
  // Billed 40 days ago with 30 days of credit, so due 10 days ago.
  c.bills.push_back({.name = "INV-101", .parent = "Sharma Traders", .bill_date = ago(40), .credit_period = "30 Days", .closing = "-10000.00"});
  // Due in 25 days. The parent differs from the ledger name in case and has a trailing space, so
  // only a trimmed comparison that ignores case links them.
  c.bills.push_back({.name = "INV-140", .parent = "sharma traders ", .bill_date = ago(5), .credit_period = "30 Days", .closing = "-5000.00"});
  // The same person behind a second ledger with no bill-wise details, whose own credit period
  // (a typed due date) has passed.
  c.ledgers.push_back({.name = "Sharma & Sons", .mobile = "+91-9876543210", .closing = "-2,500.00", .typed_due = ago(12)});
  // A typed due date, an undated credit period, an advance and a balance below the bills.
  c.ledgers.push_back({.name = "Gupta Stores", .phone = "022-2345678 / 9123456780", .closing = "-8000.00"});
  c.bills.push_back({.name = "G-1", .parent = "Gupta Stores", .bill_date = ago(60), .typed_due = ago(20), .closing = "-6000.00"});
  c.bills.push_back({.name = "G-2", .parent = "Gupta Stores", .bill_date = ago(50), .closing = "-7000.00"});
  // The advance has the opposite sign: the three bills add up to -11000, while the ledger's
  // balance is -8000.
  c.bills.push_back({.name = "ADV-1", .parent = "Gupta Stores", .bill_date = ago(45), .closing = "2000.00"});
  // Everything open is not yet due: not overdue at all.
  c.ledgers.push_back({.name = "Future Ltd", .mobile = "9000000001", .closing = "-3000.00"});
  c.bills.push_back({.name = "F-1", .parent = "Future Ltd", .bill_date = ago(1), .credit_period = "30 Days", .closing = "-3000.00"});
  // Money the business owes: never a debtor.
  c.ledgers.push_back({.name = "Advance Co", .mobile = "9000000002", .closing = "5000.00"});
  // Only a landline: listed as overdue, but no reminder can reach it.
  c.ledgers.push_back({.name = "Landline Only", .phone = "022-2345678", .closing = "-900.00"});
  // A Devanagari name that Tally gives only in its name list.
  c.ledgers.push_back({.name = "राम कुमार", .mobile = "9988776655", .closing = "-1200.00", .name_in_list_only = true});
  c.bills.push_back({.name = "R-1", .parent = "राम कुमार", .bill_date = ago(10), .credit_period = "5 Days", .closing = "-1200.00"});
  return c;
}

// Each company also carries a "&#4;" reference, which XML forbids, so a client has to remove it
// before a strict parser accepts the reply.
std::string FakeTally::CompaniesXML(const std::vector<FakeCompany>& companies) {
  std::string s = Head(0, 0, 0);
  for (const auto& c : companies) {
    s += "    <COMPANY NAME=\"" + Esc(c.name) + "\" RESERVEDNAME=\"\">\r\n";
    s += "     <NAME.LIST TYPE=\"String\">\r\n      <NAME>" + Esc(c.name) + "</NAME>\r\n     </NAME.LIST>\r\n";
    s += "     <UDF:PVXTAG.LIST DESC=\"`PvxTag`\" ISLIST=\"YES\" TYPE=\"String\" INDEX=\"1001\">\r\n"
         "      <UDF:PVXTAG DESC=\"`PvxTag`\">&#4; Not Applicable</UDF:PVXTAG>\r\n     </UDF:PVXTAG.LIST>\r\n";
    s += "    </COMPANY>\r\n";
  }
  return s + kTail;
}

std::string FakeTally::LedgersXML(const FakeCompany& c) {
  std::string s = Head(1, static_cast<int>(c.ledgers.size()), 0);
  int id = 200;
  for (const auto& l : c.ledgers) {
    // Without the NAME attribute, the name is found only in LANGUAGENAME.LIST further down.
    if (l.name_in_list_only) s += "    <LEDGER RESERVEDNAME=\"\">\r\n";
    else s += "    <LEDGER NAME=\"" + Esc(l.name) + "\" RESERVEDNAME=\"\">\r\n";
    s += "     <MASTERID TYPE=\"Number\"> " + std::to_string(++id) + "</MASTERID>\r\n";
    s += "     <GSTREGISTRATIONTYPE TYPE=\"String\">&#4; Not Applicable</GSTREGISTRATIONTYPE>\r\n";
    s += "     <LEDGERMOBILE TYPE=\"String\">" + Esc(l.mobile) + "</LEDGERMOBILE>\r\n";
    s += "     <LEDGERPHONE TYPE=\"String\">" + Esc(l.phone) + "</LEDGERPHONE>\r\n";
    if (!l.contact.empty()) s += "     <LEDGERCONTACT TYPE=\"String\">" + Esc(l.contact) + "</LEDGERCONTACT>\r\n";
    // A typed due date wins over a credit period, and only it gets a JD attribute: 5 April 2025
    // gives 45751. With neither, the element is left out.
    if (l.typed_due) {
      std::string p = FormatTallyDate(*l.typed_due);
      s += "     <BILLCREDITPERIOD TYPE=\"Due Date\" JD=\"" + std::to_string(JD(*l.typed_due)) + "\" P=\"" + p + "\">" + p +
           "</BILLCREDITPERIOD>\r\n";
    } else if (!l.credit_period.empty()) {
      s += "     <BILLCREDITPERIOD TYPE=\"Due Date\" P=\"" + l.credit_period + "\">" + l.credit_period + "</BILLCREDITPERIOD>\r\n";
    }
    s += "     <CLOSINGBALANCE TYPE=\"Amount\">" + Esc(l.closing) + "</CLOSINGBALANCE>\r\n";
    // A raw control byte, next to the character reference above, so that both forms of forbidden
    // character occur in one reply.
    s += "     <UDF:PVXNOTE.LIST DESC=\"`PvxNote`\" ISLIST=\"YES\" TYPE=\"String\">\r\n"
         "      <UDF:PVXNOTE DESC=\"`PvxNote`\">\x02raw control</UDF:PVXNOTE>\r\n     </UDF:PVXNOTE.LIST>\r\n";
    s += "     <LANGUAGENAME.LIST>\r\n      <NAME.LIST TYPE=\"String\">\r\n       <NAME>" + Esc(l.name) +
         "</NAME>\r\n      </NAME.LIST>\r\n     </LANGUAGENAME.LIST>\r\n";
    s += "     <BILLALLOCATIONS.LIST>      </BILLALLOCATIONS.LIST>\r\n";
    s += "    </LEDGER>\r\n";
  }
  return s + kTail;
}

// PARENT is the bill's only link to its ledger and is written exactly as stored, with its case and
// spaces.
std::string FakeTally::BillsXML(const FakeCompany& c) {
  std::string s = Head(1, 0, static_cast<int>(c.bills.size()));
  for (const auto& b : c.bills) {
    s += "    <BILL NAME=\"" + Esc(b.name) + "\" RESERVEDNAME=\"\">\r\n";
    s += "     <PARENT TYPE=\"String\">" + Esc(b.parent) + "</PARENT>\r\n";
    s += "     <BILLDATE TYPE=\"Date\">" + Ymd(b.bill_date) + "</BILLDATE>\r\n";
    // The same order as for ledgers: a typed date first, then a credit period, else no element.
    if (b.typed_due) {
      std::string p = FormatTallyDate(*b.typed_due);
      s += "     <BILLCREDITPERIOD TYPE=\"Due Date\" JD=\"" + std::to_string(JD(*b.typed_due)) + "\" P=\"" + p + "\">" + p +
           "</BILLCREDITPERIOD>\r\n";
    } else if (!b.credit_period.empty()) {
      s += "     <BILLCREDITPERIOD TYPE=\"Due Date\" P=\"" + b.credit_period + "\">" + b.credit_period + "</BILLCREDITPERIOD>\r\n";
    }
    s += "     <CLOSINGBALANCE TYPE=\"Amount\">" + b.closing + "</CLOSINGBALANCE>\r\n";
    s += "     <OPENINGBALANCE TYPE=\"Amount\"></OPENINGBALANCE>\r\n";
    s += "    </BILL>\r\n";
  }
  return s + kTail;
}

// Changes the first bill of that name and moves its ledger's balance by the same difference, so
// the two stay in step. Setting INV-101 from -10000.00 to -4000.00 is a change of 6000 and takes
// the ledger from -15000.00 to -9000.00. Returns false when no bill has the name.
bool FakeTally::SetBillClosing(std::string_view name, std::string_view closing) {
  // A test's typo must not take the server down: an amount that is not one is refused.
  try {
    (void)std::stod(std::string(closing));
  } catch (const std::exception&) {
    return false;
  }
  std::lock_guard lock(mu_);
  // Stored balances may contain commas, at which stod would stop: "-2,500.00" would read as -2.
  // Empty or unreadable text counts as 0.
  auto num = [](std::string t) {
    std::erase(t, ',');
    try {
      return t.empty() ? 0.0 : std::stod(t);
    } catch (const std::exception&) {
      return 0.0;
    }
  };
  for (auto& c : companies_) {
    for (auto it = c.bills.begin(); it != c.bills.end(); ++it) {
      if (it->name != name) continue;
      const double change = std::stod(std::string(closing)) - num(it->closing);
      for (auto& l : c.ledgers) {
        // Trimmed and without regard to case, so the parent "sharma traders " finds "Sharma
        // Traders".
        if (ASCIILower(TrimASCIISpace(l.name)) != ASCIILower(TrimASCIISpace(it->parent))) continue;
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.2f", num(l.closing) + change);
        l.closing = buf;
      }
      // A bill brought to zero is settled and disappears from the list. Erasing invalidates the
      // iterator, so the function must return right after it.
      if (std::stod(std::string(closing)) == 0) c.bills.erase(it);
      else it->closing = std::string(closing);
      return true;
    }
  }
  return false;
}

FakeTally::FakeTally() : server_(std::make_unique<httplib::Server>()) {
  companies_.push_back(SampleCompany(Today()));
  // Several workers let requests overlap, so max_in_flight_ can rise above one and a held request
  // does not block the others.
  server_->new_task_queue = [] { return new httplib::ThreadPool(4); };
  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    int now = ++in_flight_;
    // Raises the recorded maximum without a lock. A failed exchange reloads seen, and the loop
    // ends once the stored value is at least now, so a higher count from another thread is never
    // overwritten.
    for (int seen = max_in_flight_.load(); now > seen && !max_in_flight_.compare_exchange_weak(seen, now);) {
    }
    ++requests_;
    int status = 200;
    std::string type = "text/xml; charset=utf-8";
    // Answer locks mu_ itself, so it has to run before the lock below is taken.
    std::string body = req.method == "GET" ? "<RESPONSE>TallyPrime Server is Running</RESPONSE>" : Answer(req.body, &status, &type);
    {
      std::unique_lock lock(mu_);
      // Recorded before the waits, so a test can see the request while its reply is still held
      // back.
      if (req.method == "POST") bodies_.push_back(req.body);
      // Waiting releases mu_, so other requests and the setters go on; shutdown ends the delay
      // early.
      cv_.wait_for(lock, delay_, [&] { return stopping_; });
      // The reply was built before the wait, so a released request gets the data as it was when
      // the request came in.
      if (mode_ == Mode::kHang) cv_.wait(lock, [&] { return stopping_ || mode_ != Mode::kHang; });
      // Error pages and empty replies keep their bytes and their content type.
      if (utf16_ && status == 200 && !body.empty()) {
        body = ToUTF16LE(body, bom_);
        type = "text/xml; charset=utf-16";
      }
    }
    --in_flight_;
    res.status = status;
    res.set_content(body, type);
  };
  server_->Get("/", serve);
  server_->Post("/", serve);
  // Binding comes before the thread starts, so port_ is already known when the constructor
  // returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing until the server runs, so a fake stopped at once would never end.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeTally::~FakeTally() {
  {
    // Held handlers must be told to finish before the server is stopped, or the join below would
    // wait for them.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

// The mode is looked at first, so the error modes answer without reading the request. The hang and
// cut modes take the default branch and go on to a normal reply.
std::string FakeTally::Answer(const std::string& request, int* status, std::string* content_type) {
  std::lock_guard lock(mu_);
  switch (mode_) {
    case Mode::kHTML:
      *status = 500;
      *content_type = "text/html";
      return "<!DOCTYPE html>\n<html><head><title>500 Internal Server Error</title></head>\n<body><h1>Internal Server "
             "Error</h1></body></html>\n";
    case Mode::kEmpty:
      return "";
    case Mode::kNoCompany:
      return "<ENVELOPE><HEADER><VERSION>1</VERSION><STATUS>0</STATUS></HEADER><BODY><DATA><LINEERROR>Could not find "
             "Company ''</LINEERROR></DATA></BODY></ENVELOPE>";
    default:
      break;
  }
  pugi::xml_document doc;
  if (!doc.load_string(request.c_str())) return "<RESPONSE>Unknown Request, cannot be processed</RESPONSE>";
  auto env = doc.child("ENVELOPE");
  // pugixml gives null nodes for missing elements and empty text for those, so an incomplete
  // request ends in one of the error replies below.
  std::string id = env.child("HEADER").child("ID").text().get();
  std::string company = env.child("BODY").child("DESC").child("STATICVARIABLES").child("SVCURRENTCOMPANY").text().get();
  // The padding is an XML comment before the body, so the reply grows by padding_ + 7 bytes while
  // its data stays the same.
  auto padded = [&](std::string reply) {
    if (padding_ == 0) return reply;
    size_t at = reply.find("<BODY>");
    return reply.insert(at, "<!--" + std::string(padding_, 'x') + "-->");
  };
  if (id == "PVXCompanyList") return padded(CompaniesXML(companies_));
  for (const auto& c : companies_) {
    // The name must match exactly, including case and spaces.
    if (c.name != company) continue;
    if (id == "PVXLedgers") return padded(LedgersXML(c));
    if (id == "PVXBills") {
      std::string bills = padded(BillsXML(c));
      if (mode_ == Mode::kCutBills) {
        // The space in "<BILL " keeps the count in the header and elements such as BILLDATE from
        // matching. The reply then ends inside the second bill's PARENT, after one complete bill;
        // with fewer than two bills it is left whole.
        size_t second = bills.find("<BILL ", bills.find("<BILL ") + 1);
        if (second != std::string::npos) bills.resize(bills.find("</PARENT>", second));
      }
      return bills;
    }
  }
  // A known request for an unknown company gets Tally's error envelope, while an unknown request
  // gets the plain refusal below.
  if (id == "PVXLedgers" || id == "PVXBills")
    return "<ENVELOPE><HEADER><VERSION>1</VERSION><STATUS>0</STATUS></HEADER><BODY><DATA><LINEERROR>Could not find "
           "Company '" + Esc(company) + "'</LINEERROR></DATA></BODY></ENVELOPE>";
  return "<RESPONSE>Unknown Request, cannot be processed</RESPONSE>";
}

// Replaces the whole list, including the sample company from the constructor.
void FakeTally::SetCompanies(std::vector<FakeCompany> companies) {
  std::lock_guard lock(mu_);
  companies_ = std::move(companies);
}

void FakeTally::SetMode(Mode m) {
  {
    std::lock_guard lock(mu_);
    mode_ = m;
  }
  // Wakes requests held by the hang mode, which then see the new mode and send their replies.
  cv_.notify_all();
}

// The mark matters only while UTF-16 is on.
void FakeTally::SetUTF16(bool on, bool bom) {
  std::lock_guard lock(mu_);
  utf16_ = on;
  bom_ = bom;
}

void FakeTally::SetPadding(size_t bytes) {
  std::lock_guard lock(mu_);
  padding_ = bytes;
}

// Applies to requests that have not begun their delay; a wait already running keeps its length.
void FakeTally::SetDelay(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  delay_ = d;
}

// Returns a copy made under the lock, since handlers may be adding bodies meanwhile. Only POST
// bodies are recorded.
std::vector<std::string> FakeTally::Bodies() const {
  std::lock_guard lock(mu_);
  return bodies_;
}

}  // namespace parlevo::tally::testing
