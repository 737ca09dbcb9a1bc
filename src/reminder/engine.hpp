// The payment-reminder engine: once a day it reads the overdue debtors of every open Tally
// company, filters them by the user's settings, groups them by mobile number, and queues one
// reminder per number (with a statement PDF) in the outbox. It remembers whom it reminded.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "reminder/config.hpp"
#include "reminder/statement_pdf.hpp"
#include "tally/xml_client.hpp"

namespace parlevo::outbox {
class Outbox;
struct Item;
}

namespace parlevo::reminder {

inline constexpr std::string_view kHistoryBucket = "reminder_history";
inline constexpr std::string_view kLogsBucket = "reminder_logs";
// Gentle reminders before the due date: one per bill and due date, keyed company, party, bill.
inline constexpr std::string_view kBeforeDueBucket = "reminder_before_due";
// Every reminded bill and what later scans saw of it (paid, part-paid), for the collections figures.
inline constexpr std::string_view kBillsBucket = "reminder_bills";

inline constexpr std::string_view kKindOverdue = "overdue";
inline constexpr std::string_view kKindBeforeDue = "before_due";

// A bill a reminder named.
struct RemindedBill {
  std::string Party;
  std::string BillRef;
  bool operator==(const RemindedBill&) const = default;
};

// When a party was last reminded; one per company and party.
struct ReminderRecord {
  std::string PartyName;
  std::string Mobile;
  TimePoint LastSentAt = kZeroTime;
  int64_t BillCount = 0;
  double TotalAmount = 0;
  std::string CompanyName;
};

// One queued reminder message, for the dashboard's log.
struct ReminderLog {
  std::string ID;
  std::string PartyName;  // every party of the message, joined by " / "
  std::string Mobile;
  int64_t BillCount = 0;
  double TotalAmount = 0;
  std::string CompanyName;
  TimePoint SentAt = kZeroTime;
  std::string Status;
  std::string Error;  // left out of the JSON when empty
  std::string Kind = std::string(kKindOverdue);  // or kKindBeforeDue
  std::vector<RemindedBill> Bills;
  // What later scans saw of those bills: "paid" (all of them), "part_paid" or empty; the amount
  // and the last date a payment was seen. Filled when the log is read, not stored.
  std::string Collection;
  double PaidAmount = 0;
  std::string PaidOn;  // YYYY-MM-DD
};

// The Reminders tab's collections figures over the last Days days.
struct PartyCollection {
  std::string PartyName;
  std::string CompanyName;
  double RemindedAmount = 0;
  double PaidAmount = 0;
  std::string LastRemindedOn;  // YYYY-MM-DD
  std::string PaidOn;          // YYYY-MM-DD of the last payment seen; empty when none
  int64_t DaysAfterReminder = -1;  // of that payment; -1 when none
  std::string Status;          // "paid", "part_paid" or "unpaid"
};
struct CollectionsSummary {
  int64_t Days = 30;
  double RemindedAmount = 0;   // bills reminded in the period, at their amount when first reminded
  double CollectedWithin7 = 0;   // payments in the period seen within 7 days of the bill's reminder
  double CollectedWithin30 = 0;  // ... within 30 days
  std::vector<PartyCollection> Parties;  // most recently reminded first
};
json::Ordered ToJSON(const CollectionsSummary& s);

json::Ordered ToJSON(const ReminderLog& l);

// How the daily scheduled scan went, kept in reminder_schedule.json so that a restart knows
// whether today's reminders already went out.
struct ScanStatus {
  std::string LastSuccessDate;           // YYYY-MM-DD of the last scheduled scan that succeeded
  TimePoint LastScanAt = kZeroTime;      // the last scheduled scan, whatever its outcome
  std::string LastOutcome;               // "", "ok" or "failed"
  std::string LastError;
  int64_t LastQueued = 0;
  TimePoint NextAttemptAt = kZeroTime;   // when a failed scan is tried again
  TimePoint LastTickAt = kZeroTime;      // the scheduler's last wake-up (on disk to ten minutes)
};

// A failed scheduled scan is tried again this often, for the rest of the business day.
inline constexpr std::chrono::minutes kScanRetryInterval{15};
// The business day ends at this local hour (the end of the default allowed sending hours), or at
// midnight when the chosen send time is later. Retries and a missed scan run only before it.
inline constexpr int kBusinessDayEndHour = 21;

// Engine is the service's one reminder engine. It shares the outbox's store file, in which it
// keeps the buckets reminder_history and reminder_logs.
// THREAD-SAFETY: every method may be called from any thread; scans from the scheduler and from
// API requests may overlap (the outbox's idempotency key queues a number once per day). mu
// guards the settings and their file. Set the public seams before StartScheduler.
class Engine {
 public:
  Engine(std::string data_dir, outbox::Outbox* outbox, Logger logger);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The settings file's content, or the in-memory settings when there is no readable file. Keys
  // missing from the file are zero, false or empty.
  Config LoadConfig() const;
  // Replaces the settings file atomically and then the in-memory settings.
  Status SaveConfig(const Config& c);

  // False while the party was reminded less than FrequencyDays ago.
  bool ShouldRemind(std::string_view party, std::string_view company) const;
  // False while the number was reminded for the company less than FrequencyDays ago, or any of
  // the parties was (records of earlier releases are kept per party).
  bool ShouldRemindNumber(std::string_view company, std::string_view mobile,
                          const std::vector<std::string>& parties);
  Status RecordReminder(const ReminderRecord& r);
  // Queued reminders, newest first; at most limit of them when limit > 0.
  Result<std::vector<ReminderLog>> GetHistory(int64_t limit) const;

  // A Tally client for the settings' host and port, with this engine's time-outs.
  tally::TallyXMLClient TallyClient(const Config& c) const;

  // One scan: the number of reminder messages queued, one per company and number. Fails only
  // when the company list cannot be read: "fetch active companies failed: %w". Scans run one at
  // a time; a second caller waits for the running one.
  Result<int64_t> ScanAndQueue(const Context& ctx);

  // Collections over the days before now: what was reminded and what came in after reminders.
  Result<CollectionsSummary> Collections(TimePoint now, int64_t days = 30) const;
  // Fills the logs' Collection, PaidAmount and PaidOn from the reminded bills.
  void AnnotateCollections(std::vector<ReminderLog>& logs) const;

  // Removes statement files that no waiting outbox item names any more.
  void SweepStatements();

  // The scheduled scan's last outcome and when the next scan is due (zero when reminders are off).
  ScanStatus ScheduleStatus() const;
  TimePoint NextScanAt(TimePoint now) const;

  // Starts the daily scheduler: every SchedulerInterval it runs SchedulerTick, until ctx ends or
  // the engine goes.
  void StartScheduler(const Context& ctx);
  // Stops the scheduler and waits for a scan it is running; the engine stays usable.
  void StopScheduler();
  // One wake-up of the scheduler at local time now. Scans at the chosen hour and minute, or later
  // that business day when the chosen minute passed unwatched (service down, PC asleep); a failed
  // scan is tried again every kScanRetryInterval. At most one scheduled scan succeeds per date.
  void SchedulerTick(const Context& ctx, TimePoint now);

  // Seams, set before use; tests shorten them.
  Clock Now;                                   // null: the system clock
  std::chrono::milliseconds SchedulerInterval{30000};
  std::chrono::milliseconds TallyPingTimeout{3000};
  std::chrono::milliseconds TallyRequestTimeout{30000};
  StatementOptions Statements;
  // Called right after an item is queued and before its history is written (tests stop there).
  std::function<void(const outbox::Item&)> OnQueued;
  // Queues one reminder and returns the stored item, or the one that first used its idempotency
  // key; null: the outbox's Enqueue. The service points it at the path its sends take, so that a
  // spoke's reminders go to its hub.
  std::function<Result<outbox::Item>(outbox::Item)> Enqueue;

  const std::string& dataDir() const { return dataDir_; }

 private:
  TimePoint now() const { return Now ? Now() : SystemNow(); }

  mutable std::shared_mutex mu;
  Config config;  // guarded by mu
  const std::string configPath;
  const std::string dataDir_;
  Logger logger;
  outbox::Outbox* outbox;  // not owned; outlives the engine

  struct Group;
  struct Intent;
  Result<std::optional<Intent>> readIntent(std::string_view key) const;
  void settleIntent(const Intent& intent);
  Status writeHistory(const Intent& intent, TimePoint queued_at);
  // The bills of a queued reminder start (or go on) being watched for payment.
  void trackBills(std::string_view company, std::string_view mobile, const std::vector<tally::OverdueBill>& bills,
                  TimePoint at, std::string_view kind);
  // A scan read the company's outstanding bills: watched bills that left the list or went down
  // are recorded as paid or part-paid at that time.
  void settleCollections(std::string_view company, const std::vector<tally::PartyOverdue>& outstanding, TimePoint at);
  // Gentle reminders of the scan, after the overdue ones; the number queued.
  int64_t queueBeforeDue(const Config& cfg, const std::vector<tally::PartyOverdue>& parties, TimePoint scan_time,
                         const std::vector<std::pair<std::string, std::string>>& reminded_today);
  void saveSchedule(const ScanStatus& st);
  void sweepStatementsLocked();

  std::mutex scanMu;  // one scan at a time; the statement sweep runs under it too
  mutable std::mutex schedMu;
  ScanStatus schedule;  // guarded by schedMu
  const std::string schedulePath;
  std::chrono::steady_clock::time_point lastSweep{};  // guarded by schedMu
  TimePoint lastTickSaved = kZeroTime;                // guarded by schedMu
  std::optional<std::string> dueLocked(const Config& cfg, TimePoint t, TimePoint prev) const;
  std::unique_ptr<CancelSource> schedStop;
  std::jthread scheduler;
};

// The engine for the data directory and outbox; its log records carry component
// "reminder_engine".
std::shared_ptr<Engine> NewEngine(const std::string& data_dir, outbox::Outbox* outbox, Logger logger = Logger());

}  // namespace parlevo::reminder
