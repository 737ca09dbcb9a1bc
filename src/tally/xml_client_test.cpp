/*
 * Runs the client over loopback HTTP against FakeTally and checks the parsed results, the request
 * documents, the error texts, the one-at-a-time rule and the size limit. Tests set up the fake's
 * data, mode, encoding, delay or padding, call the client, and then look at the result or at what
 * the fake recorded. Summarise flattens parties so that a whole list compares with one expected
 * value. Many error checks match only a prefix, because the messages carry the server's address
 * and port.
 */
#include "tally/xml_client.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "tally/reply.hpp"
#include "tally/testing/fake_tally.hpp"

namespace parlevo::tally {
namespace {

using namespace std::chrono_literals;
using testing::FakeTally;
using testing::Mode;

// A loopback port nobody listens on.
int ClosedPort() {
  // The zeroed sin_port asks the kernel for a free port, and getsockname reads back which one it
  // chose. The socket is closed without ever listening, so a connection to that port is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The defaulted comparison lets whole vectors be checked with EXPECT_EQ, which covers the order of
// parties and bills too.
struct Summary {
  std::string party;
  std::vector<std::string> bills;  // "ref amount days"
  double total;
  bool operator==(const Summary&) const = default;
};

// Amounts are cut to whole numbers, so a bill of 10000.0 that is 10 days late reads "INV-101 10000
// 10" without the six decimals std::to_string would add.
std::vector<Summary> Summarise(const std::vector<PartyOverdue>& parties) {
  std::vector<Summary> out;
  for (const auto& p : parties) {
    Summary s{p.PartyName, {}, p.TotalOverdue};
    for (const auto& b : p.Bills)
      s.bills.push_back(b.BillRef + " " + std::to_string(static_cast<int64_t>(b.Amount)) + " " + std::to_string(b.OverdueDays));
    out.push_back(s);
  }
  return out;
}

TEST(TallyXMLClientTest, ReadsCompaniesAndOverduePartiesLikeRealTallySendsThem) {
  FakeTally fake;
  auto client = NewTallyXMLClient("127.0.0.1", fake.port());
  EXPECT_EQ(client.BaseURL, "http://127.0.0.1:" + std::to_string(fake.port()));
  ASSERT_TRUE(client.Ping(Context()));

  auto companies = client.FetchActiveCompanies(Context());
  ASSERT_TRUE(companies) << companies.error().message();
  EXPECT_EQ(*companies, std::vector<std::string>{"Acme Traders"});  // never the CMPINFO counter

  auto parties = client.FetchOverdueParties(Context(), "Acme Traders");
  ASSERT_TRUE(parties) << parties.error().message();
  const std::vector<Summary> want = {
      {"Sharma Traders", {"INV-101 10000 10"}, 10000},
      {"Sharma & Sons", {"Ledger Balance 2500 12"}, 2500},
      {"Gupta Stores", {"G-1 1000 20", "G-2 7000 50"}, 8000},
      {"Landline Only", {"Ledger Balance 900 1"}, 900},
      {"राम कुमार", {"R-1 1200 5"}, 1200},
  };
  EXPECT_EQ(Summarise(*parties), want);
  // Index 2 is Gupta Stores. Its field holds a landline and a mobile, and the text comes through
  // whole.
  EXPECT_EQ((*parties)[2].Mobile, "022-2345678 / 9123456780");
  // Bill G-1 is 20 days overdue, so its due date must be the day 20 days ago.
  EXPECT_EQ((*parties)[2].Bills[0].DueDate, FormatTallyDate(testing::DaysAgo(20)));
  EXPECT_EQ((*parties)[0].CompanyName, "Acme Traders");

  // Both encodings must give the same parties as UTF-8. Without the mark, the encoding has to be
  // recognised from the text itself.
  for (bool bom : {true, false}) {
    SCOPED_TRACE(bom ? "UTF-16LE with BOM" : "UTF-16LE without BOM");
    fake.SetUTF16(true, bom);
    auto again = client.FetchOverdueParties(Context(), "Acme Traders");
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(Summarise(*again), want);
    // The empty fallback turns a failed fetch into a plain mismatch instead of reading a value
    // that is not there.
    EXPECT_EQ(client.FetchActiveCompanies(Context()).value_or(std::vector<std::string>{}),
              std::vector<std::string>{"Acme Traders"});
  }
}

TEST(TallyXMLClientTest, RequestsNameTheCompanyEscaped) {
  FakeTally fake;
  // The company has no ledgers or bills, so this also checks that empty collections parse to an
  // empty list and not to an error.
  fake.SetCompanies({{.name = "A & B <Co>"}});
  auto client = NewTallyXMLClient("127.0.0.1", fake.port());
  auto parties = client.FetchOverdueParties(Context(), "A & B <Co>");
  ASSERT_TRUE(parties) << parties.error().message();
  EXPECT_TRUE(parties->empty());
  auto bodies = fake.Bodies();
  // One fetch sends two POSTs: bodies[0] asks for the ledgers and bodies[1] for the bills.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[0].find("<SVCURRENTCOMPANY>A &amp; B &lt;Co&gt;</SVCURRENTCOMPANY>"), std::string::npos) << bodies[0];
  EXPECT_NE(bodies[0].find("<CHILDOF>$$GroupSundryDebtors</CHILDOF>"), std::string::npos);
  EXPECT_NE(bodies[1].find("<COLLECTION NAME=\"PVXBills\" ISMODIFY=\"No\">"), std::string::npos);
  EXPECT_EQ(CompanyListRequest().find("SVCURRENTCOMPANY"), std::string::npos);
}

TEST(TallyXMLClientTest, BadRepliesAreClearErrors) {
  struct Case {
    const char* name;
    Mode mode;
    const char* companies_error;
    const char* parties_error;
  };
  // Each mode is seen through both calls, as the same fault gets a different prefix depending on
  // the step that failed. The HTML page arrives with status 500 and is still reported by the
  // parser.
  const Case cases[] = {
      {"hanging behind a dialog", Mode::kHang, "request failed: Tally at ", "fetch ledgers failed: Tally at "},
      {"HTML error page", Mode::kHTML, "xml unmarshal failed: tally: not a Tally XML reply", "unmarshal ledgers failed: tally: not a Tally XML reply"},
      {"empty body", Mode::kEmpty, "xml unmarshal failed: tally: empty reply", "unmarshal ledgers failed: tally: empty reply"},
      {"no company loaded", Mode::kNoCompany, "xml unmarshal failed: tally: Could not find Company ''",
       "unmarshal ledgers failed: tally: Could not find Company ''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTally fake;
    fake.SetMode(c.mode);
    auto client = NewTallyXMLClient("127.0.0.1", fake.port());
    // The hanging case uses up this time once per call, so a short value keeps the test quick.
    client.RequestTimeout = 300ms;
    auto companies = client.FetchActiveCompanies(Context());
    ASSERT_FALSE(companies);
    EXPECT_TRUE(companies.error().message().starts_with(c.companies_error)) << companies.error().message();
    auto parties = client.FetchOverdueParties(Context(), "Acme Traders");
    ASSERT_FALSE(parties);
    EXPECT_TRUE(parties.error().message().starts_with(c.parties_error)) << parties.error().message();
    if (c.mode == Mode::kHang) {
      EXPECT_NE(parties.error().message().find("did not answer in time"), std::string::npos);
    }
  }

  auto down = NewTallyXMLClient("127.0.0.1", ClosedPort());
  auto ping = down.Ping(Context());
  ASSERT_FALSE(ping);
  EXPECT_TRUE(ping.error().message().starts_with("ping failed: cannot connect to Tally at 127.0.0.1:")) << ping.error().message();
  // TestConnection stops at its ping, so its message must equal that of the direct ping, with no
  // second prefix.
  auto tested = TestConnection(Context(), "127.0.0.1", down.Port);
  ASSERT_FALSE(tested);
  EXPECT_EQ(tested.error().message(), ping.error().message());
}

TEST(TallyXMLClientTest, OnlyOneRequestAtATimeReachesTheSameTally) {
  FakeTally fake;
  // Holding each reply makes overlapping requests show up in MaxInFlight; instant replies could
  // hide them.
  fake.SetDelay(20ms);
  auto client = NewTallyXMLClient("127.0.0.1", fake.port());
  std::atomic<int> failures{0};
  {
    // The jthreads join at the end of this block, so the counters below are read after every
    // caller has finished.
    std::vector<std::jthread> callers;
    for (int i = 0; i < 3; ++i) {
      callers.emplace_back([&, i] {
        for (int k = 0; k < 3; ++k) {
          // TestConnection builds a client of its own, so the turn has to be shared between
          // separate client objects, not just between threads using one.
          bool ok = i == 0   ? client.FetchOverdueParties(Context(), "Acme Traders").has_value()
                    : i == 1 ? client.Ping(Context()).has_value()
                             : TestConnection(Context(), "127.0.0.1", fake.port()).has_value();
          if (!ok) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  // Three fetches send two requests each, three pings one each, and three connection tests a ping
  // and a company list each: 6 + 3 + 6 = 15.
  EXPECT_EQ(fake.Requests(), 3 * 2 + 3 + 3 * 2);
  EXPECT_EQ(fake.MaxInFlight(), 1);
}

TEST(TallyXMLClientTest, RepliesThatDoNotParseToTheirEndOrRunAwayAreErrors) {
  FakeTally fake;
  auto client = NewTallyXMLClient("127.0.0.1", fake.port());
  // Cut in the middle of a bill: the ledgers whose bills came after the cut would be dunned for
  // their whole balance.
  fake.SetMode(Mode::kCutBills);
  // The ledger reply is still whole in this mode, so the error must come from the bills step.
  auto cut = client.FetchOverdueParties(Context(), "Acme Traders");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message().starts_with("unmarshal bills failed: tally: ")) << cut.error().message();
  fake.SetMode(Mode::kNormal);

  // 3 MiB of padding breaks a 2 MiB limit on the first POST, hence the ledgers prefix below.
  fake.SetPadding(size_t{3} << 20);
  client.MaxReplyBytes = size_t{2} << 20;
  auto big = client.FetchOverdueParties(Context(), "Acme Traders");
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().message().starts_with("read ledgers response failed: Tally at 127.0.0.1:")) << big.error().message();
  EXPECT_NE(big.error().message().find("sent a reply larger than 2 MiB"), std::string::npos) << big.error().message();
  auto companies = client.FetchActiveCompanies(Context());
  ASSERT_FALSE(companies);
  EXPECT_TRUE(companies.error().message().starts_with("read response body failed: Tally at ")) << companies.error().message();
  // The same padded replies pass at 4 MiB. Together they exceed 6 MiB, so this also shows that the
  // limit applies to each reply and not to the fetch.
  client.MaxReplyBytes = size_t{4} << 20;
  EXPECT_TRUE(client.FetchOverdueParties(Context(), "Acme Traders"));

  // The parsers are now called directly: the bills end 40 characters after the start of G-2's
  // element, and the ledger reply is cut although it holds no ledgers.
  std::string full = FakeTally::BillsXML(testing::SampleCompany(testing::Today()));
  EXPECT_FALSE(ParseBills(full.substr(0, full.find("<BILL NAME=\"G-2\"") + 40)));
  EXPECT_FALSE(ParseLedgers(FakeTally::LedgersXML({}).substr(0, 200)));
}

TEST(TallyXMLClientTest, TheContactIsTheFirstFieldHoldingAMobile) {
  FakeTally fake;
  // No bills are given, so the three parties are listed on their debit balances alone.
  fake.SetCompanies({{.name = "Co",
                      .ledgers = {{.name = "Landline in mobile", .mobile = "080-41234567", .phone = "9123456780", .closing = "-100"},
                                  {.name = "Landline only", .mobile = "079-26543210", .closing = "-100"},
                                  {.name = "Contact field", .closing = "-100", .contact = "98765 43210"}}}});
  auto parties = NewTallyXMLClient("127.0.0.1", fake.port()).FetchOverdueParties(Context(), "Co");
  ASSERT_TRUE(parties) << parties.error().message();
  ASSERT_EQ(parties->size(), 3u);
  // The landline in the mobile field is passed over for the mobile in the phone field.
  EXPECT_EQ((*parties)[0].Mobile, "9123456780");
  EXPECT_EQ((*parties)[1].Mobile, "079-26543210");  // shown as it is; no reminder can reach it
  // The number is found in the contact field and keeps its space.
  EXPECT_EQ((*parties)[2].Mobile, "98765 43210");
}

}  // namespace
}  // namespace parlevo::tally
