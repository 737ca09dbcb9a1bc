/*
 * Runs the real reminder engine from end to end: overdue bills come from a fake Tally on the
 * loopback address, and reminders land in an on-disk outbox. A typical test saves a Config, runs
 * ScanAndQueue or SchedulerTick, then reads back the outbox items, the history and the captured
 * log. Duplicates are held off in two ways, by the history with its frequency in days and by an
 * idempotency key per company, number and day, so tests often switch one off or step past it to
 * see the other. Time is steered through the engine's Now hook and the tick argument. Settings,
 * history and schedule state live in the data directory, which is how a restart can be played by
 * building a second engine on it.
 */
#include "reminder/engine.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "base/file.hpp"
#include "base/log.hpp"
#include "outbox/outbox.hpp"
#include "tally/testing/fake_tally.hpp"

namespace parlevo::reminder {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tally::testing::FakeTally;
using tally::testing::Mode;

// A data directory with a real outbox, an engine on it, and a fake Tally it reads from.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { Fresh(); }
  void TearDown() override {
    engine_.reset();
    box_.reset();
    for (const fs::path& d : made_) fs::remove_all(d);  // every folder Fresh made, not only the last
  }

  // Starts over with an empty directory, outbox, log and engine, so table-driven tests can call it
  // once per case. The process id and the static counter keep directory names apart between
  // parallel runs and between calls. It returns void because ASSERT_TRUE needs that.
  void Fresh() {
    // The engine holds a bare pointer to the outbox, so it has to go first, here and in TearDown.
    engine_.reset();
    box_.reset();
    static int n = 0;
    dir_ = fs::temp_directory_path() / ("reminder-engine-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    made_.push_back(dir_);
    auto opened = outbox::Open((dir_ / "outbox.db").string());
    ASSERT_TRUE(opened) << opened.error().message();
    box_ = std::move(*opened);
    sink_ = std::make_shared<MemorySink>();
    engine_ = NewEngine(dir_.string(), box_.get(), Logger(sink_));
    // Half a second instead of the normal waits, so a Tally that accepts a request and hangs fails
    // quickly.
    engine_->TallyPingTimeout = 500ms;
    engine_->TallyRequestTimeout = 500ms;
  }

  // Settings that make the engine scan the fake Tally and queue plain text. They take effect only
  // once passed to SaveConfig, and tests change fields before that call.
  Config Enabled() {
    Config c = DefaultConfig();
    c.Enabled = true;
    c.TallyHost = "127.0.0.1";
    c.TallyPort = tally_.port();
    c.SendAsPDF = false;
    return c;
  }

  // A failed listing reads as an empty queue, so tests that go on to index items check the size
  // first.
  std::vector<outbox::Item> Items() {
    auto items = box_->List(0);
    return items ? *items : std::vector<outbox::Item>{};
  }
  // Being a set, this hides a second item to the same number; tests that care about duplicates
  // compare the item count as well.
  std::set<std::string> Recipients() {
    std::set<std::string> out;
    for (const auto& item : Items()) out.insert(item.Recipient);
    return out;
  }

  // Fresh leaves this alone: its port, mode, delay and companies carry over from one case to the
  // next within a test.
  FakeTally tally_;
  fs::path dir_;
  std::vector<fs::path> made_;
  std::unique_ptr<outbox::Outbox> box_;
  std::shared_ptr<MemorySink> sink_;
  // Declared after box_ so that plain member destruction, in reverse order, also drops the engine
  // before the outbox it points to.
  std::shared_ptr<Engine> engine_;
};

TEST_F(EngineTest, OneReminderPerNumberGroupingLedgersAndSkippingLandlines) {
  ASSERT_TRUE(engine_->SaveConfig(Enabled()));
  auto queued = engine_->ScanAndQueue(Context());
  ASSERT_TRUE(queued) << queued.error().message();
  // The count is of reminders, not ledgers: Sharma Traders and Sharma & Sons share one mobile
  // number and make one item with a joint greeting and total.
  EXPECT_EQ(*queued, 3);

  auto items = Items();
  ASSERT_EQ(items.size(), 3u);
  std::map<std::string, outbox::Item> by_number;
  for (const auto& i : items) by_number[i.Recipient] = i;
  ASSERT_EQ(Recipients(), (std::set<std::string>{"919876543210", "919123456780", "919988776655"}));
  const outbox::Item& sharma = by_number["919876543210"];
  EXPECT_EQ(sharma.Kind, "text");
  EXPECT_EQ(sharma.Voucher, "reminder");
  EXPECT_EQ(sharma.Status, "pending");
  // Only the prefix is compared, because the key ends in the day, which changes from run to run.
  EXPECT_TRUE(sharma.IdempotencyKey.starts_with("reminder:Acme Traders:919876543210:")) << sharma.IdempotencyKey;
  EXPECT_TRUE(sharma.Text.starts_with("Dear Sharma Traders / Sharma & Sons,\n")) << sharma.Text;
  EXPECT_NE(sharma.Text.find("Total Overdue Amount: Rs. 12,500.00"), std::string::npos);

  auto logs = engine_->GetHistory(0).value();
  ASSERT_EQ(logs.size(), 3u);
  for (const auto& l : logs) EXPECT_EQ(l.Status, "queued");
  auto sharma_log = std::find_if(logs.begin(), logs.end(), [](const auto& l) { return l.Mobile == "919876543210"; });
  ASSERT_NE(sharma_log, logs.end());
  EXPECT_EQ(sharma_log->PartyName, "Sharma Traders / Sharma & Sons");
  EXPECT_EQ(sharma_log->BillCount, 2);
  EXPECT_EQ(sharma_log->TotalAmount, 12500);
  // A positive argument caps the number of rows, while 0 above returned all three.
  EXPECT_EQ(engine_->GetHistory(2).value().size(), 2u);
  // The log row carries the joined name, yet the lookup has to work for a single ledger name,
  // otherwise a regrouping of numbers would lose the history.
  EXPECT_FALSE(engine_->ShouldRemind("Sharma & Sons", "Acme Traders"));  // history for every party of the group

  // Later the same day: nobody is due again and the outbox holds the same three items.
  auto again = engine_->ScanAndQueue(Context());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(Items().size(), 3u);

  // Even with the frequency off, the idempotency key keeps one reminder per number and day.
  Config no_frequency = Enabled();
  // Zero days makes the history check pass for everyone, which leaves the key as the only thing
  // that stops a second item.
  no_frequency.FrequencyDays = 0;
  ASSERT_TRUE(engine_->SaveConfig(no_frequency));
  // The fallback of -1 keeps a failed scan from looking like one that queued nothing.
  EXPECT_EQ(engine_->ScanAndQueue(Context()).value_or(-1), 0);
  EXPECT_EQ(Items().size(), 3u);
  EXPECT_EQ(engine_->GetHistory(0).value().size(), 3u);
}

TEST_F(EngineTest, SettingsFilterInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::set<std::string> want;
  };
  // The first case excludes one of the two Sharma ledgers, and the number is still reminded
  // through the other; Gupta Stores has no second ledger, so 919123456780 drops out. The two grace
  // cases sit on either side of the limit: a bill 5 days overdue still counts with a grace of 5
  // and no longer with 6, which removes 919988776655.
  const Case cases[] = {
      {"excluded regardless of case and spaces", [](Config& c) { c.ExcludedParties = {" SHARMA TRADERS ", "gupta stores"}; },
       {"919876543210", "919988776655"}},
      {"minimum total", [](Config& c) { c.MinOverdueAmt = 2500; }, {"919876543210", "919123456780"}},
      {"grace met exactly by a 5-day bill", [](Config& c) { c.GracePeriodDays = 5; },
       {"919876543210", "919123456780", "919988776655"}},
      {"grace beyond every bill of a party", [](Config& c) { c.GracePeriodDays = 6; }, {"919876543210", "919123456780"}},
      {"disabled", [](Config& c) { c.Enabled = false; }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a new outbox and history, the reminders of the previous case would suppress this
    // one's on the same day.
    Fresh();
    Config cfg = Enabled();
    c.change(cfg);
    ASSERT_TRUE(engine_->SaveConfig(cfg));
    auto queued = engine_->ScanAndQueue(Context());
    ASSERT_TRUE(queued) << queued.error().message();
    EXPECT_EQ(Recipients(), c.want);
    EXPECT_EQ(*queued, static_cast<int64_t>(c.want.size()));
  }
}

// Elapsed time decides, not calendar days: with the default frequency, 72 hours less one second is
// too early and exactly 72 hours is due.
TEST_F(EngineTest, FrequencyCountsToTheSecond) {
  TimePoint now = SystemNow();
  // The clock is frozen, as the one-second margins below would blur if real time passed between
  // recording and asking.
  engine_->Now = [&] { return now; };
  Config c = Enabled();
  ASSERT_TRUE(engine_->SaveConfig(c));
  // The record written last has to decide, not the one with the latest LastSentAt: the 72h step
  // follows a 48h record for the same party and must still come out as due.
  auto remind_after = [&](Duration ago) {
    EXPECT_TRUE(engine_->RecordReminder({.PartyName = "P", .Mobile = "91", .LastSentAt = now - ago, .CompanyName = "Co"}));
    return engine_->ShouldRemind("P", "Co");
  };
  // A party without any history is due at once.
  EXPECT_TRUE(engine_->ShouldRemind("P", "Co"));
  EXPECT_FALSE(remind_after(48h));
  EXPECT_FALSE(remind_after(72h - 1s));
  EXPECT_TRUE(remind_after(72h));
  c.FrequencyDays = 0;
  ASSERT_TRUE(engine_->SaveConfig(c));
  EXPECT_TRUE(remind_after(1s));
}

TEST_F(EngineTest, SettingsFileSemantics) {
  fs::path file = dir_ / "reminder_config.json";
  EXPECT_EQ(engine_->LoadConfig(), DefaultConfig());
  // Loading must not write the defaults out as a side effect.
  EXPECT_FALSE(fs::exists(file));

  Config c = Enabled();
  c.ExcludedParties = {"Cash"};
  ASSERT_TRUE(engine_->SaveConfig(c));
  EXPECT_EQ(engine_->LoadConfig(), c);
  std::string text = ReadFile(file.string()).value();
  // Pins the two-space indent and the key order as well as the values.
  EXPECT_TRUE(text.starts_with("{\n  \"enabled\": true,\n  \"tally_host\": \"127.0.0.1\",")) << text;
  // The search text ends in a dot, so it matches temporary siblings of the settings file but not
  // the file itself.
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().find("reminder_config.json."), std::string::npos) << "left behind: " << e.path();

  // Keys the file lacks are zero, not defaults.
  ASSERT_TRUE(WriteFileAtomic(file.string(), "{\"enabled\": true}"));
  Config only = engine_->LoadConfig();
  EXPECT_TRUE(only.Enabled);
  EXPECT_EQ(only.TallyHost, "");
  EXPECT_EQ(only.TallyPort, 0);
  EXPECT_EQ(only.Template, "");
  EXPECT_EQ(only.FrequencyDays, 0);

  // A broken file falls back to what was last saved.
  ASSERT_TRUE(WriteFileAtomic(file.string(), "{\"enabled\": tr"));
  // The fallback is the saved c, not the one-key file read in between: loading a file does not
  // replace the copy kept in memory.
  EXPECT_EQ(engine_->LoadConfig(), c);

  // Saving into a folder that is gone fails and keeps the settings in memory.
  auto gone = NewEngine((dir_ / "missing" / "deeper").string(), box_.get(), Logger());
  Config before = gone->LoadConfig();
  // SaveConfig does not create missing parent folders. The comparison below shows that c is not
  // taken into memory before the write has succeeded.
  EXPECT_FALSE(gone->SaveConfig(c));
  EXPECT_EQ(gone->LoadConfig(), before);
}

TEST_F(EngineTest, StatementAttachedWhenAskedFor) {
  Config c = Enabled();
  c.SendAsPDF = true;
  ASSERT_TRUE(engine_->SaveConfig(c));
  ASSERT_EQ(engine_->ScanAndQueue(Context()).value_or(-1), 3);
  for (const auto& item : Items()) {
    EXPECT_EQ(item.Kind, "file_with_text");
    EXPECT_EQ(fs::path(item.FilePath).parent_path(), dir_ / "statements");
    EXPECT_TRUE(fs::exists(item.FilePath)) << item.FilePath;
  }

  // Without the Unicode fonts the Devanagari name cannot be drawn: that reminder still goes, as text.
  Fresh();
  // Has to come after Fresh, which builds a new engine with its own Statements settings.
  engine_->Statements.font_dir = (dir_ / "no-fonts").string();
  ASSERT_TRUE(engine_->SaveConfig(c));
  ASSERT_EQ(engine_->ScanAndQueue(Context()).value_or(-1), 3);
  for (const auto& item : Items()) EXPECT_EQ(item.Kind, item.Recipient == "919988776655" ? "text" : "file_with_text");
  EXPECT_TRUE(sink_->Contains("failed to generate statement pdf, falling back to text"));
}

// Each kind of trouble is checked twice, through the error ScanAndQueue returns and through the
// log of a scheduled scan, where the log is what shows the reason.
TEST_F(EngineTest, TallyTroubleFailsTheScanQueuesNothingAndTheNextScheduledScanRuns) {
  struct Case {
    const char* name;
    std::optional<Mode> mode;  // none: nothing listens
    const char* error;
  };
  const Case cases[] = {
      {"connection refused", std::nullopt, "fetch active companies failed: request failed: cannot connect to Tally at"},
      {"hanging behind a dialog", Mode::kHang, "fetch active companies failed: request failed: Tally at"},
      {"HTML error page", Mode::kHTML, "fetch active companies failed: xml unmarshal failed: tally: not a Tally XML reply"},
      {"empty body", Mode::kEmpty, "fetch active companies failed: xml unmarshal failed: tally: empty reply"},
      {"no company", Mode::kNoCompany, "fetch active companies failed: xml unmarshal failed: tally: Could not find Company"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    // A separate server per case, so its port is known to have been in use; destroying it closes
    // the port, which gives a refused connection, and tally_ stays healthy for the recovery step.
    auto broken = std::make_unique<FakeTally>();
    Config cfg = Enabled();
    cfg.TallyPort = broken->port();
    if (c.mode) broken->SetMode(*c.mode);
    else broken.reset();  // its port is closed now

    // The chosen minute is taken from the same instant that is later passed to the tick, so the
    // tick is due even if the real clock has moved on.
    TimePoint at = SystemNow();
    LocalTime lt = ToLocal(at);
    cfg.SendTimeHour = lt.hour;
    cfg.SendTimeMinute = lt.minute;
    ASSERT_TRUE(engine_->SaveConfig(cfg));

    auto scan = engine_->ScanAndQueue(Context());
    ASSERT_FALSE(scan);
    EXPECT_TRUE(scan.error().message().starts_with(c.error)) << scan.error().message();

    engine_->SchedulerTick(Context(), at);
    EXPECT_TRUE(sink_->Contains("\"msg\":\"scheduled reminder scan failed\"")) << sink_->Text();
    EXPECT_TRUE(sink_->Contains(c.error)) << sink_->Text();
    EXPECT_TRUE(Items().empty());

    // Tally is back the next day: the scheduled scan runs once at the chosen minute.
    cfg.TallyPort = tally_.port();
    ASSERT_TRUE(engine_->SaveConfig(cfg));
    engine_->SchedulerTick(Context(), at + 24h);
    engine_->SchedulerTick(Context(), at + 24h + 30s);
    EXPECT_TRUE(sink_->Contains("\"msg\":\"scheduled reminder scan completed\",\"component\":\"reminder_engine\",\"queued\":3")) << sink_->Text();
    EXPECT_EQ(Items().size(), 3u);
  }
}

// Uses the real scheduler thread and real time, unlike the tests that call SchedulerTick
// themselves.
TEST_F(EngineTest, SchedulerScansOnceAtTheChosenMinuteWithoutOverlappingOtherTallyCalls) {
  // The delay stretches each reply, so calls that were not serialized would overlap and show in
  // MaxInFlight.
  tally_.SetDelay(10ms);
  Config c = Enabled();
  // One second ahead, so that a minute about to end is not chosen: at 10:59:59.5 this picks 11:00,
  // at 10:59:30 it picks the minute already running.
  LocalTime lt = ToLocal(SystemNow() + 1s);
  c.SendTimeHour = lt.hour;
  c.SendTimeMinute = lt.minute;
  ASSERT_TRUE(engine_->SaveConfig(c));
  engine_->SchedulerInterval = 20ms;
  CancelSource stop;
  engine_->StartScheduler(stop.context());
  {
    // A preview and a connection test from the dashboard while the scheduled scan runs.
    std::jthread preview([&] {
      // Both helper threads are joined at the end of the block, so their calls are finished before
      // the wait for the scan begins.
      auto client = engine_->TallyClient(c);
      for (int i = 0; i < 3; ++i) (void)client.FetchOverdueParties(Context(), "Acme Traders");
    });
    std::jthread test([&] {
      for (int i = 0; i < 3; ++i) (void)tally::TestConnection(Context(), "127.0.0.1", tally_.port());
    });
  }
  // The limit turns a scan that does not complete into a failed assertion instead of an endless
  // loop.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!sink_->Contains("scheduled reminder scan completed") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(sink_->Contains("\"msg\":\"scheduled reminder scan completed\",\"component\":\"reminder_engine\",\"queued\":3")) << sink_->Text();
  std::this_thread::sleep_for(100ms);  // more wake-ups within the same minute scan nothing
  stop.Cancel();
  EXPECT_EQ(Items().size(), 3u);
  size_t triggered = 0;
  for (const auto& line : sink_->Lines()) triggered += line.find("triggering scheduled reminder scan") != std::string::npos;
  EXPECT_EQ(triggered, 1u);
  // Scheduler, preview and connection test ran at once, yet the fake saw one request at a time, so
  // the serialization has to cover calls made outside the engine's own scan too.
  EXPECT_EQ(tally_.MaxInFlight(), 1);
}

using tally::testing::DaysAgo;
using tally::testing::FakeBill;
using tally::testing::FakeCompany;
using tally::testing::FakeLedger;

// "Alpha" of "reminder:Alpha:919811111111:20260101".
std::string CompanyOf(const outbox::Item& i) {
  const std::string& k = i.IdempotencyKey;
  // The 9 is the length of "reminder:". In the example the next colon is at index 14, so 14 - 9 =
  // 5 characters, "Alpha", are taken. A company name with a colon in it would be cut there.
  return k.substr(9, k.find(':', 9) - 9);
}

// Counts matching lines, so a line that holds the text twice adds one.
size_t Count(const std::vector<std::string>& lines, std::string_view needle) {
  size_t n = 0;
  for (const auto& line : lines) n += line.find(needle) != std::string::npos;
  return n;
}

// A debtor with one bill 10 days overdue.
void AddDebtor(FakeCompany& c, const std::string& name, const std::string& mobile, const std::string& amount,
               const std::string& phone = "") {
  // The minus sign marks a balance the party owes, as in Tally's debit balances.
  c.ledgers.push_back({.name = name, .mobile = mobile, .phone = phone, .closing = "-" + amount});
  // A bill belongs to its ledger through parent; its own name is just the first three letters and
  // "-1", so two parties can have bills of the same name. Dated 40 days ago with 30 days of
  // credit, it is 10 days overdue.
  c.bills.push_back({.name = name.substr(0, 3) + "-1", .parent = name, .bill_date = DaysAgo(40), .credit_period = "30 Days",
                     .closing = "-" + amount});
}

TEST_F(EngineTest, EachCompanyRemindsItsOwnPartyOnceWithItsOwnBills) {
  FakeCompany alpha{.name = "Alpha"}, beta{.name = "Beta"};
  AddDebtor(alpha, "Gupta Stores", "9811111111", "1000.00");
  // The same number written with a space, so both companies end up with 919811111111 and only the
  // company part of the key tells the items apart.
  AddDebtor(beta, "Gupta Stores", "98111 11111", "2000.00");
  tally_.SetCompanies({alpha, beta});
  TimePoint now = SystemNow();
  engine_->Now = [&] { return now; };
  ASSERT_TRUE(engine_->SaveConfig(Enabled()));
  ASSERT_EQ(engine_->ScanAndQueue(Context()).value_or(-1), 2);
  std::map<std::string, outbox::Item> by_company;
  for (const auto& i : Items()) by_company[CompanyOf(i)] = i;
  ASSERT_EQ(by_company.size(), 2u);
  for (const auto& [company, total, other] : {std::tuple{"Alpha", "1,000.00", "Beta"}, std::tuple{"Beta", "2,000.00", "Alpha"}}) {
    SCOPED_TRACE(company);
    const outbox::Item& item = by_company[company];
    EXPECT_EQ(item.Recipient, "919811111111");
    EXPECT_NE(item.Text.find("Rs. " + std::string(total)), std::string::npos) << item.Text;
    EXPECT_NE(item.Text.find(std::string("from ") + company), std::string::npos) << item.Text;
    EXPECT_EQ(item.Text.find(other), std::string::npos) << item.Text;
  }
  EXPECT_EQ(engine_->GetHistory(0).value().size(), 2u);
  // The next days, within the frequency, neither company reminds again.
  for (int day = 1; day <= 2; ++day) {
    // At 24 and 48 hours the key already has a new day in it, so it is the history that holds the
    // reminder back; the third step reaches 72 hours and both companies are due.
    now += 24h;
    EXPECT_EQ(engine_->ScanAndQueue(Context()).value_or(-1), 0) << "day " << day;
  }
  now += 24h;
  EXPECT_EQ(engine_->ScanAndQueue(Context()).value_or(-1), 2);
}

TEST_F(EngineTest, OnlyIndianMobilesAreReminded) {
  FakeCompany c{.name = "Co"};
  AddDebtor(c, "Bangalore Office", "", "1000.00", "080-41234567");
  // Without the leading 0 this is 7926543210, ten digits that could pass for a mobile number, so
  // the area code has to be recognized. The same goes for 080, which leaves 8041234567.
  AddDebtor(c, "Ahmedabad Office", "079-26543210", "1000.00");
  // A landline in the mobile field must not end the search: the phone field is tried next.
  AddDebtor(c, "Mobile In Phone", "080-41234567", "1000.00", "9123456780");
  AddDebtor(c, "Overseas", "+44 20 7946 0958", "1000.00");
  tally_.SetCompanies({c});
  ASSERT_TRUE(engine_->SaveConfig(Enabled()));
  EXPECT_EQ(engine_->ScanAndQueue(Context()).value_or(-1), 1);
  EXPECT_EQ(Recipients(), (std::set<std::string>{"919123456780"}));
}

TEST_F(EngineTest, BalancesWithoutBillDetailsOnlyWhenAskedFor) {
  FakeCompany c{.name = "Co"};
  // No bill and no due date: nothing proves this balance overdue, so it needs
  // RemindWithoutBillDetails. A typed due date in the past is proof enough without the setting,
  // and one still to come keeps the party out in both runs.
  c.ledgers.push_back({.name = "Bought Today", .mobile = "9811111111", .closing = "-5000"});
  c.ledgers.push_back({.name = "Due Date Passed", .mobile = "9822222222", .closing = "-5000", .typed_due = DaysAgo(3)});
  c.ledgers.push_back({.name = "Due Date To Come", .mobile = "9833333333", .closing = "-5000", .typed_due = DaysAgo(-3)});
  for (bool ask : {false, true}) {
    SCOPED_TRACE(ask);
    Fresh();
    tally_.SetCompanies({c});
    Config cfg = Enabled();
    cfg.RemindWithoutBillDetails = ask;
    ASSERT_TRUE(engine_->SaveConfig(cfg));
    ASSERT_TRUE(engine_->ScanAndQueue(Context()));
    std::set<std::string> want{"919822222222"};
    if (ask) want.insert("919811111111");
    EXPECT_EQ(Recipients(), want);
  }
}

TEST_F(EngineTest, ACompanyWhoseReplyIsCutQueuesNothing) {
  FakeCompany other{.name = "Other Co"};
  AddDebtor(other, "Fine Party", "9811111111", "1000.00");
  tally_.SetCompanies({tally::testing::SampleCompany(tally::testing::Today()), other});
  tally_.SetMode(Mode::kCutBills);  // only the sample company has a second bill to cut
  ASSERT_TRUE(engine_->SaveConfig(Enabled()));
  // The cut company is dropped whole, since a reminder from half its bills would state a wrong
  // total. The scan itself still succeeds and handles the other company.
  EXPECT_EQ(engine_->ScanAndQueue(Context()).value_or(-1), 1);
  EXPECT_EQ(Recipients(), (std::set<std::string>{"919811111111"}));
  EXPECT_TRUE(sink_->Contains("unmarshal bills failed")) << sink_->Text();
}

TEST_F(EngineTest, AmountsBeyondBeliefAreLoggedWithThePartyNeverACrash) {
  FakeCompany c{.name = "Co"};
  // A 1 with 60 zeros, written out in full; the next two reach similar sizes through an exponent,
  // in the balance and in a bill.
  c.ledgers.push_back({.name = "Plain Digits", .mobile = "9811111111", .closing = "-1" + std::string(60, '0') + ".00"});
  c.ledgers.push_back({.name = "Exponent Balance", .mobile = "9822222222", .closing = "-1e308"});
  c.ledgers.push_back({.name = "Exponent Bill", .mobile = "9833333333", .closing = "-5000"});
  c.bills.push_back({.name = "E-1", .parent = "Exponent Bill", .bill_date = DaysAgo(40), .closing = "-1.0E+60"});
  // Exponent notation as such is accepted: 1.5e3 is 1500 and appears as Rs. 1,500.00, so it is the
  // size that rules the others out.
  c.ledgers.push_back({.name = "Small Exponent", .mobile = "9844444444", .closing = "-1.5e3"});
  c.bills.push_back({.name = "S-1", .parent = "Small Exponent", .bill_date = DaysAgo(40), .closing = "-1.5e3"});
  tally_.SetCompanies({c});
  Config cfg = Enabled();
  cfg.SendAsPDF = true;
  ASSERT_TRUE(engine_->SaveConfig(cfg));
  EXPECT_EQ(engine_->ScanAndQueue(Context()).value_or(-1), 1);
  ASSERT_EQ(Items().size(), 1u);
  EXPECT_EQ(Items()[0].Recipient, "919844444444");
  EXPECT_NE(Items()[0].Text.find("Rs. 1,500.00"), std::string::npos) << Items()[0].Text;
  for (const char* party : {"Plain Digits", "Exponent Balance", "Exponent Bill"}) {
    EXPECT_TRUE(sink_->Contains("\"party\":\"" + std::string(party) + "\"")) << party << "\n" << sink_->Text();
  }
  EXPECT_TRUE(sink_->Contains("party left out of reminders: amount out of range"));
}

TEST_F(EngineTest, StatementsHaveAFileEachUntilTheirItemEnds) {
  FakeCompany alpha{.name = "Alpha"}, beta{.name = "Beta"};
  // Names that differ in one punctuation mark, and below the same name and number in another
  // company: a file name built from a simplified party name or from the number alone would
  // overwrite a statement.
  AddDebtor(alpha, "Shah & Co", "9876543210", "1000.00");
  AddDebtor(alpha, "Shah + Co", "9123456780", "2000.00");
  AddDebtor(beta, "Shah & Co", "9876543210", "3000.00");
  tally_.SetCompanies({alpha, beta});
  Config cfg = Enabled();
  cfg.SendAsPDF = true;
  ASSERT_TRUE(engine_->SaveConfig(cfg));
  ASSERT_EQ(engine_->ScanAndQueue(Context()).value_or(-1), 3);
  auto items = Items();
  std::set<std::string> files;
  for (const auto& i : items) {
    EXPECT_TRUE(fs::exists(i.FilePath)) << i.FilePath;
    files.insert(i.FilePath);
    // Each file is the statement of its own item's company and amount.
    EXPECT_NE(i.Text.find("from " + CompanyOf(i)), std::string::npos);
  }
  EXPECT_EQ(files.size(), 3u);

  // One is sent: its file goes, the others stay while their items wait; then all are canceled.
  ASSERT_TRUE(box_->UpdateItemStatus(items[0].ID, "sent", ""));
  engine_->SweepStatements();
  EXPECT_FALSE(fs::exists(items[0].FilePath));
  EXPECT_TRUE(fs::exists(items[1].FilePath));
  EXPECT_TRUE(fs::exists(items[2].FilePath));
  ASSERT_TRUE(box_->CancelQueue("reminder"));
  engine_->SweepStatements();
  // The folder itself stays, only its files go.
  EXPECT_TRUE(fs::is_empty(dir_ / "statements"));
}

TEST_F(EngineTest, KilledBetweenQueueingAndRecordingStillRemindsOnceInAll) {
  FakeCompany c{.name = "Co"};
  AddDebtor(c, "Gupta Stores", "9811111111", "1000.00");
  tally_.SetCompanies({c});
  TimePoint now = SystemNow();
  engine_->Now = [&] { return now; };
  Config cfg = Enabled();
  cfg.SendAsPDF = true;
  ASSERT_TRUE(engine_->SaveConfig(cfg));
  // A type of its own, so EXPECT_THROW cannot be satisfied by some other exception from the scan.
  struct Killed {};
  // The hook runs once the item is in the outbox and before the history is written; throwing there
  // leaves the disk as a crash at that point would.
  engine_->OnQueued = [](const outbox::Item&) { throw Killed{}; };
  EXPECT_THROW((void)engine_->ScanAndQueue(Context()), Killed);
  ASSERT_EQ(Items().size(), 1u);

  // The service comes back the next day: nothing is queued again, and the reminder is on record.
  engine_ = NewEngine(dir_.string(), box_.get(), Logger(sink_));
  now += 24h;
  engine_->Now = [&] { return now; };
  // A day later the key would be a different one and would let a second item through. The missing
  // history row has to be rebuilt from the item already in the outbox.
  EXPECT_EQ(engine_->ScanAndQueue(Context()).value_or(-1), 0);
  EXPECT_EQ(Items().size(), 1u);
  auto logs = engine_->GetHistory(0).value();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Mobile, "919811111111");
  EXPECT_FALSE(engine_->ShouldRemind("Gupta Stores", "Co"));
  EXPECT_TRUE(fs::exists(Items()[0].FilePath));  // its statement waits with it

}

// The local time h:m today.
TimePoint TodayAt(int h, int m) {
  // At 15:40:12.3 the floor gives 15:40:12, and taking off 15h 40m 12s leaves midnight, to which h
  // and m are added. Dropping the fraction makes separate calls on one day give equal values,
  // which the NextScanAt comparisons need.
  TimePoint t = SystemNow();
  LocalTime lt = ToLocal(t);
  return std::chrono::floor<std::chrono::seconds>(t) - std::chrono::hours(lt.hour) - std::chrono::minutes(lt.minute) -
         std::chrono::seconds(lt.second) + std::chrono::hours(h) + std::chrono::minutes(m);
}

TEST_F(EngineTest, AFailedScheduledScanIsRetriedUntilTallyIsBackAndRunsOnce) {
  TimePoint now = TodayAt(11, 0);
  engine_->Now = [&] { return now; };
  Config cfg = Enabled();
  cfg.SendTimeHour = 11;
  cfg.SendTimeMinute = 0;
  ASSERT_TRUE(engine_->SaveConfig(cfg));
  tally_.SetMode(Mode::kNoCompany);  // Tally on its company-select screen at the chosen minute
  // Moves the engine's clock and the tick argument together, so both agree on the time.
  auto tick = [&](int h, int m) {
    now = TodayAt(h, m);
    engine_->SchedulerTick(Context(), now);
  };
  tick(11, 0);
  EXPECT_EQ(engine_->ScheduleStatus().LastOutcome, "failed");
  // A failure sets the next try 15 minutes on. The try at 11:15 fails too and moves it to 11:30,
  // so the ticks at 11:10 and 11:20 do nothing, although Tally answers again by 11:20.
  EXPECT_EQ(engine_->NextScanAt(now), TodayAt(11, 15));
  tick(11, 10);
  tick(11, 15);
  tally_.SetMode(Mode::kNormal);  // back at 11:20
  tick(11, 20);
  EXPECT_TRUE(Items().empty());
  tick(11, 30);
  EXPECT_EQ(Items().size(), 3u);
  // After a success, the remaining ticks of the day must not start a scan. The trigger count below
  // proves it, since the item count alone would also stay at 3 if a repeat scan found only
  // duplicates.
  for (auto [h, m] : {std::pair{11, 45}, {13, 0}, {20, 59}}) tick(h, m);
  EXPECT_EQ(Items().size(), 3u);
  EXPECT_EQ(Count(sink_->Lines(), "triggering scheduled reminder scan"), 3u);  // 11:00, 11:15, 11:30
  EXPECT_TRUE(sink_->Contains("\"reason\":\"retry\""));
  ScanStatus st = engine_->ScheduleStatus();
  EXPECT_EQ(st.LastOutcome, "ok");
  EXPECT_EQ(st.LastQueued, 3);
  EXPECT_EQ(engine_->NextScanAt(now), TodayAt(11, 0) + 24h);

  // The success is on disk: a restart later that day scans nothing.
  engine_ = NewEngine(dir_.string(), box_.get(), Logger(sink_));
  engine_->Now = [&] { return now; };
  // Read before the new engine has had a tick, so the outcome can only come from the data
  // directory.
  EXPECT_EQ(engine_->ScheduleStatus().LastOutcome, "ok");
  tick(14, 0);
  EXPECT_EQ(Items().size(), 3u);
  EXPECT_EQ(Count(sink_->Lines(), "triggering scheduled reminder scan"), 3u);
}

TEST_F(EngineTest, AMissedScanRunsOnceWhenTheServiceIsNextUpThatBusinessDay) {
  TimePoint now = TodayAt(9, 0);
  engine_->Now = [&] { return now; };
  Config cfg = Enabled();
  cfg.SendTimeHour = 11;
  cfg.SendTimeMinute = 0;
  ASSERT_TRUE(engine_->SaveConfig(cfg));
  auto tick = [&](int h, int m) {
    now = TodayAt(h, m);
    engine_->SchedulerTick(Context(), now);
  };
  // A tick before the chosen minute scans nothing, but it shows the service was up and waiting for
  // 11:00.
  tick(10, 59);
  EXPECT_TRUE(Items().empty());
  EXPECT_EQ(engine_->NextScanAt(now), TodayAt(11, 0));
  // The PC slept through 11:00 and wakes at 15:40: the scan runs then, and only then.
  tick(15, 40);
  EXPECT_EQ(Items().size(), 3u);
  EXPECT_TRUE(sink_->Contains("\"reason\":\"missed\""));
  tick(15, 41);
  EXPECT_EQ(Count(sink_->Lines(), "triggering scheduled reminder scan"), 1u);
  // Past the business day a missed scan waits for tomorrow.
  Fresh();
  engine_->Now = [&] { return now; };
  ASSERT_TRUE(engine_->SaveConfig(cfg));
  tick(10, 30);
  tick(kBusinessDayEndHour, 5);
  EXPECT_TRUE(Items().empty());
  EXPECT_EQ(engine_->NextScanAt(now), TodayAt(11, 0) + 24h);

  // Reminders switched on (or the time moved) after the chosen minute while the service ran:
  // nothing was missed, the first scan is tomorrow's.
  Fresh();
  engine_->Now = [&] { return now; };
  // No settings are saved yet at this tick, so 11:00 was not a chosen time when it passed. That is
  // the difference from the 15:40 case, where the schedule was set before 11:00.
  tick(13, 59);
  ASSERT_TRUE(engine_->SaveConfig(cfg));
  tick(14, 0);
  tick(14, 1);
  EXPECT_TRUE(Items().empty());
  EXPECT_EQ(engine_->NextScanAt(now), TodayAt(11, 0) + 24h);
}

}  // namespace
}  // namespace parlevo::reminder
