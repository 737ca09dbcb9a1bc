/*
 * Moves the governor through time by hand: a settable clock, an in-memory store and a captured log
 * stand in for the real ones, so cooldowns, windows and pauses are checked at exact instants
 * without sleeping. The clock is shared by reference, so changing it moves time for a governor
 * already built. A restart is played by building a second governor over the same store. Random
 * draws are either fixed by an injected function or checked against their bounds over many
 * repetitions.
 */
#include "outbox/governor.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>

#include "base/json.hpp"
#include "outbox/reminder_cooldown.hpp"
#include "outbox/sender.hpp"
#include "platform/testing/host.hpp"

namespace parlevo::outbox {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using namespace std::chrono_literals;

// The meta bucket as a map; saves can be made to fail.
class FakeStore : public GovernorStore {
 public:
  Result<std::optional<std::string>> LoadMeta(std::string_view key) override {
    auto it = values.find(std::string(key));
    // An absent key is a successful load of nothing, which the governor must be able to tell from
    // a failed load.
    if (it == values.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status SaveMeta(std::string_view key, std::string_view value) override {
    // Fails before touching the map, so the previously stored text stays as it was.
    if (fail_saves) return Fail("disk full");
    values[std::string(key)] = std::string(value);
    return Ok();
  }
  // For keys that were saved and hold JSON, such as rate_state. at() throws on a missing key, and
  // first_send_at is bare time text that would not parse.
  json::Json Saved(const std::string& key) const { return *json::Parse(values.at(key)); }

  // Open to the tests, which plant stored text here before building a governor and compare the
  // exact bytes afterwards.
  std::map<std::string, std::string> values;
  bool fail_saves = false;
};

// 2026-03-02 00:00 in the test zone (India, UTC+5:30, no daylight saving).
TimePoint LocalMidnight() {
  // Midnight UTC less 5:30 is 18:30 UTC on 1 March, which a clock 5:30 ahead of UTC shows as 00:00
  // on 2 March.
  return TimePoint(std::chrono::sys_days{std::chrono::year{2026} / 3 / 2}) - hours(5) - minutes(30);
}

// The store is a fixture member and the governors are locals or temporaries of the test bodies, so
// the raw store pointer they hold stays valid for their whole life.
class GovernorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Quiet hours are read in the clock's local zone; a fixed zone with a half-hour offset shows
    // that the hour comes from local time, not UTC.
    platform::testing::SetTimeZone("IST-5:30");
  }

  // The clock lambda reads now_ at call time, so later changes reach this governor too. The sink
  // is taken as it stands now: replacing sink_ afterwards affects just the governors made after
  // that. A null draw leaves the real generator in use.
  std::unique_ptr<Governor> Make(Governor::IntDraw draw = nullptr) {
    return std::make_unique<Governor>(Logger(sink_, LogLevel::kDebug), [this] { return now_; }, &store_,
                                      std::move(draw));
  }

  // The last log record with this message, parsed; null when there is none.
  json::Json LogRecord(std::string_view msg) const {
    // Overwritten at every match, so the latest record wins. With no match it stays null, which
    // callers check with is_null().
    json::Json found;
    for (const auto& line : sink_->Lines()) {
      auto j = json::Parse(line);
      if (j && (*j)["msg"] == msg) found = *j;
    }
    return found;
  }

  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  FakeStore store_;
  // Ten in the morning local time. Tests that step the clock measure from here.
  TimePoint now_ = LocalMidnight() + hours(10);
};

// Pauses are multiplied by the scale, while the cap and the daily figure are divided by it and
// rounded down: at 1.5 the spacing is 35 s * 1.5 = 52.5 s, the cap 200 / 1.5 = 133 and the figure
// 100000 / 1.5 = 66666. Below 1 the pauses shrink but the cap stays at 200, so a faster setting
// does not raise it to 400.
TEST_F(GovernorTest, ScaleSetsCapFigureSpacingAndCooldowns) {
  struct Case {
    const char* name;
    double scale;
    int64_t cap;
    int64_t figure;
    Duration spacing;
    Duration receipt_lo, receipt_hi;
  } const cases[] = {
      {"1.5", 1.5, 133, 66666, 52500ms, 75s, 270s},
      {"2.5", 2.5, 80, 40000, 87500ms, 125s, 450s},
      {"0.5 keeps the cap, halves the pauses", 0.5, 200, 100000, 17500ms, 25s, 90s},
      {"0 acts as 1", 0, 200, 100000, 35s, 50s, 180s},
      {"negative acts as 1", -3, 200, 100000, 35s, 50s, 180s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = Make();
    g->SetCooldownScale(c.scale);
    EXPECT_EQ(g->DailyUsage().Figure, c.figure);

    // Starting from the opposite extremes lets the first draw set both.
    Duration lo = Duration::max(), hi = Duration::min();
    for (int i = 0; i < 2000; ++i) {
      // Every recorded send draws the receipt cooldown afresh, and the clock stands still, so the
      // difference below is the draw itself. Recording does not enforce the cap: 2000 sends go
      // through here, and the cap is a matter for the claim's scan.
      g->RecordSuccess("919876543210", "Receipt");
      Duration d = g->NextReceiptReadyAt() - now_;
      lo = std::min(lo, d);
      hi = std::max(hi, d);
    }
    EXPECT_GE(lo, c.receipt_lo);
    EXPECT_LE(hi, c.receipt_hi);
    // The clamped half of the jitter lands on the bounds themselves often enough to be seen.
    EXPECT_EQ(lo, c.receipt_lo);
    EXPECT_EQ(hi, c.receipt_hi);
    // This query reports the recipient spacing by itself, not the later of spacing and voucher
    // cooldown. At scale 1 it gives 35 s although a receipt cools for at least 50 s.
    EXPECT_EQ(g->NextRecipientVoucherReadyAt("919876543210", "receipt"), now_ + c.spacing);

    // The hourly cap, counted from a fresh hour window.
    now_ += hours(1);
    // Needed because the 2000 sends above are far past the cap; rolling the window sets the hourly
    // count back to 0.
    g->Housekeeping(now_);
    // Stops one short of the cap, so the single send after it must be the one that closes the
    // scan. At scale 1.5 that is 132 sends, then the 133rd.
    for (int64_t i = 0; i < c.cap - 1; ++i) g->RecordSuccess("919876543210", "receipt");
    EXPECT_FALSE(g->BeginScan(now_).CapReached());
    g->RecordSuccess("919876543210", "receipt");
    EXPECT_TRUE(g->BeginScan(now_).CapReached());
    // Puts the clock back for the next case. Its governor restores this case's counts from the
    // shared store, but its own hour step clears them before the cap is counted.
    now_ -= hours(1);
  }
}

// These are the unscaled bounds, taken from the free function without a governor. Padding and
// upper case in the table show that the type is normalised first; an empty voucher gets the same
// 30 to 70 s as a journal. The reminder row holds while no reminder cooldown is set.
TEST_F(GovernorTest, VoucherCooldownBoundsPerType) {
  struct Case {
    const char* voucher;
    Duration lo, hi;
  } const cases[] = {
      {"sale", 35s, 90s},     {" Credit_Note ", 35s, 90s}, {"debit_note", 35s, 90s}, {"sales_order", 35s, 90s},
      {"ledger", 25s, 60s},   {"payment", 45s, 110s},      {"RECEIPT", 50s, 180s},   {"reminder", 60s, 300s},
      {"journal", 30s, 70s},  {"", 30s, 70s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.voucher);
    for (int i = 0; i < 500; ++i) {
      Duration d = VoucherCooldown(c.voucher);
      ASSERT_GE(d, c.lo);
      ASSERT_LE(d, c.hi);
    }
  }
  EXPECT_EQ(VoucherType("  Sale\t"), "sale");
}

// The service's setting replaces the reminder cooldown alone, and clearing it brings back the draw.
TEST_F(GovernorTest, ReminderCooldownSettingReplacesOnlyTheReminderDraw) {
  // 5 s lies below the reminder range of 60 to 300 s, so an exact match can come from the setting
  // alone.
  SetReminderCooldown(5s);
  EXPECT_EQ(VoucherCooldown("Reminder"), 5s);
  for (int i = 0; i < 100; ++i) ASSERT_GE(VoucherCooldown("sale"), 35s);
  // The setting lives outside any governor, so it must be cleared here or it would carry over into
  // later tests in the same process.
  SetReminderCooldown(0s);
  for (int i = 0; i < 100; ++i) ASSERT_GE(VoucherCooldown("reminder"), 60s);
}

TEST_F(GovernorTest, HourlyCapStopsClaimsUntilTheWindowRolls) {
  auto g = Make();
  TimePoint window_start = now_;
  // The hour window is fixed at the governor's start and does not slide with the sends, so
  // spreading them one second apart does not move its end. Pacing breaks may begin along the way,
  // but CapReached looks at the count and not at pauses.
  for (int i = 0; i < 199; ++i) {
    g->RecordSuccess("91" + std::to_string(9000000000 + i), "sale");
    now_ += 1s;
  }
  EXPECT_FALSE(g->BeginScan(now_).CapReached());
  g->RecordSuccess("919999999999", "sale");
  EXPECT_TRUE(g->BeginScan(now_).CapReached());
  EXPECT_EQ(store_.Saved("rate_state")["hourly_count"], 200);

  // One millisecond short of the hour the window must still hold; at the full hour it rolls.
  now_ = window_start + hours(1) - 1ms;
  g->Housekeeping(now_);
  EXPECT_TRUE(g->BeginScan(now_).CapReached());

  now_ = window_start + hours(1);
  g->Housekeeping(now_);
  EXPECT_FALSE(g->BeginScan(now_).CapReached());
  // No send happened since the roll, so Housekeeping itself saved the emptied window. A restart
  // right now would not bring the 200 back.
  json::Json saved = store_.Saved("rate_state");
  EXPECT_EQ(saved["hourly_count"], 0);
  EXPECT_EQ(saved["hour_start"], FormatRFC3339(now_));
  EXPECT_EQ(saved["daily_count"], 200);  // reported only, never a limit
  EXPECT_EQ(g->DailyUsage().Count, 200);
}

TEST_F(GovernorTest, ScanPassesOverCoolingRecipientsAndVoucherTypes) {
  auto g = Make();
  EXPECT_EQ(g->NextRecipientVoucherReadyAt("919876543210", "sale"), kZeroTime);
  EXPECT_EQ(g->NextSalesReadyAt(), kZeroTime);

  g->RecordSuccess("919876543210", " Sale ");
  TimePoint sent = now_;
  EXPECT_EQ(g->NextRecipientVoucherReadyAt("919876543210", "sale"), sent + 35s);
  // The sale cooldown is a random 35 to 90 s, so the test reads the ready time back and steps to
  // it instead of assuming a length.
  TimePoint sale_ready = g->NextSalesReadyAt();
  ASSERT_GT(sale_ready, sent);
  {
    // The scan holds the read lock until this block ends. Housekeeping further down needs the lock
    // for writing and would block for ever if the scan were still alive.
    auto scan = g->BeginScan(now_);
    EXPECT_FALSE(scan.Allows("919876543210", "SALE", now_));  // same mark, same type
    EXPECT_FALSE(scan.Allows("911111111111", "sale", now_));  // type still cooling
    // Passes because marks are kept per recipient and voucher type together, and the sale cooldown
    // does not touch receipts.
    EXPECT_TRUE(scan.Allows("919876543210", "receipt", now_));
    EXPECT_TRUE(scan.Allows("911111111111", "ledger", now_));
  }
  now_ = sale_ready;
  // The ready time itself already counts as ready.
  EXPECT_TRUE(g->BeginScan(now_).Allows("911111111111", "sale", now_));

  // The mark is forgotten once the spacing has passed, and the query says so.
  now_ = std::max(sale_ready, sent + 35s);
  g->Housekeeping(now_);
  EXPECT_EQ(g->NextRecipientVoucherReadyAt("919876543210", "sale"), kZeroTime);
  EXPECT_TRUE(g->BeginScan(now_).Allows("919876543210", "sale", now_));
}

TEST_F(GovernorTest, BurstCapTakesANaturalPacingBreak) {
  // Burst cap 4, break 90 + 35 = 125 s.
  auto draw = [](int64_t lo, int64_t hi) -> int64_t { return lo == 3 && hi == 6 ? 4 : 35; };
  // The draw tells its two uses apart by their bounds: 3 to 6 is the burst cap, anything else the
  // extra seconds of the break.
  auto g = Make(draw);
  // A pause that ends before the break is replaced by it.
  g->Pause(now_ + seconds(60), "short pause");
  for (int i = 0; i < 3; ++i) g->RecordSuccess("91987654321" + std::to_string(i), "sale");
  EXPECT_EQ(g->PauseStatus().Reason, "short pause");

  // The fourth send reaches the cap. Its break ends at 125 s, later than the 60 s pause, so both
  // the time and the reason are replaced.
  g->RecordSuccess("919876543219", "sale");
  Governor::PauseState p = g->PauseStatus();
  EXPECT_EQ(p.Until, now_ + 125s);
  EXPECT_EQ(p.Reason, "Natural pacing break after 4 sends (resuming in 2m5s)");
  EXPECT_FALSE(g->GateOpen(now_ + 124s));
  EXPECT_TRUE(g->GateOpen(now_ + 125s));

  json::Json rec = LogRecord("outbox: burst micro-break");
  EXPECT_EQ(rec["level"], "INFO");
  EXPECT_EQ(rec["duration"], "2m5s");
  // A new cap is drawn with every break; the fixed draw gives 4 again.
  EXPECT_EQ(rec["next_cap"], 4);

  // The count starts again: three more sends take no break.
  now_ += 200s;
  // The clock is now 75 s past the end of the break, so an unset time below means that no new
  // break has begun.
  for (int i = 0; i < 3; ++i) g->RecordSuccess("91987654322" + std::to_string(i), "sale");
  EXPECT_EQ(g->PauseStatus().Until, kZeroTime);
}

TEST_F(GovernorTest, FiveConsecutiveFailuresPauseForAQuarterHour) {
  auto g = Make();
  const Status failed = Fail("send: upload failed");
  // Reads as a socket error but wraps ErrNotConnected, which is what the breaker looks for.
  const Status offline = Fail(WrapAs(Error("socket closed"), ErrNotConnected));

  for (int i = 0; i < 4; ++i) g->NoteSendResult(failed);
  g->NoteSendResult(Ok());  // a success starts the count again
  for (int i = 0; i < 4; ++i) {
    g->NoteSendResult(failed);
    g->NoteSendResult(offline);  // not the account's fault: never counted
  }
  EXPECT_TRUE(g->GateOpen(now_));

  // The fifth counted failure since the success. That it trips shows the offline errors in between
  // neither added to the count nor started it again.
  g->NoteSendResult(Fail(Wrap(Error("bad"), "retry")));
  Governor::PauseState p = g->PauseStatus();
  EXPECT_EQ(p.Until, now_ + minutes(15));
  EXPECT_EQ(p.Reason, "5 consecutive send failures \xE2\x80\x94 paused to protect the account");
  json::Json rec = LogRecord("outbox: circuit breaker tripped");
  EXPECT_EQ(rec["level"], "ERROR");
  EXPECT_EQ(rec["until"], FormatRFC3339(now_ + minutes(15)));

  // The count was cleared at the trip.
  for (int i = 0; i < 4; ++i) g->NoteSendResult(failed);
  EXPECT_EQ(g->PauseStatus().Until, now_ + minutes(15));
}

TEST_F(GovernorTest, PausesOnlyEverExtend) {
  auto g = Make();
  g->Pause(now_ + hours(24), "temporary ban");
  g->Pause(now_ + hours(1), "short");
  Governor::PauseState p = g->PauseStatus();
  EXPECT_EQ(p.Until, now_ + hours(24));
  EXPECT_EQ(p.Reason, "temporary ban");
  json::Json rec = LogRecord("outbox: sending paused");
  EXPECT_EQ(rec["level"], "WARN");
  EXPECT_EQ(rec["reason"], "short");  // every call is logged with what it asked for

  // Neither the failure breaker nor a pacing break shortens it.
  for (int i = 0; i < 5; ++i) g->NoteSendResult(Fail("x"));
  EXPECT_EQ(g->PauseStatus().Reason, "temporary ban");
  // Six is the highest burst cap that can be drawn, so at least one break falls within these sends
  // whatever the draw: a cap of 3 gives two, a cap of 6 gives one.
  for (int i = 0; i < 6; ++i) g->RecordSuccess("91987654321" + std::to_string(i), "sale");
  // Proves that a break was really attempted; without it the checks below could pass for want of
  // one.
  ASSERT_FALSE(LogRecord("outbox: burst micro-break").is_null());
  p = g->PauseStatus();
  EXPECT_EQ(p.Until, now_ + hours(24));
  EXPECT_EQ(p.Reason, "temporary ban");

  // Resume lifts it and clears the failure count.
  for (int i = 0; i < 4; ++i) g->NoteSendResult(Fail("x"));
  g->Resume();
  EXPECT_EQ(g->PauseStatus().Until, kZeroTime);
  EXPECT_TRUE(g->GateOpen(now_));
  // Had Resume kept the count, this would be the fifth failure in a row and would close the gate.
  g->NoteSendResult(Fail("x"));
  EXPECT_TRUE(g->GateOpen(now_));
}

TEST_F(GovernorTest, PauseStatusReportsNothingOnceThePauseHasEnded) {
  auto g = Make();
  g->Pause(now_ + minutes(10), "temporary ban");
  // Lands exactly on the end of the pause, which no longer belongs to it. Nobody calls Resume: the
  // status follows from comparing times.
  now_ += minutes(10);
  Governor::PauseState p = g->PauseStatus();
  EXPECT_EQ(p.Until, kZeroTime);
  EXPECT_EQ(p.Reason, "");
  EXPECT_TRUE(g->GateOpen(now_));
}

TEST_F(GovernorTest, QuietHoursAllowByLocalHour) {
  // Checks the zone first, since every row below depends on it.
  ASSERT_EQ(ToLocal(LocalMidnight()).hour, 0);
  struct Case {
    int64_t start, end;
    int hour, minute;
    bool allowed;
  } const cases[] = {
      {20, 6, 23, 0, true},  {20, 6, 5, 59, true}, {20, 6, 6, 0, false},  {20, 6, 19, 59, false},
      {20, 6, 20, 0, true},  {9, 21, 9, 0, true},  {9, 21, 21, 0, false}, {9, 21, 20, 59, true},
      {9, 21, 8, 59, false},
  };
  // A window of 20 to 6 wraps across midnight, so 23:00 and 5:59 are inside and 6:00 is out. The
  // start hour is included and the end hour is not.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << "-" << c.end << " at " << c.hour << ":" << c.minute);
    TimePoint t = LocalMidnight() + hours(c.hour) + minutes(c.minute);
    QuietHoursSetting q{.Enabled = true, .StartHour = c.start, .EndHour = c.end};
    EXPECT_EQ(q.Allows(t), c.allowed);
    q.Enabled = false;
    EXPECT_TRUE(q.Allows(t));
  }

  auto g = Make();
  ASSERT_TRUE(g->SetQuietHours({.Enabled = true, .StartHour = 9, .EndHour = 21}));
  EXPECT_TRUE(g->GateOpen(LocalMidnight() + hours(9)));
  // 22:00 local is 16:30 UTC, so a gate that read the UTC hour would find it inside 9 to 21 and
  // wrongly open.
  EXPECT_FALSE(g->GateOpen(LocalMidnight() + hours(22)));
}

TEST_F(GovernorTest, InvalidQuietHoursAreRefusedAndChangeNothing) {
  struct Case {
    QuietHoursSetting q;
    const char* want;
  } const cases[] = {
      {{.Enabled = false, .StartHour = 9, .EndHour = 9}, "start_hour and end_hour are both 9, which would block all sending"},
      {{.Enabled = true, .StartHour = 24, .EndHour = 6}, "start_hour 24 out of range 0-23"},
      {{.Enabled = true, .StartHour = -1, .EndHour = 6}, "start_hour -1 out of range 0-23"},
      {{.Enabled = true, .StartHour = 24, .EndHour = 24}, "start_hour 24 out of range 0-23"},
      {{.Enabled = true, .StartHour = 8, .EndHour = 24}, "end_hour 24 out of range 0-23"},
  };
  auto g = Make();
  // The first row is refused although the window is disabled. With 24 to 24 the range error comes
  // back, not the one about equal hours, so the range is checked first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Status st = g->SetQuietHours(c.q);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    // One governor serves all rows, so a refused value that slipped into memory or the store would
    // show here.
    EXPECT_EQ(g->QuietHours(), QuietHoursSetting{});
    EXPECT_FALSE(store_.values.contains("quiet_hours"));
  }

  ASSERT_TRUE(g->SetQuietHours({.Enabled = true, .StartHour = 20, .EndHour = 6}));
  EXPECT_EQ(store_.values["quiet_hours"], R"({"enabled":true,"start_hour":20,"end_hour":6})");

  // A failed save is logged; the window is in force all the same.
  store_.fail_saves = true;
  ASSERT_TRUE(g->SetQuietHours({.Enabled = true, .StartHour = 7, .EndHour = 22}));
  EXPECT_EQ(g->QuietHours().StartHour, 7);
  EXPECT_EQ(LogRecord("outbox: persist quiet_hours failed")["err"], "disk full");
}

TEST_F(GovernorTest, CountersSurviveARestartWithinTheirWindows) {
  const TimePoint first = now_;
  {
    auto g = Make();
    for (int i = 0; i < 50; ++i) g->RecordSuccess("91" + std::to_string(9000000000 + i), "sale");
  }
  EXPECT_EQ(store_.values["first_send_at"], FormatRFC3339Seconds(first));
  EXPECT_TRUE(store_.values["first_send_at"].ends_with("+05:30"));

  struct Case {
    const char* name;
    Duration later;
    int64_t hourly, daily;
  } const cases[] = {
      {"30 minutes later", minutes(30), 50, 50},
      {"2 hours later", hours(2), 0, 50},
      {"25 hours later", hours(25), 0, 0},
      // The clock was set back: the counts stay, their windows start now.
      {"clock set back 20 minutes", -minutes(20), 50, 50},
  };
  // Every case records a send and so overwrites the saved state; this copy gives them all the same
  // starting point.
  const std::string saved = store_.values["rate_state"];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.values["rate_state"] = saved;
    // A fresh sink, so that the restore record found below belongs to this case.
    sink_ = std::make_shared<MemorySink>();
    now_ = first + c.later;
    auto g = Make();
    json::Json rec = LogRecord("outbox: restored rate counters");
    EXPECT_EQ(rec["hourly"], c.hourly);
    EXPECT_EQ(rec["daily"], c.daily);
    EXPECT_EQ(g->DailyUsage().Count, c.daily);
    g->RecordSuccess("919876543210", "sale");
    // Counting goes on from the restored figure: 51 after 30 minutes, 1 once the hour has passed.
    EXPECT_EQ(store_.Saved("rate_state")["hourly_count"], c.hourly + 1);
  }
  // 77 hours later, which is three whole days; the remaining 5 hours are dropped.
  now_ = first + hours(24 * 3 + 5);
  EXPECT_EQ(Make()->DailyUsage().Days, 3);
  // A first send after now counts as made now, not as minus three days.
  now_ = first - hours(24 * 3 + 5);
  EXPECT_EQ(Make()->DailyUsage().Days, 0);
}

TEST_F(GovernorTest, WindowsRestoredFromAClockSetBackRollAnHourAfterTheRestart) {
  {
    auto g = Make();
    for (int i = 0; i < 200; ++i) g->RecordSuccess("91" + std::to_string(9000000000 + i), "sale");
  }
  // The saved hour start of 10:00 now lies ahead of the clock's 9:30, so the window starts again
  // at 9:30 with its 200 sends. It stays full at 10:29 and rolls at 10:30, without waiting for
  // 11:00.
  now_ -= minutes(30);
  auto g = Make();
  EXPECT_TRUE(g->BeginScan(now_).CapReached());
  now_ += minutes(59);
  g->Housekeeping(now_);
  EXPECT_TRUE(g->BeginScan(now_).CapReached());
  now_ += minutes(1);
  g->Housekeeping(now_);
  EXPECT_FALSE(g->BeginScan(now_).CapReached());
}

TEST_F(GovernorTest, StoredStateThatCannotBeUsedFallsBackToDefaults) {
  store_.values["rate_state"] = "{not json";
  store_.values["first_send_at"] = "yesterday";
  // Well-formed but not valid, which is logged, unlike text that does not decode.
  store_.values["quiet_hours"] = R"({"enabled":true,"start_hour":9,"end_hour":9})";
  auto g = Make();
  EXPECT_TRUE(LogRecord("outbox: restored rate counters").is_null());
  EXPECT_EQ(g->DailyUsage().Days, 0);
  EXPECT_EQ(g->QuietHours(), QuietHoursSetting{});
  json::Json rec = LogRecord("outbox: stored quiet_hours invalid, using default");
  EXPECT_EQ(rec["level"], "WARN");
  EXPECT_EQ(rec["err"], "start_hour and end_hour are both 9, which would block all sending");

  // A value that does not decode is ignored without a word; a valid one is used.
  sink_ = std::make_shared<MemorySink>();
  store_.values["quiet_hours"] = R"({"enabled":"yes"})";
  EXPECT_EQ(Make()->QuietHours(), QuietHoursSetting{});
  // The unusable rate_state and first_send_at are still in the store, so this shows that they too
  // are passed over in silence.
  EXPECT_TRUE(sink_->Lines().empty());
  store_.values["quiet_hours"] = R"({"enabled":true,"start_hour":20,"end_hour":6})";
  EXPECT_EQ(Make()->QuietHours(), (QuietHoursSetting{.Enabled = true, .StartHour = 20, .EndHour = 6}));
}

TEST_F(GovernorTest, FailedSavesAreLoggedAndCountersStayInMemory) {
  store_.fail_saves = true;
  auto g = Make();
  g->RecordSuccess("919876543210", "sale");
  EXPECT_EQ(LogRecord("outbox: persist rate_state failed")["level"], "WARN");
  EXPECT_EQ(LogRecord("outbox: persist first_send_at failed")["err"], "disk full");
  // The send already happened, so it must count in memory even though neither value could be
  // stored.
  EXPECT_EQ(g->DailyUsage().Count, 1);
}

}  // namespace
}  // namespace parlevo::outbox
