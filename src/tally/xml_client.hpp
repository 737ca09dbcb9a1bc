// The client of Tally's XML interface: is Tally up, which companies are open, and who owes the
// business money on overdue bills.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "tally/overdue.hpp"

namespace parlevo::tally {

// Replies larger than this are refused: a whole company fits many times over, and a runaway
// reply must not take the service's memory.
inline constexpr size_t kMaxReplyBytes = size_t{64} << 20;
inline constexpr Sentinel ErrReplyTooLarge{"tally: reply too large"};

// The request documents, as sent (UTF-8, no XML declaration).
std::string CompanyListRequest();
std::string LedgersRequest(std::string_view company);
std::string BillsRequest(std::string_view company);

// TallyXMLClient talks to one Tally XML server. It is a plain value made per operation and holds
// no connection.
// THREAD-SAFETY: every call may run from any thread. Tally serves one request at a time and
// overlapping requests can crash it, so across the whole process at most one request is in
// flight to a given address; a second caller waits its turn inside its own time-out.
struct TallyXMLClient {
  std::string BaseURL;  // "http://host:port"
  std::string Host;
  int Port = 0;
  std::chrono::milliseconds PingTimeout{3000};
  std::chrono::milliseconds RequestTimeout{30000};  // each POST, waiting for the turn included
  size_t MaxReplyBytes = kMaxReplyBytes;            // a longer reply fails with ErrReplyTooLarge
  std::optional<Date> AsOf;                         // the day bills are judged on; none: today

  // Any HTTP reply to a GET counts as up. Errors: "ping failed: %w".
  Status Ping(const Context& ctx) const;
  // Names of the open companies, in Tally's order. Errors: "request failed: %w",
  // "read response body failed: %w" (also for a reply over MaxReplyBytes), "xml unmarshal failed: %w".
  Result<std::vector<std::string>> FetchActiveCompanies(const Context& ctx) const;
  // The company's overdue debtors, in ledger order, as of today's local date. Errors:
  // "fetch ledgers failed: %w", "read ledgers response failed: %w", "unmarshal ledgers failed: %w",
  // "fetch bills failed: %w", "read bills response failed: %w", "unmarshal bills failed: %w".
  Result<std::vector<PartyOverdue>> FetchOverdueParties(const Context& ctx, std::string_view company) const;
  // The same, with parties whose open bills are not yet due (ComputeOutstanding).
  Result<std::vector<PartyOverdue>> FetchOutstandingParties(const Context& ctx, std::string_view company) const;

 private:
  Result<std::vector<PartyOverdue>> fetchParties(const Context& ctx, std::string_view company, bool not_yet_due) const;
};

TallyXMLClient NewTallyXMLClient(std::string_view host, int64_t port);

// Ping, then the company list.
Result<std::vector<std::string>> TestConnection(const Context& ctx, std::string_view host, int64_t port);

}  // namespace parlevo::tally
