// Gentle reminders before the due date and the collections figures, over simulated days against
// the fake Tally: the engine's clock moves a day at a time and Tally's bills change between scans.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <tuple>

#include "outbox/outbox.hpp"
#include "reminder/engine.hpp"
#include "tally/testing/fake_tally.hpp"

namespace parlevo::reminder {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;
using tally::testing::FakeBill;
using tally::testing::FakeCompany;
using tally::testing::FakeLedger;

class CollectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("reminder-collections-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    box_ = std::move(outbox::Open((dir_ / "outbox.db").string()).value());
    engine_ = NewEngine(dir_.string(), box_.get(), Logger());
    engine_->TallyPingTimeout = 500ms;
    engine_->TallyRequestTimeout = 2000ms;
    // Day 0 is today at 11:00 local time; each scan moves the engine's clock.
    LocalTime lt = ToLocal(SystemNow());
    day0_ = tally::Date{year(lt.year), month(static_cast<unsigned>(lt.month)), day(static_cast<unsigned>(lt.day))};
    start_ = floor<seconds>(SystemNow()) - hours(lt.hour) - minutes(lt.minute) - seconds(lt.second) + hours(11);
    engine_->Now = [this] { return now_; };
    now_ = start_;
  }
  void TearDown() override {
    engine_.reset();
    box_.reset();
    fs::remove_all(dir_);
  }

  tally::Date Day(int n) const { return tally::Date(sys_days(day0_) + days(n)); }
  // A bill falling due on day n (a 30-day credit period).
  FakeBill DueOn(std::string name, std::string party, int n, std::string amount) const {
    return FakeBill{.name = std::move(name), .parent = std::move(party), .bill_date = Day(n - 30),
                    .credit_period = "30 Days", .closing = "-" + amount};
  }

  Config Settings(int64_t pre_due_days) {
    Config c = DefaultConfig();
    c.Enabled = true;
    c.TallyHost = "127.0.0.1";
    c.TallyPort = tally_.port();
    c.SendAsPDF = false;
    c.PreDueDays = pre_due_days;
    c.UPIID = "acme@okhdfcbank";
    return c;
  }

  // Scans on day n; the items it queued as (recipient, kind).
  std::vector<std::pair<std::string, std::string>> ScanOn(int n) {
    now_ = start_ + hours(24 * n);
    size_t before = Items().size();
    auto queued = engine_->ScanAndQueue(Context());
    EXPECT_TRUE(queued) << queued.error().message();
    std::vector<std::pair<std::string, std::string>> out;
    auto items = Items();
    for (size_t i = before; i < items.size(); ++i)
      out.emplace_back(items[i].Recipient,
                       items[i].Text.find("A friendly note") != std::string::npos ? "gentle" : "overdue");
    EXPECT_EQ(queued ? *queued : -1, static_cast<int64_t>(out.size()));
    return out;
  }
  std::vector<outbox::Item> Items() {
    auto items = box_->List(0);
    std::vector<outbox::Item> out = items ? *items : std::vector<outbox::Item>{};
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.CreatedAt < b.CreatedAt; });
    return out;
  }

  tally::testing::FakeTally tally_;
  fs::path dir_;
  std::unique_ptr<outbox::Outbox> box_;
  std::shared_ptr<Engine> engine_;
  tally::Date day0_;
  TimePoint start_, now_;
};

// Gentle notes go pre_due_days before a bill falls due, once per bill; a party with anything
// overdue gets the overdue reminder alone, every frequency_days; nobody hears twice in a day.
TEST_F(CollectionsTest, AFortnightOfGentleAndOverdueReminders) {
  FakeCompany c{.name = "Acme Traders"};
  c.ledgers = {{.name = "Early Bird", .mobile = "9000000011", .closing = "-4000.00"},
               {.name = "Late Payer", .mobile = "9000000012", .closing = "-2500.00"},
               {.name = "Old Dues", .mobile = "9000000013", .closing = "-1800.00"},
               {.name = "Far Future", .mobile = "9000000014", .closing = "-900.00"}};
  c.bills = {DueOn("E-1", "Early Bird", 5, "4000.00"), DueOn("L-1", "Late Payer", 2, "2500.00"),
             DueOn("O-1", "Old Dues", -10, "1000.00"), DueOn("O-2", "Old Dues", 1, "800.00"),
             DueOn("F-1", "Far Future", 20, "900.00")};
  tally_.SetCompanies({c});
  ASSERT_TRUE(engine_->SaveConfig(Settings(3)));

  const std::map<std::string, std::string> who = {{"919000000011", "Early Bird"}, {"919000000012", "Late Payer"},
                                                  {"919000000013", "Old Dues"}, {"919000000014", "Far Future"}};
  std::vector<std::tuple<int, std::string, std::string>> got;
  for (int d = 0; d < 14; ++d) {
    if (d == 4) {  // Early Bird pays before its bill falls due
      c.ledgers[0].closing = "0.00";
      c.bills.erase(c.bills.begin());
      tally_.SetCompanies({c});
    }
    for (auto& [to, kind] : ScanOn(d)) got.emplace_back(d, who.at(to), kind);
    EXPECT_TRUE(ScanOn(d).empty()) << "a second scan on day " << d;
  }
  const std::vector<std::tuple<int, std::string, std::string>> want = {
      {0, "Late Payer", "gentle"},  {0, "Old Dues", "overdue"},   {2, "Early Bird", "gentle"},
      {2, "Late Payer", "overdue"}, {3, "Old Dues", "overdue"},   {5, "Late Payer", "overdue"},
      {6, "Old Dues", "overdue"},   {8, "Late Payer", "overdue"}, {9, "Old Dues", "overdue"},
      {11, "Late Payer", "overdue"}, {12, "Old Dues", "overdue"}};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);

  // The gentle note names the due date, its bill and carries the payment link for its amount.
  auto items = Items();
  const auto& first = items[0].Recipient == "919000000012" ? items[0] : items[1];
  char due[16];
  std::snprintf(due, sizeof due, "%02u-", static_cast<unsigned>(Day(2).day()));
  EXPECT_NE(first.Text.find("falls due on " + std::string(due)), std::string::npos) << first.Text;
  EXPECT_NE(first.Text.find("Inv #L-1"), std::string::npos) << first.Text;
  EXPECT_NE(first.Text.find("upi://pay?pa=acme@okhdfcbank&pn=Acme%20Traders&am=2500.00&cu=INR"), std::string::npos)
      << first.Text;
  EXPECT_EQ(first.Voucher, "reminder");

  // The early payment shows as collected two days after its gentle note.
  auto sum = engine_->Collections(now_).value();
  bool early = false;
  for (const auto& p : sum.Parties)
    if (p.PartyName == "Early Bird") {
      early = true;
      EXPECT_EQ(p.Status, "paid");
      EXPECT_EQ(p.PaidAmount, 4000);
      EXPECT_EQ(p.DaysAfterReminder, 2);
    }
  EXPECT_TRUE(early);

  // Off by default: the same data queues overdue reminders only.
  ASSERT_TRUE(engine_->SaveConfig(Settings(0)));
  for (auto& [to, kind] : ScanOn(14)) EXPECT_EQ(kind, "overdue") << who.at(to);
}

// Between two scans one bill is paid, one part-paid and one left unpaid: the figures and the
// history rows say so, with the date the scan saw it.
TEST_F(CollectionsTest, PaidPartPaidAndUnpaidBetweenTwoScans) {
  FakeCompany c{.name = "Acme Traders"};
  c.ledgers = {{.name = "Paid Co", .mobile = "9000000021", .closing = "-5000.00"},
               {.name = "Part Co", .mobile = "9000000022", .closing = "-8000.00"},
               {.name = "Unpaid Co", .mobile = "9000000023", .closing = "-3000.00"}};
  c.bills = {DueOn("P-1", "Paid Co", -5, "5000.00"), DueOn("Q-1", "Part Co", -5, "8000.00"),
             DueOn("U-1", "Unpaid Co", -5, "3000.00")};
  tally_.SetCompanies({c});
  ASSERT_TRUE(engine_->SaveConfig(Settings(0)));
  ASSERT_EQ(ScanOn(0).size(), 3u);

  c.ledgers[0].closing = "0.00";
  c.bills.erase(c.bills.begin());
  c.ledgers[1].closing = "-3000.00";
  c.bills[0].closing = "-3000.00";
  tally_.SetCompanies({c});
  EXPECT_TRUE(ScanOn(2).empty());  // within the three days: no new reminders, but the bills are read

  auto sum = engine_->Collections(now_).value();
  EXPECT_EQ(sum.RemindedAmount, 16000);
  EXPECT_EQ(sum.CollectedWithin7, 10000);
  EXPECT_EQ(sum.CollectedWithin30, 10000);
  std::map<std::string, PartyCollection> by;
  for (const auto& p : sum.Parties) by[p.PartyName] = p;
  ASSERT_EQ(by.size(), 3u);
  char day2[16];
  std::snprintf(day2, sizeof day2, "%04d-%02u-%02u", static_cast<int>(Day(2).year()), static_cast<unsigned>(Day(2).month()),
                static_cast<unsigned>(Day(2).day()));
  EXPECT_EQ(std::tie(by["Paid Co"].Status, by["Paid Co"].PaidAmount, by["Paid Co"].PaidOn),
            std::make_tuple(std::string("paid"), 5000.0, std::string(day2)));
  EXPECT_EQ(std::tie(by["Part Co"].Status, by["Part Co"].PaidAmount, by["Part Co"].PaidOn),
            std::make_tuple(std::string("part_paid"), 5000.0, std::string(day2)));
  EXPECT_EQ(std::tie(by["Unpaid Co"].Status, by["Unpaid Co"].PaidAmount, by["Unpaid Co"].PaidOn),
            std::make_tuple(std::string("unpaid"), 0.0, std::string()));

  auto logs = engine_->GetHistory(0).value();
  engine_->AnnotateCollections(logs);
  std::map<std::string, ReminderLog> log_by;
  for (const auto& l : logs) log_by[l.PartyName] = l;
  EXPECT_EQ(std::tie(log_by["Paid Co"].Collection, log_by["Paid Co"].PaidOn), std::make_tuple(std::string("paid"), std::string(day2)));
  EXPECT_EQ(log_by["Part Co"].Collection, "part_paid");
  EXPECT_EQ(log_by["Part Co"].PaidAmount, 5000);
  EXPECT_EQ(log_by["Unpaid Co"].Collection, "");

  // A scan that cannot read the company judges nothing: Tally away is not money in.
  tally_.SetMode(tally::testing::Mode::kHTML);
  now_ = start_ + hours(24 * 3);
  (void)engine_->ScanAndQueue(Context());
  EXPECT_EQ(engine_->Collections(now_).value().CollectedWithin30, 10000);
  // Thirty days on, the figures have aged out.
  EXPECT_EQ(engine_->Collections(start_ + hours(24 * 40)).value().RemindedAmount, 0);
}

}  // namespace
}  // namespace parlevo::reminder
