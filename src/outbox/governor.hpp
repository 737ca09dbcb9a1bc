// The sending-safety governor: pacing state that makes the single worker send like a careful
// person (voucher cooldowns, recipient spacing, hourly cap, pacing breaks, failure breaker,
// pauses, allowed hours), scaled by the user's safety level.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"

namespace parlevo::outbox {

// Where the governor keeps the counters that survive a restart. The outbox implements it over
// its "meta" bucket. THREAD-SAFETY: implementations are safe for concurrent use.
class GovernorStore {
 public:
  virtual ~GovernorStore() = default;
  // The value under key, or none when absent.
  virtual Result<std::optional<std::string>> LoadMeta(std::string_view key) = 0;
  // Writes key in a write transaction of its own.
  virtual Status SaveMeta(std::string_view key, std::string_view value) = 0;
};

// The allowed-hours window, in the local time of the clock: from StartHour:00 up to, not
// including, EndHour:00; a start after the end wraps across midnight. JSON keys "enabled",
// "start_hour", "end_hour".
struct QuietHoursSetting {
  bool Enabled = false;
  int64_t StartHour = 9;
  int64_t EndHour = 21;

  // Applies whether or not the window is enabled.
  Status Validate() const;
  bool Allows(TimePoint t) const;
  bool operator==(const QuietHoursSetting&) const = default;
};
std::string EncodeQuietHours(const QuietHoursSetting& q);
// Missing keys keep their defaults; wrong types and malformed text are errors.
Result<QuietHoursSetting> DecodeQuietHours(std::string_view text);

// Meta keys of the persisted pacing state.
inline constexpr std::string_view kMetaRateState = "rate_state";
inline constexpr std::string_view kMetaFirstSendAt = "first_send_at";
inline constexpr std::string_view kMetaQuietHours = "quiet_hours";

// Governor holds the pacing state of one outbox. It does not own the store.
// THREAD-SAFETY: every method is safe from any thread; all state is guarded by cooldownMu.
// Saving the counters happens while the write lock is held, so a GovernorStore must never call
// back into the governor.
class Governor {
 public:
  // Draws a whole number uniformly from [lo, hi]. Production uses the process-wide generator.
  using IntDraw = std::function<int64_t(int64_t lo, int64_t hi)>;

  // Starts the windows at the clock's now and restores the persisted counters and quiet hours.
  // store may be null (nothing is loaded or saved). draw replaces the generator for the burst
  // cap and the pacing-break length only.
  Governor(Logger log, Clock clock, GovernorStore* store, IntDraw draw = nullptr);
  Governor(const Governor&) = delete;
  Governor& operator=(const Governor&) = delete;

  // Claim gate: false while a pause is in force or the quiet hours forbid now.
  bool GateOpen(TimePoint now);
  // Claim housekeeping: forgets old recipient marks and rolls the hour and day windows.
  void Housekeeping(TimePoint now);

  // The claim's view of the pacing limits; holds the read lock for its lifetime, so keep it only
  // across the claim's store transaction and call no other Governor method while it lives.
  class Scan {
   public:
    // True while the hour window's sends have reached the hourly cap: nothing may be claimed.
    bool CapReached() const;
    // Whether an item to recipient of this voucher (any case or padding) may go now.
    bool Allows(std::string_view recipient, std::string_view voucher, TimePoint now) const;

   private:
    friend class Governor;
    Scan(const Governor* g, std::shared_lock<std::shared_mutex> lock);
    const Governor* g_;
    std::shared_lock<std::shared_mutex> lock_;
    Duration spacing_;
    int64_t cap_;
  };
  Scan BeginScan(TimePoint now);

  // Records a sent item: voucher cooldown, recipient mark, counters, pacing break, first send.
  void RecordSuccess(std::string_view recipient, std::string_view voucher);
  // Failure breaker; errors that wrap ErrNotConnected are ignored.
  void NoteSendResult(const Status& send_result);

  // A factor of 0 or less is stored as 1.
  void SetCooldownScale(double scale);
  double CooldownScale() const;

  // Extends the pause to until (a shorter pause leaves the longer one in force).
  void Pause(TimePoint until, std::string reason);
  // Lifts any pause and clears the failure count.
  void Resume();
  struct PauseState {
    TimePoint Until = kZeroTime;
    std::string Reason;
  };
  // The pause in force now, or an unset time and an empty reason.
  PauseState PauseStatus() const;

  struct Usage {
    int64_t Count = 0;   // sends in the day window
    int64_t Figure = 0;  // daily figure for the current scale
    int64_t Days = 0;    // whole days since the first send, 0 when there was none
  };
  Usage DailyUsage() const;

  QuietHoursSetting QuietHours() const;
  // Returns the validation error and changes nothing, or sets and saves the window (a save
  // failure is logged, not returned).
  Status SetQuietHours(QuietHoursSetting q);

  // Ready times; unset when none is known. Queries never change state.
  TimePoint NextVoucherReadyAt(std::string_view voucher) const;
  TimePoint NextSalesReadyAt() const;
  TimePoint NextReceiptReadyAt() const;
  TimePoint NextRecipientVoucherReadyAt(std::string_view recipient, std::string_view voucher) const;

 private:
  double Scale() const;            // requires cooldownMu
  Duration RecipientSpacing() const;  // requires cooldownMu
  int64_t HourlyCap() const;       // requires cooldownMu
  int64_t DailyFigure() const;     // requires cooldownMu
  void SaveRateState();            // requires cooldownMu held for writing
  void LoadState(TimePoint now);

  Logger log_;
  Clock clock_;
  GovernorStore* store_;
  IntDraw draw_;

  mutable std::shared_mutex cooldownMu;
  double cooldownScale_ = 0;                                        // guarded by cooldownMu
  std::map<std::string, TimePoint, std::less<>> lastRecipientVoucherSentAt_;  // guarded by cooldownMu
  std::map<std::string, TimePoint, std::less<>> nextVoucherReadyAt_;          // guarded by cooldownMu
  int64_t consecSends_ = 0;                                         // guarded by cooldownMu
  int64_t burstCap_ = 0;                                            // guarded by cooldownMu
  int64_t hourlyCount_ = 0;                                         // guarded by cooldownMu
  TimePoint hourStart_ = kZeroTime;                                 // guarded by cooldownMu
  int64_t dailyCount_ = 0;                                          // guarded by cooldownMu
  TimePoint dayStart_ = kZeroTime;                                  // guarded by cooldownMu
  TimePoint firstSendAt_ = kZeroTime;                               // guarded by cooldownMu
  TimePoint pausedUntil_ = kZeroTime;                               // guarded by cooldownMu
  std::string pauseReason_;                                         // guarded by cooldownMu
  int64_t consecFails_ = 0;                                         // guarded by cooldownMu
  QuietHoursSetting quietHours_;                                    // guarded by cooldownMu
};

// A voucher type's cooldown before scaling, drawn between its bounds by the wide jitter.
Duration VoucherCooldown(std::string_view voucher);
// The voucher type of an item's Voucher: trimmed of surrounding white space, lower-cased.
std::string VoucherType(std::string_view voucher);

}  // namespace parlevo::outbox
