// Reading a large company's replies and computing its overdue debtors (network excluded), and
// drawing a 40-bill statement with the Unicode font embedded. Prints time, peak memory against
// the reply size, and the statement's size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "reminder/statement_pdf.hpp"
#include "tally/reply.hpp"
#include "tally/testing/fake_tally.hpp"

namespace parlevo::bench {
namespace {

using namespace std::chrono;
using tally::testing::FakeCompany;

constexpr int kLedgers = 5000;
constexpr int kBillsPerLedger = 10;

// 5,000 debtors with ten bills each: a mix of overdue, not yet due, typed due dates and advances.
FakeCompany BigCompany(tally::Date today) {
  FakeCompany c{.name = "Big Co"};
  // Going through sys_days makes the subtraction count real calendar days across month and year
  // ends.
  auto ago = [&](int n) { return tally::Date(sys_days(today) - days(n)); };
  for (int l = 0; l < kLedgers; ++l) {
    std::string name = "Debtor " + std::to_string(l);
    c.ledgers.push_back({.name = name, .mobile = "98" + std::to_string(10000000 + l), .closing = "-50000.00"});
    for (int b = 0; b < kBillsPerLedger; ++b) {
      tally::testing::FakeBill bill{.name = "INV-" + std::to_string(l) + "-" + std::to_string(b), .parent = name,
                                    .bill_date = ago(5 + b * 9), .closing = b == 9 ? "1500.00" : "-4000.00"};
      // Bills 0, 3, 6 and 9 carry a typed due date 0, 12, 24 and 36 days back. The rest get 30
      // days of credit: counted from the bill date, bill 1, dated 14 days ago, falls due in 16
      // days, while bill 4, dated 41 days ago, is 11 days late.
      if (b % 3 == 0) bill.typed_due = ago(b * 4);
      else bill.credit_period = "30 Days";
      c.bills.push_back(std::move(bill));
    }
  }
  return c;
}

// Peak resident memory of the process, in bytes, since the last reset.
long PeakRSS() {
  std::ifstream f("/proc/self/status");
  std::string line;
  // The value follows the label in kB: stol skips the blanks and stops at the unit, so 2048 kB
  // gives 2,097,152 bytes.
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) * 1024;
  return 0;
}
long CurrentRSS() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) * 1024;
  return 0;
}
// Writing 5 makes Linux lower the recorded peak to the present resident size, so memory used
// earlier, such as by building the company, does not count. The temporary stream closes at the end
// of the statement, so the write is done before the next reading.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Replies {
  std::string ledgers, bills;
};
// Builds both replies on the first call and keeps them for later calls; the company itself is
// freed once they are made.
const Replies& Company() {
  static Replies r = [] {
    FakeCompany c = BigCompany(tally::testing::Today());
    return Replies{tally::testing::FakeTally::LedgersXML(c),
                   tally::testing::FakeTally::BillsXML(c)};
  }();
  return r;
}

void BM_ParseAndComputeOverdue(benchmark::State& state) {
  const Replies& r = Company();
  size_t parties = 0;
  long extra = 0;
  for (auto _ : state) {
    // The copies are made off the clock and before the baseline is read, so extra holds what
    // parsing and computing add on top of the reply text.
    state.PauseTiming();
    std::string ledgers = r.ledgers, bills = r.bills;  // the client hands its bodies over
    ResetPeak();
    long before = CurrentRSS();
    state.ResumeTiming();
    auto l = tally::ParseLedgers(std::move(ledgers));
    auto b = tally::ParseBills(std::move(bills));
    auto out = tally::ComputeOverdue(l->records, b->records, "Big Co", tally::testing::Today());
    parties = out.size();
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    // Measured while l, b and out are still alive; the highest of the iterations is kept.
    extra = std::max(extra, PeakRSS() - before);
    state.ResumeTiming();
  }
  double reply = static_cast<double>(r.ledgers.size() + r.bills.size());
  state.counters["parties"] = static_cast<double>(parties);
  state.counters["reply_MB"] = reply / 1e6;
  state.counters["peak_extra_MB"] = static_cast<double>(extra) / 1e6;
  state.counters["peak_per_reply_byte"] = static_cast<double>(extra) / reply;
}
BENCHMARK(BM_ParseAndComputeOverdue)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_StatementPDF(benchmark::State& state) {
  std::vector<tally::OverdueBill> bills;
  for (int i = 1; i <= 40; ++i)
    bills.push_back({.PartyName = "राम कुमार", .BillRef = "INV-" + std::to_string(1000 + i), .BillDate = "01-Jan-2025",
                     .DueDate = "31-Jan-2025", .OverdueDays = 74, .Amount = 1234.5 * i});
  auto dir = std::filesystem::temp_directory_path() / "bench-statements";
  uintmax_t size = 0;
  for (auto _ : state) {
    auto path = reminder::GenerateStatementPDF(dir.string(), "राम कुमार / Sharma & Sons", "919876543210", 1012290,
                                               bills, "श्री गणेश ट्रेडर्स");
    if (!path) {
      state.SkipWithError(path.error().message().c_str());
      // Leaving the loop keeps the failed result from being dereferenced below.
      break;
    }
    size = std::filesystem::file_size(*path);
  }
  std::filesystem::remove_all(dir);
  // KB here means 1,024 bytes, whereas the MB counters above divide by 1,000,000.
  state.counters["size_KB"] = static_cast<double>(size) / 1024;
}
BENCHMARK(BM_StatementPDF)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parlevo::bench

BENCHMARK_MAIN();
