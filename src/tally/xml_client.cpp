/*
 * Sends Tally its export requests over HTTP and turns the replies into company names and lists of
 * debtors. The public calls go through Do, which takes the address's turn, sends one request under
 * a deadline and hands back the raw body. The parsers then read that body, and ComputeOverdue or
 * ComputeOutstanding joins ledgers with bills. The turn ends when Do returns, so another caller
 * may get in between the ledger and the bill request of one fetch.
 */
#include "tally/xml_client.hpp"

#include <httplib.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "base/time.hpp"
#include "tally/reply.hpp"

namespace parlevo::tally {
namespace {

using Clock = std::chrono::steady_clock;

// company is null for the company list, which names none.
std::string Envelope(std::string_view collection, const std::string_view* company, std::string_view children) {
  std::string s;
  s += "<ENVELOPE>\n";
  s += " <HEADER>\n";
  s += "  <VERSION>1</VERSION>\n";
  s += "  <TALLYREQUEST>Export</TALLYREQUEST>\n";
  s += "  <TYPE>Collection</TYPE>\n";
  s += "  <ID>" + std::string(collection) + "</ID>\n";
  s += " </HEADER>\n";
  s += " <BODY>\n";
  s += "  <DESC>\n";
  s += "   <STATICVARIABLES>\n";
  s += "    <SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>\n";
  // The company is free text and is escaped; collection and children go in as they are, so they
  // must already be well-formed XML.
  if (company) s += "    <SVCURRENTCOMPANY>" + xmlEscape(*company) + "</SVCURRENTCOMPANY>\n";
  s += "   </STATICVARIABLES>\n";
  s += "   <TDL>\n";
  s += "    <TDLMESSAGE>\n";
  s += "     <COLLECTION NAME=\"" + std::string(collection) + "\" ISMODIFY=\"No\">\n";
  s += children;
  s += "     </COLLECTION>\n";
  s += "    </TDLMESSAGE>\n";
  s += "   </TDL>\n";
  s += "  </DESC>\n";
  s += " </BODY>\n";
  s += "</ENVELOPE>\n";
  return s;
}

// One gate per Tally address, for the life of the process.
struct Gate {
  std::mutex mu;
  std::condition_variable_any cv;
  bool busy = false;  // guarded by mu
};

// Callers share a gate when their address strings are equal. Entries stay in the map, so a later
// request finds the same gate again.
std::shared_ptr<Gate> GateFor(const std::string& address) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<Gate>> gates;  // guarded by mu
  // This lock covers only the map lookup. The wait for a turn happens on the gate's own mutex, so
  // a busy address does not hold up requests to others.
  std::lock_guard lock(mu);
  auto& g = gates[address];
  if (!g) g = std::make_shared<Gate>();
  return g;
}

// Holds the address's turn for the length of one request.
class Turn {
 public:
  // Waits until the gate is free, the deadline passes or ctx ends. The busy flag marks the turn,
  // not a held mutex, so waiters can still give up while a request is running.
  static Result<Turn> Take(const Context& ctx, const std::string& address, Clock::time_point deadline) {
    auto gate = GateFor(address);
    std::unique_lock lock(gate->mu);
    if (!ctx.WaitUntil(gate->cv, lock, deadline, [&] { return !gate->busy; })) {
      // Checked first, so that a canceled caller is not told that it timed out.
      if (ctx.Canceled()) return Fail(Error(kCanceled));
      return Fail("timed out waiting for another request to Tally at " + address + " to finish");
    }
    gate->busy = true;
    return Turn(std::move(gate));
  }
  // Leaves the source with a null gate_, so its destructor releases nothing and the turn is given
  // back once.
  Turn(Turn&& o) noexcept : gate_(std::move(o.gate_)) {}
  Turn& operator=(Turn&&) = delete;
  ~Turn() {
    if (!gate_) return;
    {
      // The flag changes under the mutex, otherwise a waiter that had just seen busy as true could
      // go to sleep after the notify and miss it.
      std::lock_guard lock(gate_->mu);
      gate_->busy = false;
    }
    gate_->cv.notify_one();
  }

 private:
  explicit Turn(std::shared_ptr<Gate> g) : gate_(std::move(g)) {}
  std::shared_ptr<Gate> gate_;
};

std::string Address(const TallyXMLClient& c) { return c.Host + ":" + std::to_string(c.Port); }

// Why a request produced no reply, in words a shop owner can act on.
Error TransportError(httplib::Error e, const std::string& address, bool timed_out, const Context& ctx) {
  // A canceled ctx also makes the progress callback stop the transfer, which would otherwise read
  // as a connection fault.
  if (ctx.Canceled()) return Error(kCanceled);
  switch (e) {
    case httplib::Error::Connection:
    case httplib::Error::ConnectionTimeout:
      // A connection that fails early was refused or unreachable. One that fails at the deadline
      // falls through to the "did not answer in time" message.
      if (!timed_out) return Error("cannot connect to Tally at " + address + " (is Tally running with its XML server on?)");
      [[fallthrough]];
    case httplib::Error::Read:
    case httplib::Error::Canceled:
      if (timed_out)
        return Error("Tally at " + address + " did not answer in time (is a dialog open in Tally?)");
      return Error("Tally at " + address + " closed the connection without a reply");
    default:
      return Error("request to Tally at " + address + " failed: " + httplib::to_string(e));
  }
}

// One request under the address's turn, bounded by timeout and ctx. The body is the reply's.
Result<std::string> Do(const Context& ctx, const TallyXMLClient& c, const char* method, std::string body,
                       std::chrono::milliseconds timeout) {
  // Set before the turn is taken, so waiting counts: with a 30 s timeout and 10 s spent in the
  // queue, 20 s remain for the request.
  const auto deadline = Clock::now() + timeout;
  const std::string address = Address(c);
  ASSIGN_OR_RETURN(Turn turn, Turn::Take(ctx, address, deadline));
  (void)turn;
  auto remaining = [&] {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A spent deadline still yields 1 ms, so the client is not given a zero or negative timeout.
    return d.count() > 0 ? d : std::chrono::milliseconds(1);
  };
  httplib::Client cli(c.Host, c.Port);
  cli.set_connection_timeout(remaining());
  cli.set_read_timeout(remaining());
  cli.set_write_timeout(remaining());
  cli.set_keep_alive(false);

  httplib::Request req;
  req.method = method;
  req.path = "/";
  if (!body.empty() || std::string_view(method) == "POST") {
    req.body = std::move(body);
    req.set_header("Content-Type", "text/xml");
  }
  bool too_large = false;
  // The socket timeouts bound single waits, so a reply that trickles in could outlast them; this
  // check during the transfer enforces the deadline as a whole. Testing the declared length as
  // well refuses an oversized reply before its body has been read.
  req.progress = [&](uint64_t received, uint64_t declared) {
    if (received > c.MaxReplyBytes || declared > c.MaxReplyBytes) {
      too_large = true;
      return false;
    }
    return !ctx.Done() && Clock::now() < deadline;
  };
  httplib::Response res;
  httplib::Error err = httplib::Error::Success;
  // Only transport failures end up here. The HTTP status is not examined, so an error page with
  // status 500 is returned as a body and left for the parser to reject.
  if (!cli.send(req, res, err)) {
    if (too_large) {
      return Fail(Error(ErrReplyTooLarge, "Tally at " + address + " sent a reply larger than " +
                                              std::to_string(c.MaxReplyBytes >> 20) + " MiB; it was not read"));
    }
    // The socket's own timer may fire a hair before ours.
    bool timed_out = Clock::now() + timeout / 20 >= deadline;
    // The margin is a twentieth of the timeout: with 30 s, a failure from 28.5 s onwards is
    // reported as a time-out.
    return Fail(TransportError(err, address, timed_out, ctx));
  }
  return std::move(res.body);
}

}  // namespace

std::string CompanyListRequest() {
  return Envelope("PVXCompanyList", nullptr,
                  "      <TYPE>Company</TYPE>\n"
                  "      <FETCH>Name</FETCH>\n");
}

std::string LedgersRequest(std::string_view company) {
  return Envelope("PVXLedgers", &company,
                  "      <TYPE>Ledger</TYPE>\n"
                  "      <CHILDOF>$$GroupSundryDebtors</CHILDOF>\n"
                  "      <BELONGSTO>Yes</BELONGSTO>\n"
                  "      <FETCH>Name, LedgerMobile, LedgerPhone, LedgerContact, ClosingBalance, BillCreditPeriod, "
                  "BillAllocations.*</FETCH>\n");
}

std::string BillsRequest(std::string_view company) {
  return Envelope("PVXBills", &company,
                  "      <TYPE>Bill</TYPE>\n"
                  "      <FETCH>Name, Parent, BillParty, LedgerName, BillDate, BillDueDate, BillCreditPeriod, "
                  "ClosingBalance, OpeningBalance, Amount, BillCl</FETCH>\n");
}

TallyXMLClient NewTallyXMLClient(std::string_view host, int64_t port) {
  TallyXMLClient c;
  c.Host = std::string(host);
  // Do connects with Host and Port; changing BaseURL alone does not redirect a request.
  c.Port = static_cast<int>(port);
  c.BaseURL = "http://" + c.Host + ":" + std::to_string(port);
  return c;
}

Status TallyXMLClient::Ping(const Context& ctx) const {
  // PingTimeout includes the wait for the turn, so a ping queued behind a long request can fail on
  // that wait alone.
  auto r = Do(ctx, *this, "GET", "", PingTimeout);
  if (!r) return Fail(Wrap(r.error(), "ping failed"));
  return Ok();
}

Result<std::vector<std::string>> TallyXMLClient::FetchActiveCompanies(const Context& ctx) const {
  auto body = Do(ctx, *this, "POST", CompanyListRequest(), RequestTimeout);
  if (!body) return Fail(Wrap(body.error(), Is(body.error(), ErrReplyTooLarge) ? "read response body failed" : "request failed"));
  auto names = ParseCompanyList(std::move(*body));
  if (!names) return Fail(Wrap(names.error(), "xml unmarshal failed"));
  return names;
}

Result<std::vector<PartyOverdue>> TallyXMLClient::FetchOverdueParties(const Context& ctx, std::string_view company) const {
  return fetchParties(ctx, company, false);
}

Result<std::vector<PartyOverdue>> TallyXMLClient::FetchOutstandingParties(const Context& ctx,
                                                                          std::string_view company) const {
  return fetchParties(ctx, company, true);
}

Result<std::vector<PartyOverdue>> TallyXMLClient::fetchParties(const Context& ctx, std::string_view company,
                                                               bool not_yet_due) const {
  // Each POST gets its own RequestTimeout, so a fetch can take up to twice that. A ledger failure
  // returns before the bills are requested.
  auto ledger_body = Do(ctx, *this, "POST", LedgersRequest(company), RequestTimeout);
  if (!ledger_body)
    return Fail(Wrap(ledger_body.error(),
                     Is(ledger_body.error(), ErrReplyTooLarge) ? "read ledgers response failed" : "fetch ledgers failed"));
  auto ledgers = ParseLedgers(std::move(*ledger_body));
  if (!ledgers) return Fail(Wrap(ledgers.error(), "unmarshal ledgers failed"));

  auto bill_body = Do(ctx, *this, "POST", BillsRequest(company), RequestTimeout);
  if (!bill_body)
    return Fail(Wrap(bill_body.error(),
                     Is(bill_body.error(), ErrReplyTooLarge) ? "read bills response failed" : "fetch bills failed"));
  auto bills = ParseBills(std::move(*bill_body));
  if (!bills) return Fail(Wrap(bills.error(), "unmarshal bills failed"));

  LocalTime now = ToLocal(SystemNow());
  // The local calendar date is used, not the UTC one, as days overdue are counted in whole days; a
  // set AsOf replaces it.
  Date today = AsOf.value_or(Date{std::chrono::year(now.year), std::chrono::month(static_cast<unsigned>(now.month)),
                                  std::chrono::day(static_cast<unsigned>(now.day))});
  return not_yet_due ? ComputeOutstanding(ledgers->records, bills->records, company, today)
                     : ComputeOverdue(ledgers->records, bills->records, company, today);
}

Result<std::vector<std::string>> TestConnection(const Context& ctx, std::string_view host, int64_t port) {
  TallyXMLClient c = NewTallyXMLClient(host, port);
  // Pinging first lets an unreachable server fail within the shorter PingTimeout. Its error is
  // passed on unchanged.
  RETURN_IF_ERROR(c.Ping(ctx));
  return c.FetchActiveCompanies(ctx);
}

}  // namespace parlevo::tally
