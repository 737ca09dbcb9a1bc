#include "outbox/governor.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

#include "base/json.hpp"
#include "base/random.hpp"
#include "base/unicode.hpp"
#include "outbox/sender.hpp"
#include "outbox/reminder_cooldown.hpp"
#include "outbox/variation.hpp"

namespace parlevo::outbox {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr int64_t kBurstCapMin = 3;
constexpr int64_t kBurstCapMax = 6;
constexpr int64_t kBreakBaseSec = 90;
constexpr int64_t kBreakExtraMaxSec = 149;
constexpr int64_t kFailuresToTrip = 5;
constexpr Duration kBreakerPause = minutes(15);
constexpr Duration kHourWindow = hours(1);
constexpr Duration kDayWindow = hours(24);

Duration FromSeconds(double s) { return Duration(static_cast<int64_t>(s * 1e9)); }

// Uniform in [a, b] half the time; otherwise a normal spread on top that, clamped, piles extra
// weight on both bounds, so cooldowns do not look like one tidy distribution.
double WideJitterSec(double a, double b) {
  double p = random::Uniform01();
  double span = b - a;
  if (p < 0.5) return a + random::Uniform01() * span;
  double v = a + random::Uniform01() * span + 0.25 * span * random::Normal();
  return std::clamp(v, a, b);
}

// Milliseconds; zero while the drawn reminder cooldown applies.
std::atomic<int64_t> reminderCooldownMs{0};

struct CooldownBounds {
  double lo, hi;
};

CooldownBounds BoundsFor(std::string_view type) {
  if (type == "sale" || type == "credit_note" || type == "debit_note" || type == "sales_order") return {35, 90};
  if (type == "ledger") return {25, 60};
  if (type == "payment") return {45, 110};
  if (type == "receipt") return {50, 180};
  if (type == "reminder") return {60, 300};
  return {30, 70};
}

Duration Scaled(Duration d, double s) { return Duration(static_cast<int64_t>(static_cast<double>(d.count()) * s)); }

std::string Mark(std::string_view recipient, std::string_view type) {
  std::string m(recipient);
  m += ':';
  m += type;
  return m;
}

std::string EncodeRateState(int64_t hourly, TimePoint hour_start, int64_t daily, TimePoint day_start) {
  json::Ordered j;
  j["hourly_count"] = hourly;
  j["hour_start"] = FormatRFC3339(hour_start);
  j["daily_count"] = daily;
  j["day_start"] = FormatRFC3339(day_start);
  return json::Encode(j);
}

struct RateState {
  int64_t HourlyCount = 0;
  TimePoint HourStart = kZeroTime;
  int64_t DailyCount = 0;
  TimePoint DayStart = kZeroTime;
};

Result<RateState> DecodeRateState(std::string_view text) {
  ASSIGN_OR_RETURN(json::Json j, json::Parse(text));
  if (!j.is_object()) return Fail("rate_state: not an object");
  RateState r;
  RETURN_IF_ERROR(json::GetInt(j, "hourly_count", &r.HourlyCount));
  RETURN_IF_ERROR(json::GetTime(j, "hour_start", &r.HourStart));
  RETURN_IF_ERROR(json::GetInt(j, "daily_count", &r.DailyCount));
  RETURN_IF_ERROR(json::GetTime(j, "day_start", &r.DayStart));
  return r;
}

// A stored window is taken while it is still running. A start after now (the clock was set
// back) keeps its count but starts at now: otherwise a full window would not roll for as long as
// the clock was set back, and forgetting the count would let a whole window's sends go again.
bool WithinWindow(TimePoint* start, TimePoint now, Duration window) {
  if (IsZero(*start)) return false;
  if (*start > now) *start = now;
  return now - *start < window;
}

}  // namespace

// ---- quiet hours ----

Status QuietHoursSetting::Validate() const {
  char buf[128];
  if (StartHour < 0 || StartHour > 23) {
    std::snprintf(buf, sizeof buf, "start_hour %lld out of range 0-23", static_cast<long long>(StartHour));
    return Fail(std::string(buf));
  }
  if (EndHour < 0 || EndHour > 23) {
    std::snprintf(buf, sizeof buf, "end_hour %lld out of range 0-23", static_cast<long long>(EndHour));
    return Fail(std::string(buf));
  }
  if (StartHour == EndHour) {
    std::snprintf(buf, sizeof buf, "start_hour and end_hour are both %lld, which would block all sending",
                  static_cast<long long>(StartHour));
    return Fail(std::string(buf));
  }
  return Ok();
}

bool QuietHoursSetting::Allows(TimePoint t) const {
  if (!Enabled) return true;
  int64_t h = ToLocal(t).hour;
  if (StartHour < EndHour) return StartHour <= h && h < EndHour;
  return h >= StartHour || h < EndHour;
}

std::string EncodeQuietHours(const QuietHoursSetting& q) {
  json::Ordered j;
  j["enabled"] = q.Enabled;
  j["start_hour"] = q.StartHour;
  j["end_hour"] = q.EndHour;
  return json::Encode(j);
}

Result<QuietHoursSetting> DecodeQuietHours(std::string_view text) {
  ASSIGN_OR_RETURN(json::Json j, json::Parse(text));
  if (!j.is_object()) return Fail("quiet_hours: not an object");
  QuietHoursSetting q;
  RETURN_IF_ERROR(json::GetBool(j, "enabled", &q.Enabled));
  RETURN_IF_ERROR(json::GetInt(j, "start_hour", &q.StartHour));
  RETURN_IF_ERROR(json::GetInt(j, "end_hour", &q.EndHour));
  return q;
}

// ---- package functions ----

std::string VoucherType(std::string_view voucher) { return ToLower(TrimSpace(voucher)); }

void SetReminderCooldown(Duration d) {
  reminderCooldownMs.store(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

Duration VoucherCooldown(std::string_view voucher) {
  const std::string type = VoucherType(voucher);
  if (int64_t ms = reminderCooldownMs.load(); ms > 0 && type == "reminder")
    return std::chrono::duration_cast<Duration>(std::chrono::milliseconds(ms));
  CooldownBounds b = BoundsFor(type);
  return FromSeconds(WideJitterSec(b.lo, b.hi));
}

// ---- Governor ----

Governor::Governor(Logger log, Clock clock, GovernorStore* store, IntDraw draw)
    : log_(std::move(log)), clock_(clock ? std::move(clock) : SystemClock()), store_(store), draw_(std::move(draw)) {
  if (!draw_) draw_ = [](int64_t lo, int64_t hi) { return random::UniformInt(lo, hi); };
  LoadState(clock_());
}

void Governor::LoadState(TimePoint now) {
  std::unique_lock lock(cooldownMu);
  burstCap_ = draw_(kBurstCapMin, kBurstCapMax);
  hourStart_ = dayStart_ = now;
  if (!store_) return;

  if (auto v = store_->LoadMeta(kMetaFirstSendAt); v && *v) {
    if (auto t = ParseRFC3339(**v)) firstSendAt_ = *t;
  }

  if (auto v = store_->LoadMeta(kMetaRateState); v && *v) {
    if (auto r = DecodeRateState(**v)) {
      if (WithinWindow(&r->HourStart, now, kHourWindow)) {
        hourlyCount_ = r->HourlyCount;
        hourStart_ = r->HourStart;
      }
      if (WithinWindow(&r->DayStart, now, kDayWindow)) {
        dailyCount_ = r->DailyCount;
        dayStart_ = r->DayStart;
      }
      log_.Info("outbox: restored rate counters", {{"hourly", hourlyCount_}, {"daily", dailyCount_}});
    }
  }

  if (auto v = store_->LoadMeta(kMetaQuietHours); v && *v) {
    if (auto q = DecodeQuietHours(**v)) {
      if (Status st = q->Validate(); st) {
        quietHours_ = *q;
      } else {
        log_.Warn("outbox: stored quiet_hours invalid, using default", {{"err", st.error()}});
      }
    }
  }
}

double Governor::Scale() const { return cooldownScale_ > 0 ? cooldownScale_ : 1.0; }

Duration Governor::RecipientSpacing() const { return FromSeconds(35.0 * Scale()); }

int64_t Governor::HourlyCap() const {
  double s = Scale();
  if (s <= 1) return 200;
  return std::max<int64_t>(1, static_cast<int64_t>(200.0 / s));
}

int64_t Governor::DailyFigure() const {
  double s = Scale();
  if (s <= 1) return 100000;
  return std::max<int64_t>(1, static_cast<int64_t>(100000.0 / s));
}

void Governor::SaveRateState() {
  if (!store_) return;
  Status st = store_->SaveMeta(kMetaRateState, EncodeRateState(hourlyCount_, hourStart_, dailyCount_, dayStart_));
  if (!st) log_.Warn("outbox: persist rate_state failed", {{"err", st.error()}});
}

bool Governor::GateOpen(TimePoint now) {
  std::shared_lock lock(cooldownMu);
  if (!IsZero(pausedUntil_) && now < pausedUntil_) return false;
  return quietHours_.Allows(now);
}

void Governor::Housekeeping(TimePoint now) {
  std::unique_lock lock(cooldownMu);
  Duration spacing = RecipientSpacing();
  std::erase_if(lastRecipientVoucherSentAt_, [&](const auto& kv) { return now - kv.second >= spacing; });
  bool hour_rolled = false;
  if (now - hourStart_ >= kHourWindow) {
    hourlyCount_ = 0;
    hourStart_ = now;
    hour_rolled = true;
  }
  if (now - dayStart_ >= kDayWindow) {
    dailyCount_ = 0;
    dayStart_ = now;
    SaveRateState();
  } else if (hour_rolled) {
    SaveRateState();
  }
}

Governor::Scan::Scan(const Governor* g, std::shared_lock<std::shared_mutex> lock)
    : g_(g), lock_(std::move(lock)), spacing_(g->RecipientSpacing()), cap_(g->HourlyCap()) {}

Governor::Scan Governor::BeginScan(TimePoint /*now*/) { return Scan(this, std::shared_lock(cooldownMu)); }

bool Governor::Scan::CapReached() const { return g_->hourlyCount_ >= cap_; }

bool Governor::Scan::Allows(std::string_view recipient, std::string_view voucher, TimePoint now) const {
  std::string type = VoucherType(voucher);
  if (auto it = g_->lastRecipientVoucherSentAt_.find(Mark(recipient, type));
      it != g_->lastRecipientVoucherSentAt_.end() && now - it->second < spacing_)
    return false;
  if (auto it = g_->nextVoucherReadyAt_.find(type); it != g_->nextVoucherReadyAt_.end() && it->second > now)
    return false;
  return true;
}

void Governor::RecordSuccess(std::string_view recipient, std::string_view voucher) {
  TimePoint now = clock_();
  std::string type = VoucherType(voucher);
  std::unique_lock lock(cooldownMu);
  double s = Scale();
  nextVoucherReadyAt_[type] = now + Scaled(VoucherCooldown(type), s);
  lastRecipientVoucherSentAt_[Mark(recipient, type)] = now;
  ++hourlyCount_;
  ++dailyCount_;
  SaveRateState();

  if (++consecSends_ >= burstCap_) {
    Duration pause = seconds(kBreakBaseSec + draw_(0, kBreakExtraMaxSec));
    // Like any pause, a break only ever extends the pause in force: a ban's pause must not
    // shrink to a few minutes because a send finished during it.
    if (now + pause > pausedUntil_) {
      pausedUntil_ = now + pause;
      char buf[160];
      std::snprintf(buf, sizeof buf, "Natural pacing break after %lld sends (resuming in %s)",
                    static_cast<long long>(consecSends_), FormatDuration(pause).c_str());
      pauseReason_ = buf;
    }
    consecSends_ = 0;
    burstCap_ = draw_(kBurstCapMin, kBurstCapMax);
    log_.Info("outbox: burst micro-break", {{"duration", pause}, {"next_cap", burstCap_}});
  }

  if (IsZero(firstSendAt_)) {
    firstSendAt_ = now;
    if (store_) {
      Status st = store_->SaveMeta(kMetaFirstSendAt, FormatRFC3339Seconds(now));
      if (!st) log_.Warn("outbox: persist first_send_at failed", {{"err", st.error()}});
    }
  }
}

void Governor::NoteSendResult(const Status& send_result) {
  if (!send_result && Is(send_result.error(), ErrNotConnected)) return;
  TimePoint now = clock_();
  std::unique_lock lock(cooldownMu);
  if (send_result) {
    consecFails_ = 0;
    return;
  }
  if (++consecFails_ < kFailuresToTrip) return;
  TimePoint end = now + kBreakerPause;
  if (end > pausedUntil_) {
    pausedUntil_ = end;
    char buf[160];
    std::snprintf(buf, sizeof buf, "%lld consecutive send failures \xE2\x80\x94 paused to protect the account",
                  static_cast<long long>(consecFails_));
    pauseReason_ = buf;
  }
  consecFails_ = 0;
  log_.Error("outbox: circuit breaker tripped", {{"until", end}});
}

void Governor::SetCooldownScale(double scale) {
  std::unique_lock lock(cooldownMu);
  // NaN fails every comparison; treat it like any other meaningless factor.
  cooldownScale_ = (scale > 0 && std::isfinite(scale)) ? scale : 1.0;
}

double Governor::CooldownScale() const {
  std::shared_lock lock(cooldownMu);
  return cooldownScale_;
}

void Governor::Pause(TimePoint until, std::string reason) {
  std::unique_lock lock(cooldownMu);
  if (until > pausedUntil_) {
    pausedUntil_ = until;
    pauseReason_ = reason;
  }
  log_.Warn("outbox: sending paused", {{"until", until}, {"reason", reason}});
}

void Governor::Resume() {
  std::unique_lock lock(cooldownMu);
  pausedUntil_ = kZeroTime;
  pauseReason_.clear();
  consecFails_ = 0;
}

Governor::PauseState Governor::PauseStatus() const {
  TimePoint now = clock_();
  std::shared_lock lock(cooldownMu);
  if (!IsZero(pausedUntil_) && now < pausedUntil_) return {.Until = pausedUntil_, .Reason = pauseReason_};
  return {};
}

Governor::Usage Governor::DailyUsage() const {
  TimePoint now = clock_();
  std::shared_lock lock(cooldownMu);
  Usage u{.Count = dailyCount_, .Figure = DailyFigure(), .Days = 0};
  // A first send stored in the future (a clock set back since) counts as made now.
  if (!IsZero(firstSendAt_)) u.Days = std::chrono::duration_cast<hours>(now - std::min(firstSendAt_, now)).count() / 24;
  return u;
}

QuietHoursSetting Governor::QuietHours() const {
  std::shared_lock lock(cooldownMu);
  return quietHours_;
}

Status Governor::SetQuietHours(QuietHoursSetting q) {
  RETURN_IF_ERROR(q.Validate());
  {
    std::unique_lock lock(cooldownMu);
    quietHours_ = q;
  }
  if (store_) {
    Status st = store_->SaveMeta(kMetaQuietHours, EncodeQuietHours(q));
    if (!st) log_.Warn("outbox: persist quiet_hours failed", {{"err", st.error()}});
  }
  return Ok();
}

TimePoint Governor::NextVoucherReadyAt(std::string_view voucher) const {
  std::string type = VoucherType(voucher);
  std::shared_lock lock(cooldownMu);
  auto it = nextVoucherReadyAt_.find(type);
  return it == nextVoucherReadyAt_.end() ? kZeroTime : it->second;
}

TimePoint Governor::NextSalesReadyAt() const { return NextVoucherReadyAt("sale"); }
TimePoint Governor::NextReceiptReadyAt() const { return NextVoucherReadyAt("receipt"); }

TimePoint Governor::NextRecipientVoucherReadyAt(std::string_view recipient, std::string_view voucher) const {
  std::string mark = Mark(recipient, VoucherType(voucher));
  std::shared_lock lock(cooldownMu);
  auto it = lastRecipientVoucherSentAt_.find(mark);
  return it == lastRecipientVoucherSentAt_.end() ? kZeroTime : it->second + RecipientSpacing();
}

}  // namespace parlevo::outbox
