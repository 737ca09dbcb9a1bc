/*
 * Reads what parties owe from Tally, queues reminders in the outbox and remembers them in the
 * outbox's own database. SchedulerTick decides on a background thread when a scan is due and calls
 * ScanAndQueue, which groups overdue parties by company and number, records an intent, queues the
 * item and settles the history; queueBeforeDue then adds gentle notes for bills not yet due. Three
 * locks divide the shared state: mu guards the settings, scanMu serialises scans and the removal
 * of statement files, and schedMu guards the schedule. Scans run without schedMu, so the schedule
 * stays readable meanwhile.
 */
#include "reminder/engine.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "kv/kv.hpp"
#include "outbox/outbox.hpp"
#include "reminder/format.hpp"
#include "reminder/upi.hpp"

namespace parlevo::reminder {
namespace {

// The separator goes in only once out has text, so {"A", "B"} with " / " gives "A / B" and an
// empty list gives an empty string.
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// The format must take three ints in the order year, month, day. The buffer holds 15 characters,
// enough for "2026-12-15" (10); a longer result would be cut.
std::string LocalDate(TimePoint t, const char* format) {
  LocalTime lt = ToLocal(t);
  char buf[16];
  std::snprintf(buf, sizeof buf, format, lt.year, lt.month, lt.day);
  return buf;
}

// "15 Dec 2026", as the statement shows its date.
std::string StatementDate(TimePoint t) {
  static constexpr const char* kMon[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  LocalTime lt = ToLocal(t);
  char buf[24];
  // Adding 11 before the remainder turns months 1 to 12 into indexes 0 to 11 and keeps the index
  // in range: January gives 12 % 12 = 0, December 23 % 12 = 11.
  std::snprintf(buf, sizeof buf, "%02d %s %04d", lt.day, kMon[(lt.month + 11) % 12], lt.year);
  return buf;
}

// Keys two kinds of record in one bucket: company and party name, and company and mobile number.
// ShouldRemindNumber looks up both.
std::string HistoryKey(std::string_view company, std::string_view party) {
  return std::string(company) + ":" + std::string(party);
}

// A party's own record. LastSentAt reads last_sent_at from it just as it does from a number's
// record, so the key must stay the same here and in EncodeIntent.
std::string EncodeRecord(const ReminderRecord& r) {
  json::Ordered j;
  j["party_name"] = r.PartyName;
  j["mobile"] = r.Mobile;
  j["last_sent_at"] = FormatRFC3339(r.LastSentAt);
  j["bill_count"] = r.BillCount;
  j["total_amount"] = r.TotalAmount;
  j["company_name"] = r.CompanyName;
  return json::Encode(j);
}

// Strict about the basic fields, where a wrong type makes GetHistory skip the entry, but lenient
// about total_amount, kind and bills, which keep their initial values when they cannot be read.
Result<ReminderLog> DecodeLog(std::string_view text) {
  ASSIGN_OR_RETURN(json::Json j, json::Parse(text));
  if (!j.is_object()) return Fail("reminder log: not an object");
  ReminderLog l;
  RETURN_IF_ERROR(json::GetString(j, "id", &l.ID));
  RETURN_IF_ERROR(json::GetString(j, "party_name", &l.PartyName));
  RETURN_IF_ERROR(json::GetString(j, "mobile", &l.Mobile));
  RETURN_IF_ERROR(json::GetInt(j, "bill_count", &l.BillCount));
  if (auto it = j.find("total_amount"); it != j.end() && it->is_number()) l.TotalAmount = it->get<double>();
  RETURN_IF_ERROR(json::GetString(j, "company_name", &l.CompanyName));
  RETURN_IF_ERROR(json::GetTime(j, "sent_at", &l.SentAt));
  RETURN_IF_ERROR(json::GetString(j, "status", &l.Status));
  RETURN_IF_ERROR(json::GetString(j, "error", &l.Error));
  (void)json::GetString(j, "kind", &l.Kind);
  if (auto it = j.find("bills"); it != j.end() && it->is_array())
    for (const auto& b : *it)
      if (b.is_object()) {
        RemindedBill rb;
        (void)json::GetString(b, "party_name", &rb.Party);
        (void)json::GetString(b, "bill_ref", &rb.BillRef);
        l.Bills.push_back(std::move(rb));
      }
  return l;
}

// The local time hour:minute on t's local date (India keeps no daylight saving time).
TimePoint AtLocal(TimePoint t, int64_t hour, int64_t minute) {
  // Takes the time of day off t and adds the wanted one: 14:20:35 less 14 h 20 min 35 s is
  // midnight, plus 11 h is 11:00:00. Flooring to seconds first drops the fraction, which would
  // otherwise stay in the result. Hour 24 gives the next midnight, and BusinessDayEnd relies on
  // that.
  LocalTime lt = ToLocal(t);
  auto since_midnight = std::chrono::hours(lt.hour) + std::chrono::minutes(lt.minute) + std::chrono::seconds(lt.second);
  return std::chrono::floor<std::chrono::seconds>(t) - since_midnight + std::chrono::hours(hour) +
         std::chrono::minutes(minute);
}

// The number at the end keeps two items queued at the same instant apart. The same time and number
// give the same key, so recording an item again overwrites its entry instead of adding one.
std::string LogKey(TimePoint t, std::string_view mobile) {
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()) + "_" +
         std::string(mobile);
}

std::string TimeOrEmpty(TimePoint t) { return IsZero(t) ? std::string() : FormatRFC3339(t); }

}  // namespace

// The parties of one company behind one mobile number in one scan.
struct Engine::Group {
  std::string Mobile;
  std::vector<std::string> PartyNames;
  std::string CompanyName;
  std::vector<tally::OverdueBill> Bills;
  // The sum of Bills for the message: overdue amounts in ScanAndQueue, amounts still to fall due
  // in queueBeforeDue.
  double TotalOverdue = 0;
};

// The history a queued reminder leaves, written as "about to queue" before the item is queued and
// settled once it is: a kill in between leaves the intent, and the next scan finds out whether
// the item exists and records it then, so the number is not reminded twice.
struct Engine::Intent {
  std::string Key;  // company ":" number in reminder_history
  std::string Mobile;
  std::string CompanyName;
  std::vector<std::string> PartyNames;
  int64_t BillCount = 0;
  double TotalAmount = 0;
  // Stored as last_sent_at, so even an unsettled intent looks like a sent reminder to LastSentAt
  // until settleIntent has dealt with it.
  TimePoint ScanTime = kZeroTime;
  std::string QueueKey;                  // the item's idempotency key
  // True by default because party records carry no "confirmed" key; readIntent must take those as
  // settled, not as work left over.
  bool Confirmed = true;
  TimePoint PreviousSentAt = kZeroTime;  // restored when the item was never queued
  std::vector<RemindedBill> Bills;       // for the log; not kept in the intent record
};

json::Ordered ToJSON(const ReminderLog& l) {
  json::Ordered j;
  j["id"] = l.ID;
  j["party_name"] = l.PartyName;
  j["mobile"] = l.Mobile;
  j["bill_count"] = l.BillCount;
  j["total_amount"] = l.TotalAmount;
  j["company_name"] = l.CompanyName;
  j["sent_at"] = FormatRFC3339(l.SentAt);
  j["status"] = l.Status;
  if (!l.Error.empty()) j["error"] = l.Error;
  j["kind"] = l.Kind;
  json::Ordered bills = json::Ordered::array();
  for (const auto& b : l.Bills) bills.push_back(json::Ordered{{"party_name", b.Party}, {"bill_ref", b.BillRef}});
  j["bills"] = std::move(bills);
  // Left out while no collection result is set. DecodeLog does not read these keys back, so they
  // are worked out anew for display and are not part of the stored log.
  if (!l.Collection.empty()) {
    j["collection"] = l.Collection;
    j["paid_amount"] = l.PaidAmount;
    j["paid_on"] = l.PaidOn;
  }
  return j;
}

// Members are initialised in their order of declaration, whatever the order here: configPath must
// be declared before dataDir_, which moves data_dir away, and schedulePath after dataDir_, which
// it reads.
Engine::Engine(std::string data_dir, outbox::Outbox* box, Logger log)
    : config(DefaultConfig()),
      configPath(PathText(U8Path(data_dir) / "reminder_config.json")),
      dataDir_(std::move(data_dir)),
      logger(std::move(log)),
      outbox(box),
      schedulePath((std::filesystem::path(dataDir_) / "reminder_schedule.json").string()) {
  if (outbox && outbox->DB()) {
    (void)outbox->DB()->Update([](kv::Tx& tx) -> Status {
      // Created up front because an overdue reminder is not queued unless its intent can be
      // written, and that write fails without the history bucket.
      RETURN_IF_ERROR(tx.CreateBucketIfNotExists(kHistoryBucket));
      RETURN_IF_ERROR(tx.CreateBucketIfNotExists(kLogsBucket));
      RETURN_IF_ERROR(tx.CreateBucketIfNotExists(kBeforeDueBucket));
      RETURN_IF_ERROR(tx.CreateBucketIfNotExists(kBillsBucket));
      return Ok();
    });
  }
  // config already holds the defaults at this point, and LoadConfig falls back to them when no
  // readable file exists.
  config = LoadConfig();
  // A missing or broken schedule file leaves the initial values, as on a first start.
  // last_awake_at comes back as LastTickAt, from which dueLocked tells whether the chosen minute
  // passed while the service was down.
  if (auto text = ReadFile(schedulePath)) {
    if (auto j = json::Parse(*text); j && j->is_object()) {
      (void)json::GetString(*j, "last_success_date", &schedule.LastSuccessDate);
      (void)json::GetTime(*j, "last_scan_at", &schedule.LastScanAt);
      (void)json::GetString(*j, "last_outcome", &schedule.LastOutcome);
      (void)json::GetString(*j, "last_error", &schedule.LastError);
      (void)json::GetInt(*j, "last_queued", &schedule.LastQueued);
      (void)json::GetTime(*j, "next_attempt_at", &schedule.NextAttemptAt);
      (void)json::GetTime(*j, "last_awake_at", &schedule.LastTickAt);
    }
  }
}

// The scheduler thread works on this object, so it has to end before the members are destroyed.
Engine::~Engine() { StopScheduler(); }

// Cancels first and joins second: the loop leaves only when its context is done, so a join alone
// would not return. A scan in progress is waited for. Not to be called from the scheduler thread,
// which cannot join itself.
void Engine::StopScheduler() {
  if (schedStop) schedStop->Cancel();
  if (scheduler.joinable()) scheduler.join();
}

std::shared_ptr<Engine> NewEngine(const std::string& data_dir, outbox::Outbox* outbox, Logger logger) {
  return std::make_shared<Engine>(data_dir, outbox, logger.Component("reminder_engine"));
}

// Reads the file on each call, so a change on disk counts from the next use. A missing or
// unreadable file yields the settings last held in memory. The scratch Config keeps a half-read
// file from leaking out; a key the file lacks takes the struct's initial value, for instance 0 for
// pre_due_days.
Config Engine::LoadConfig() const {
  std::shared_lock lock(mu);
  auto text = ReadFile(configPath);
  if (!text) return config;
  auto j = json::Parse(*text);
  Config c;
  if (!j || !FromJSON(*j, &c, false)) return config;
  return c;
}

Status Engine::SaveConfig(const Config& c) {
  std::unique_lock lock(mu);
  // Written whole to a temporary file and renamed: a crash mid-write leaves the old settings,
  // never a torn file that would read as "reminders off".
  RETURN_IF_ERROR(WriteFileAtomic(configPath, json::EncodeIndent(ToJSON(c)), 0644));
  // Replaced only after the file is written, so a failed save leaves memory and disk both on the
  // old settings.
  config = c;
  return Ok();
}

namespace {

// Reads party and number records alike. A missing bucket, a missing record and unreadable JSON all
// come back as kZeroTime, which the callers take as "not reminded yet".
TimePoint LastSentAt(kv::Tx& tx, std::string_view key) {
  TimePoint last = kZeroTime;
  auto bucket = tx.GetBucket(kHistoryBucket);
  if (!bucket || !*bucket) return last;
  auto raw = (*bucket)->Get(key);
  if (!raw || !*raw) return last;
  auto j = json::Parse(**raw);
  if (j && j->is_object()) (void)json::GetTime(*j, "last_sent_at", &last);
  return last;
}

}  // namespace

// Looks at one party's record alone; scans use ShouldRemindNumber, which also counts the number. A
// frequency of 0 or less, or no database, means there is nothing to hold a reminder back.
bool Engine::ShouldRemind(std::string_view party, std::string_view company) const {
  Config c = LoadConfig();
  if (c.FrequencyDays <= 0 || !outbox || !outbox->DB()) return true;
  TimePoint last = kZeroTime;
  (void)outbox->DB()->View([&](kv::Tx& tx) -> Status {
    last = LastSentAt(tx, HistoryKey(company, party));
    return Ok();
  });
  if (IsZero(last)) return true;
  // Counts elapsed hours and not calendar days: with a frequency of 3, a reminder at Monday 11:00
  // holds the next one back until Thursday 11:00, 72 hours later.
  return now() - last >= std::chrono::hours(24 * c.FrequencyDays);
}

// An absent or unparsable record gives an empty optional, not an error; errors are kept for the
// database itself. Party records pass through here too and come out as confirmed.
Result<std::optional<Engine::Intent>> Engine::readIntent(std::string_view key) const {
  std::optional<Intent> out;
  RETURN_IF_ERROR(outbox->DB()->View([&](kv::Tx& tx) -> Status {
    ASSIGN_OR_RETURN(auto bucket, tx.GetBucket(kHistoryBucket));
    if (!bucket) return Ok();
    ASSIGN_OR_RETURN(auto raw, bucket->Get(key));
    if (!raw) return Ok();
    auto j = json::Parse(*raw);
    if (!j || !j->is_object()) return Ok();
    Intent in{.Key = std::string(key)};
    (void)json::GetString(*j, "mobile", &in.Mobile);
    (void)json::GetString(*j, "company_name", &in.CompanyName);
    (void)json::GetInt(*j, "bill_count", &in.BillCount);
    if (auto it = j->find("total_amount"); it != j->end() && it->is_number()) in.TotalAmount = it->get<double>();
    (void)json::GetTime(*j, "last_sent_at", &in.ScanTime);
    (void)json::GetString(*j, "idempotency_key", &in.QueueKey);
    (void)json::GetBool(*j, "confirmed", &in.Confirmed);
    (void)json::GetTime(*j, "previous_sent_at", &in.PreviousSentAt);
    if (auto it = j->find("party_names"); it != j->end() && it->is_array())
      for (const auto& n : *it)
        if (n.is_string()) in.PartyNames.push_back(n.get<std::string>());
    out = std::move(in);
    return Ok();
  }));
  return out;
}

namespace {

// Holds the keys of a party record and those needed to finish or undo an interrupted scan.
// previous_sent_at is written only when there was an earlier reminder, so its absence tells
// settleIntent to delete the record.
std::string EncodeIntent(const std::string& label, std::string_view mobile, std::string_view company,
                         const std::vector<std::string>& parties, int64_t bills, double total, TimePoint sent,
                         std::string_view queue_key, bool confirmed, TimePoint previous) {
  json::Ordered j;
  j["party_name"] = label;
  j["mobile"] = mobile;
  j["last_sent_at"] = FormatRFC3339(sent);
  j["bill_count"] = bills;
  j["total_amount"] = total;
  j["company_name"] = company;
  j["party_names"] = parties;
  j["idempotency_key"] = queue_key;
  j["confirmed"] = confirmed;
  if (!IsZero(previous)) j["previous_sent_at"] = FormatRFC3339(previous);
  return json::Encode(j);
}

}  // namespace

// The reminder is queued (at queued_at): the number's record, every party's record and the log
// entry, in one transaction. Writing it again for the same item changes nothing.
Status Engine::writeHistory(const Intent& in, TimePoint queued_at) {
  const std::string label = Join(in.PartyNames, " / ");
  // One transaction, so a crash cannot leave the number marked as reminded without its parties or
  // its log entry.
  return outbox->DB()->Update([&](kv::Tx& tx) -> Status {
    ASSIGN_OR_RETURN(auto history, tx.GetBucket(kHistoryBucket));
    if (!history) return Fail("reminder_history bucket not found");
    // Overwrites the intent under the same key with confirmed set and the earlier time dropped:
    // from here on there is nothing left to undo.
    RETURN_IF_ERROR(history->Put(in.Key, EncodeIntent(label, in.Mobile, in.CompanyName, in.PartyNames, in.BillCount,
                                                       in.TotalAmount, in.ScanTime, in.QueueKey, true, kZeroTime)));
    // Each party gets the time under its own name as well, so a party whose mobile number changes
    // in Tally is still held back by ShouldRemindNumber.
    for (const auto& name : in.PartyNames) {
      RETURN_IF_ERROR(history->Put(HistoryKey(in.CompanyName, name),
                                   EncodeRecord(ReminderRecord{.PartyName = name, .Mobile = in.Mobile,
                                                               .LastSentAt = in.ScanTime, .BillCount = in.BillCount,
                                                               .TotalAmount = in.TotalAmount,
                                                               .CompanyName = in.CompanyName})));
    }
    ASSIGN_OR_RETURN(auto logs, tx.GetBucket(kLogsBucket));
    // The log is for display; without its bucket the history above is still committed, since that
    // is what prevents a second reminder.
    if (!logs) return Ok();
    // Keyed by the item's queueing time: one entry per item, however often it is recorded.
    const std::string key = LogKey(queued_at, in.Mobile);
    ReminderLog log{.ID = key, .PartyName = label, .Mobile = in.Mobile, .BillCount = in.BillCount,
                    .TotalAmount = in.TotalAmount, .CompanyName = in.CompanyName, .SentAt = queued_at,
                    .Status = "queued", .Bills = in.Bills};
    return logs->Put(key, json::Encode(ToJSON(log)));
  });
}

// An intent left by a scan that did not finish: recorded when its item exists, else undone.
void Engine::settleIntent(const Intent& in) {
  // Stays empty when no item carries the intent's key. Otherwise it takes the item's own creation
  // time, which gives the log entry the same key that the interrupted scan would have used.
  std::optional<TimePoint> queued_at;
  if (auto items = outbox->List(0)) {
    for (const auto& item : *items)
      if (item.IdempotencyKey == in.QueueKey) queued_at = item.CreatedAt;
  } else {
    return;  // unknown: leave it, the next scan tries again
  }
  if (queued_at) {
    logger.Info("recording a reminder queued by a scan that did not finish",
                {{"company", in.CompanyName}, {"recipient", in.Mobile}});
    (void)writeHistory(in, *queued_at);
    return;
  }
  (void)outbox->DB()->Update([&](kv::Tx& tx) -> Status {
    ASSIGN_OR_RETURN(auto history, tx.GetBucket(kHistoryBucket));
    if (!history) return Ok();
    // The reminder did not go out, so the scan's time must not stay: it would silence the number
    // for a whole frequency period. A number with no earlier reminder loses its record; otherwise
    // the earlier time goes back.
    if (IsZero(in.PreviousSentAt)) return history->Delete(in.Key);
    return history->Put(in.Key, EncodeIntent(Join(in.PartyNames, " / "), in.Mobile, in.CompanyName, in.PartyNames,
                                             in.BillCount, in.TotalAmount, in.PreviousSentAt, "", true, kZeroTime));
  });
}

// Takes the latest time among the number's record and those of its parties. With a frequency of 3,
// a number reminded five days ago and a party reminded yesterday through another number give one
// day, so the answer is no.
bool Engine::ShouldRemindNumber(std::string_view company, std::string_view mobile,
                                const std::vector<std::string>& parties) {
  if (!outbox || !outbox->DB()) return true;
  const std::string key = HistoryKey(company, mobile);
  // Has to come before the times are read, because an unsettled intent already carries its scan's
  // time and would count as a reminder. It also runs when the frequency is 0, so leftovers are
  // cleared either way.
  if (auto in = readIntent(key); in && *in && !(*in)->Confirmed) settleIntent(**in);
  Config c = LoadConfig();
  if (c.FrequencyDays <= 0) return true;
  TimePoint last = kZeroTime;
  (void)outbox->DB()->View([&](kv::Tx& tx) -> Status {
    last = std::max(last, LastSentAt(tx, key));
    for (const auto& p : parties) last = std::max(last, LastSentAt(tx, HistoryKey(company, p)));
    return Ok();
  });
  if (IsZero(last)) return true;
  return now() - last >= std::chrono::hours(24 * c.FrequencyDays);
}

// Writes the party's record alone, with neither a number record nor a log entry. That is still
// enough to hold back the number, since ShouldRemindNumber checks its parties.
Status Engine::RecordReminder(const ReminderRecord& r) {
  if (!outbox || !outbox->DB()) return Fail("reminder_history bucket not found");
  return outbox->DB()->Update([&](kv::Tx& tx) -> Status {
    ASSIGN_OR_RETURN(auto bucket, tx.GetBucket(kHistoryBucket));
    if (!bucket) return Fail("reminder_history bucket not found");
    return bucket->Put(HistoryKey(r.CompanyName, r.PartyName), EncodeRecord(r));
  });
}

// A limit of 0 or less returns the whole log. Unreadable entries are skipped and do not count:
// with a limit of 2, the scan stops after the second entry that could be decoded. Without a
// database the list is empty, not an error.
Result<std::vector<ReminderLog>> Engine::GetHistory(int64_t limit) const {
  std::vector<ReminderLog> out;
  if (!outbox || !outbox->DB()) return out;
  RETURN_IF_ERROR(outbox->DB()->View([&](kv::Tx& tx) -> Status {
    ASSIGN_OR_RETURN(auto bucket, tx.GetBucket(kLogsBucket));
    if (!bucket) return Ok();
    return bucket->ForEach(
        [&](std::string_view, std::string_view value) {
          if (auto l = DecodeLog(value)) out.push_back(std::move(*l));
          return limit <= 0 || static_cast<int64_t>(out.size()) < limit;
        },
        {}, true);
  }));
  return out;
}

// Tally's address comes from the settings passed in, so one scan talks to one host even if the
// settings change meanwhile.
tally::TallyXMLClient Engine::TallyClient(const Config& c) const {
  auto client = tally::NewTallyXMLClient(c.TallyHost, c.TallyPort);
  client.PingTimeout = TallyPingTimeout;
  client.RequestTimeout = TallyRequestTimeout;
  // Bills are judged on the engine's day (tests run a simulated fortnight).
  if (Now) {
    LocalTime lt = ToLocal(now());
    client.AsOf = tally::Date{std::chrono::year(lt.year), std::chrono::month(static_cast<unsigned>(lt.month)),
                              std::chrono::day(static_cast<unsigned>(lt.day))};
  }
  return client;
}

// Returns how many new items were queued, 0 when reminders are off. It reads all companies first
// and queues afterwards, since the gentle notes depend on which numbers have something overdue. An
// unreadable company list fails the scan; a single unreadable company is logged and passed over,
// and the rest go on.
Result<int64_t> Engine::ScanAndQueue(const Context& ctx) {
  const Config cfg = LoadConfig();
  if (!cfg.Enabled) return 0;
  if (!outbox) return Fail("reminder: outbox not initialized");
  // Held to the end, which is why the sweep below is sweepStatementsLocked and not
  // SweepStatements, which takes this lock itself.
  std::lock_guard scan_lock(scanMu);
  auto client = TallyClient(cfg);
  auto companies = client.FetchActiveCompanies(ctx);
  if (!companies) return Fail(Wrap(companies.error(), "fetch active companies failed"));

  std::vector<std::string> excluded;
  // Trimmed and lower-cased like the names they are compared with, so " acme traders " excludes
  // "Acme Traders". Folding is ASCII only; other letters have to match exactly.
  for (const auto& e : cfg.ExcludedParties) excluded.push_back(ASCIILower(TrimASCIISpace(e)));
  auto is_excluded = [&](std::string_view name) {
    std::string key = ASCIILower(TrimASCIISpace(name));
    for (const auto& e : excluded)
      if (e == key) return true;
    return false;
  };

  // One group per company and number: each company's reminder carries its own name, bills and
  // total, and keeps its own history.
  std::vector<Group> groups;
  // Holds positions and not pointers, because groups reallocates as it grows.
  std::map<std::pair<std::string, std::string>, size_t> by_key;
  std::vector<tally::PartyOverdue> outstanding;  // every company's, for the gentle reminders
  const TimePoint seen_at = now();
  for (const auto& company : *companies) {
    auto parties = client.FetchOutstandingParties(ctx, company);
    if (!parties) {
      logger.Error("failed to fetch overdue parties", {{"company", company}, {"err", parties.error()}});
      continue;
    }
    // Only a company read in full tells which reminded bills were paid.
    settleCollections(company, *parties, seen_at);
    for (auto& p : *parties) {
      if (is_excluded(p.PartyName)) continue;
      if (!p.Refused.empty()) {
        logger.Warn("party left out of reminders: amount out of range",
                    {{"party", p.PartyName}, {"company", company}, {"err", p.Refused}});
        continue;
      }
      if (p.WithoutBillDetails && !cfg.RemindWithoutBillDetails) continue;
      // The minimum applies to each party before grouping: with a minimum of 100, parties owing 60
      // and 70 on one number are both left out, although together they owe 130. queueBeforeDue
      // applies it to the group's total instead.
      if (p.TotalOverdue < cfg.MinOverdueAmt) continue;
      // One bill past the grace period brings in the party with all its overdue bills: with a
      // grace of 5 days, bills 2 and 6 days overdue are both listed, while a lone bill of 3 days
      // waits. A party without bills does not pass.
      bool past_grace = false;
      for (const auto& b : p.Bills) past_grace = past_grace || b.OverdueDays >= cfg.GracePeriodDays;
      if (!past_grace) continue;
      auto mobile = CleanMobile(p.Mobile);
      if (!mobile) continue;
      // groups.size() is the position a new group will get. For a known key emplace changes
      // nothing and returns the stored position, so the party joins the existing group.
      auto [it, added] = by_key.emplace(std::make_pair(company, *mobile), groups.size());
      if (added) groups.push_back(Group{.Mobile = *mobile, .CompanyName = company});
      Group& g = groups[it->second];
      bool known = false;
      std::string folded = ASCIILower(p.PartyName);
      // Names differing only in ASCII case appear once in the greeting, but the bills and the
      // total of both parties are still added.
      for (const auto& n : g.PartyNames) known = known || ASCIILower(n) == folded;
      if (!known) g.PartyNames.push_back(p.PartyName);
      g.Bills.insert(g.Bills.end(), p.Bills.begin(), p.Bills.end());
      g.TotalOverdue += p.TotalOverdue;
    }
    // Moved out only after the loop has copied what the groups need. Excluded parties and those
    // without a usable number go along too, so queueBeforeDue filters again.
    outstanding.insert(outstanding.end(), std::make_move_iterator(parties->begin()),
                       std::make_move_iterator(parties->end()));
  }

  // One time for the whole scan, so its history records, queue keys and statement dates agree even
  // if queueing runs past midnight.
  const TimePoint scan_time = now();
  const std::string scan_date = LocalDate(scan_time, "%04d%02d%02d");
  const std::string statements = PathText(U8Path(dataDir_) / "statements");
  int64_t queued = 0;
  for (const Group& g : groups) {
    if (!ShouldRemindNumber(g.CompanyName, g.Mobile, g.PartyNames)) continue;
    const std::string label = Join(g.PartyNames, " / ");
    // The queue key ends in the local date: a second attempt for the same company and number on
    // one day meets the item already queued, and the next day gets a fresh key.
    Intent intent{.Key = HistoryKey(g.CompanyName, g.Mobile), .Mobile = g.Mobile, .CompanyName = g.CompanyName,
                  .PartyNames = g.PartyNames, .BillCount = static_cast<int64_t>(g.Bills.size()),
                  .TotalAmount = g.TotalOverdue, .ScanTime = scan_time,
                  .QueueKey = "reminder:" + g.CompanyName + ":" + g.Mobile + ":" + scan_date, .Confirmed = false};
    for (const auto& b : g.Bills) intent.Bills.push_back(RemindedBill{.Party = b.PartyName, .BillRef = b.BillRef});
    // Read after ShouldRemindNumber has settled leftovers and before the new intent overwrites the
    // record, so this is the time to restore if queueing fails.
    TimePoint previous = kZeroTime;
    (void)outbox->DB()->View([&](kv::Tx& tx) -> Status {
      previous = LastSentAt(tx, intent.Key);
      return Ok();
    });
    intent.PreviousSentAt = previous;
    // Without a stored intent the group is passed over: if the process died after queueing,
    // nothing would tell the next scan that the number had been reminded.
    if (Status st = outbox->DB()->Update([&](kv::Tx& tx) -> Status {
          ASSIGN_OR_RETURN(auto history, tx.GetBucket(kHistoryBucket));
          if (!history) return Fail("reminder_history bucket not found");
          return history->Put(intent.Key, EncodeIntent(label, g.Mobile, g.CompanyName, g.PartyNames, intent.BillCount,
                                                       g.TotalOverdue, scan_time, intent.QueueKey, false, previous));
        });
        !st) {
      logger.Error("enqueue reminder failed", {{"recipient", g.Mobile}, {"err", st.error()}});
      continue;
    }

    tally::PartyOverdue message_party{.PartyName = label, .Mobile = g.Mobile, .TotalOverdue = g.TotalOverdue,
                                      .Bills = g.Bills, .CompanyName = g.CompanyName};
    // A payment request for the exact amount, in the text and as the statement's QR code.
    StatementOptions statement_options = Statements;
    // A day set beforehand in Statements wins; otherwise the statement carries the scan's local
    // day, the same day that goes into the payment note.
    if (!statement_options.today) {
      LocalTime lt = ToLocal(scan_time);
      statement_options.today = tally::Date{std::chrono::year(lt.year), std::chrono::month(static_cast<unsigned>(lt.month)),
                                            std::chrono::day(static_cast<unsigned>(lt.day))};
    }
    std::string upi_link;
    // Without a payee the link stays empty and the statement options keep what Statements gave
    // them.
    if (auto payee = PayeeFor(cfg, g.CompanyName)) {
      upi_link = UPILink(*payee, g.TotalOverdue, StatementNote(g.CompanyName, StatementDate(scan_time)));
      statement_options.upi_link = upi_link;
      statement_options.upi_id = payee->Address;
    }
    outbox::Item item{.IdempotencyKey = intent.QueueKey,
                      .Recipient = g.Mobile,
                      .Kind = std::string(outbox::kKindText),
                      .Text = FormatMessage(cfg, message_party, upi_link),
                      .Voucher = "reminder"};
    // Kept apart from the item, which is moved away on queueing; the clean-up afterwards still
    // needs the path.
    std::string pdf_path;
    if (cfg.SendAsPDF) {
      auto pdf = GenerateStatementPDF(statements, label, g.Mobile, g.TotalOverdue, g.Bills, g.CompanyName,
                                      statement_options);
      // The item was built as plain text and becomes a file item only once the PDF exists, so a
      // failed statement costs the attachment and not the reminder.
      if (pdf && !pdf->empty()) {
        pdf_path = *pdf;
        item.Kind = std::string(outbox::kKindFileWithText);
        item.FilePath = *pdf;
      } else {
        logger.Warn("failed to generate statement pdf, falling back to text",
                    {{"party", label}, {"err", pdf ? Error("no path") : pdf.error()}});
      }
    }
    // Taken from the system clock and not from now(), which may run on simulated days, because it
    // is compared with the CreatedAt of the stored item.
    const TimePoint before = SystemNow();
    auto stored = Enqueue ? Enqueue(std::move(item)) : outbox->Enqueue(std::move(item));
    if (!stored) {
      logger.Error("enqueue reminder failed", {{"recipient", g.Mobile}, {"err", stored.error()}});
      // Looks in the outbox before undoing: if the item is there despite the error it is recorded,
      // otherwise the earlier time comes back and the next scan may try again.
      settleIntent(intent);
      std::error_code ec;
      if (!pdf_path.empty()) std::filesystem::remove(pdf_path, ec);
      continue;
    }
    if (OnQueued) OnQueued(*stored);
    (void)writeHistory(intent, stored->CreatedAt);
    // The same number and company were already queued today: the outbox kept the first item,
    // with its own statement, and nothing new was queued.
    if (stored->CreatedAt < before) {
      std::error_code ec;
      // The file goes only if the stored item names a different one; with equal paths, removing it
      // would take the attachment from the item still waiting.
      if (!pdf_path.empty() && stored->FilePath != pdf_path) std::filesystem::remove(pdf_path, ec);
      continue;
    }
    // Reached for newly queued items only, so a repeated scan on the same day neither tracks the
    // bills nor counts the reminder twice.
    trackBills(g.CompanyName, g.Mobile, g.Bills, scan_time, kKindOverdue);
    ++queued;
  }
  // Numbers with an overdue reminder in this scan get no gentle one.
  std::vector<std::pair<std::string, std::string>> overdue_numbers;
  // Takes in the groups that ShouldRemindNumber held back as well, so a number with overdue bills
  // gets no gentle note on the days between its overdue reminders.
  for (const Group& g : groups) overdue_numbers.emplace_back(g.CompanyName, g.Mobile);
  queued += queueBeforeDue(cfg, outstanding, scan_time, overdue_numbers);
  // Comes last, when the statements written in this scan are already named by queued items;
  // earlier it could delete one about to be queued.
  sweepStatementsLocked();
  return queued;
}

// Runs inside ScanAndQueue under scanMu, on the parties that scan has read. It collects the bills
// due within PreDueDays that have had no note yet, groups them by company and number, and queues
// one text per group without a statement. Returns the number of new items.
int64_t Engine::queueBeforeDue(const Config& cfg, const std::vector<tally::PartyOverdue>& parties, TimePoint scan_time,
                               const std::vector<std::pair<std::string, std::string>>& overdue_numbers) {
  if (cfg.PreDueDays <= 0) return 0;
  std::vector<std::string> excluded;
  for (const auto& e : cfg.ExcludedParties) excluded.push_back(ASCIILower(TrimASCIISpace(e)));
  // Used both to look a note up and to record it, so the two must build the same key. With the due
  // date in it, a bill whose due date moves can get another note.
  auto bill_key = [](std::string_view company, const tally::OverdueBill& b) {
    return std::string(company) + ":" + b.PartyName + ":" + b.BillRef + ":" + b.DueDate;
  };
  std::vector<Group> groups;
  std::map<std::pair<std::string, std::string>, size_t> by_key;
  for (const auto& p : parties) {
    // A party with anything overdue hears about that alone, on the days the overdue rules allow.
    if (!p.Bills.empty() || !p.Refused.empty() || p.NotYetDue.empty()) continue;
    const std::string folded = ASCIILower(TrimASCIISpace(p.PartyName));
    if (std::find(excluded.begin(), excluded.end(), folded) != excluded.end()) continue;
    auto mobile = CleanMobile(p.Mobile);
    if (!mobile) continue;
    std::vector<tally::OverdueBill> due_soon;
    (void)outbox->DB()->View([&](kv::Tx& tx) -> Status {
      ASSIGN_OR_RETURN(auto bucket, tx.GetBucket(kBeforeDueBucket));
      for (const auto& b : p.NotYetDue) {
        // OverdueDays is negative before the due date. With PreDueDays of 3, a bill due in 5 days
        // (-5) waits, and one due in 2 days (-2) is taken. Testing for "within" and not for the
        // exact day means a missed scan only delays the note.
        if (-b.OverdueDays > cfg.PreDueDays) continue;
        // One gentle note per bill and due date.
        if (bucket) {
          auto seen = bucket->Get(bill_key(p.CompanyName, b));
          if (seen && *seen) continue;
        }
        due_soon.push_back(b);
      }
      return Ok();
    });
    if (due_soon.empty()) continue;
    auto [it, added] = by_key.emplace(std::make_pair(p.CompanyName, *mobile), groups.size());
    if (added) groups.push_back(Group{.Mobile = *mobile, .CompanyName = p.CompanyName});
    Group& g = groups[it->second];
    if (std::none_of(g.PartyNames.begin(), g.PartyNames.end(), [&](const std::string& n) { return ASCIILower(n) == ASCIILower(p.PartyName); }))
      g.PartyNames.push_back(p.PartyName);
    // Only the bills in the note are added up, so text and payment link ask for the same amount
    // and leave out bills due later or already announced.
    for (const auto& b : due_soon) g.TotalOverdue += b.Amount;
    g.Bills.insert(g.Bills.end(), due_soon.begin(), due_soon.end());
  }

  const std::string scan_date = LocalDate(scan_time, "%04d%02d%02d");
  const std::string today = LocalDate(scan_time, "%04d-%02d-%02d");
  int64_t queued = 0;
  for (const Group& g : groups) {
    // Tested on the group's total, so two bills of 60 and 70 on one number pass a minimum of 100
    // together.
    if (g.TotalOverdue < cfg.MinOverdueAmt) continue;
    if (std::find(overdue_numbers.begin(), overdue_numbers.end(), std::make_pair(g.CompanyName, g.Mobile)) !=
        overdue_numbers.end())
      continue;
    // Never two reminders to one number on one day, of either kind.
    bool reminded_today = false;
    (void)outbox->DB()->View([&](kv::Tx& tx) -> Status {
      TimePoint last = LastSentAt(tx, HistoryKey(g.CompanyName, g.Mobile));
      // Compares local calendar days and not elapsed hours: a reminder yesterday at 18:00 does not
      // block a note today at 11:00.
      reminded_today = !IsZero(last) && LocalDate(last, "%04d-%02d-%02d") == today;
      return Ok();
    });
    if (reminded_today) continue;
    const std::string label = Join(g.PartyNames, " / ");
    std::string link;
    if (auto payee = PayeeFor(cfg, g.CompanyName))
      link = UPILink(*payee, g.TotalOverdue, StatementNote(g.CompanyName, StatementDate(scan_time)));
    tally::PartyOverdue message_party{.PartyName = label, .Mobile = g.Mobile, .TotalOverdue = g.TotalOverdue,
                                      .Bills = g.Bills, .CompanyName = g.CompanyName};
    const TimePoint before = SystemNow();
    // The prefix differs from that of overdue reminders, so the two kinds cannot take each other's
    // key on the same day.
    outbox::Item item{.IdempotencyKey = "reminder-before-due:" + g.CompanyName + ":" + g.Mobile + ":" + scan_date,
                      .Recipient = g.Mobile,
                      .Kind = std::string(outbox::kKindText),
                      .Text = FormatBeforeDueMessage(cfg, message_party, link),
                      .Voucher = "reminder"};
    auto stored = Enqueue ? Enqueue(std::move(item)) : outbox->Enqueue(std::move(item));
    // No intent was written for a gentle note, so a failure leaves nothing to undo, and the bills
    // stay unmarked for the next scan.
    if (!stored) {
      logger.Error("enqueue reminder failed", {{"recipient", g.Mobile}, {"err", stored.error()}});
      continue;
    }
    if (OnQueued) OnQueued(*stored);
    if (stored->CreatedAt < before) continue;  // queued earlier today
    ReminderLog log{.ID = LogKey(stored->CreatedAt, g.Mobile), .PartyName = label, .Mobile = g.Mobile,
                    .BillCount = static_cast<int64_t>(g.Bills.size()), .TotalAmount = g.TotalOverdue,
                    .CompanyName = g.CompanyName, .SentAt = stored->CreatedAt, .Status = "queued",
                    .Kind = std::string(kKindBeforeDue)};
    for (const auto& b : g.Bills) log.Bills.push_back(RemindedBill{.Party = b.PartyName, .BillRef = b.BillRef});
    // Marks the bills and writes the log entry together. The history bucket is left alone on
    // purpose of the frequency rule: with a frequency of 3, a note on day 0 does not hold back an
    // overdue reminder on day 2.
    Status st = outbox->DB()->Update([&](kv::Tx& tx) -> Status {
      ASSIGN_OR_RETURN(auto notes, tx.CreateBucketIfNotExists(kBeforeDueBucket));
      for (const auto& b : g.Bills) RETURN_IF_ERROR(notes.Put(bill_key(g.CompanyName, b), FormatRFC3339(scan_time)));
      ASSIGN_OR_RETURN(auto logs, tx.CreateBucketIfNotExists(kLogsBucket));
      return logs.Put(log.ID, json::Encode(ToJSON(log)));
    });
    // The item is already in the outbox, so a failed record is only a warning, and the note still
    // counts as queued.
    if (!st) logger.Warn("could not record a gentle reminder", {{"recipient", g.Mobile}, {"err", st.error()}});
    trackBills(g.CompanyName, g.Mobile, g.Bills, scan_time, kKindBeforeDue);
    ++queued;
  }
  return queued;
}

void Engine::SweepStatements() {
  std::lock_guard scan_lock(scanMu);
  sweepStatementsLocked();
}

// Under scanMu no statement lies between being written and being queued, so every file that no
// waiting item names has served its item (or never got one) and can go.
void Engine::sweepStatementsLocked() {
  if (!outbox) return;
  const std::filesystem::path folder = std::filesystem::path(dataDir_) / "statements";
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return;
  auto waiting = outbox->Unfinished();
  // If the waiting items cannot be listed nothing is deleted, since a file still needed could not
  // be told from a spent one.
  if (!waiting) return;
  std::set<std::string> named;
  // Both sides are normalised before comparing, so "data/./statements/x" and "data/statements/x"
  // count as the same file.
  for (const auto& item : *waiting)
    if (!item.FilePath.empty()) named.insert(std::filesystem::path(item.FilePath).lexically_normal().string());
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Leaves folders and files with other names in place; only regular files with the statement
    // prefix are candidates.
    if (!name.starts_with("Statement_") || !it->is_regular_file(ec)) continue;
    if (named.contains(it->path().lexically_normal().string())) continue;
    // Separate from ec, which the loop condition tests: a file that cannot be removed must not end
    // the sweep.
    std::error_code rm;
    std::filesystem::remove(it->path(), rm);
  }
}

ScanStatus Engine::ScheduleStatus() const {
  std::lock_guard lock(schedMu);
  return schedule;
}

// Works on a copy handed in by the caller, so the disk write happens without schedMu. The keys
// must match those the constructor reads. A failed save is only logged, and the schedule in memory
// goes on.
void Engine::saveSchedule(const ScanStatus& st) {
  json::Ordered j;
  j["last_success_date"] = st.LastSuccessDate;
  j["last_scan_at"] = TimeOrEmpty(st.LastScanAt);
  j["last_outcome"] = st.LastOutcome;
  j["last_error"] = st.LastError;
  j["last_queued"] = st.LastQueued;
  j["next_attempt_at"] = TimeOrEmpty(st.NextAttemptAt);
  j["last_awake_at"] = TimeOrEmpty(st.LastTickAt);
  if (Status w = WriteFileAtomic(schedulePath, json::EncodeIndent(j), 0644); !w)
    logger.Warn("could not save the reminder schedule", {{"err", w.error()}});
}

namespace {

// Late scans and retries stop at this time. When the chosen hour is itself at or past
// kBusinessDayEndHour the window runs to midnight; otherwise it would be over before it began.
TimePoint BusinessDayEnd(TimePoint t, int64_t hour) {
  return hour >= kBusinessDayEndHour ? AtLocal(t, 24, 0) : AtLocal(t, kBusinessDayEndHour, 0);
}

}  // namespace

// Why a scheduled scan is due at t, or none; prev is the scheduler's wake-up before t (zero when
// there was none). A scan is missed only when the chosen minute passed unwatched: the service was
// down or the PC asleep since a wake-up before it. Caller holds schedMu.
std::optional<std::string> Engine::dueLocked(const Config& cfg, TimePoint t, TimePoint prev) const {
  const std::string date = LocalDate(t, "%04d-%02d-%02d");
  const TimePoint at = AtLocal(t, cfg.SendTimeHour, cfg.SendTimeMinute);
  // One successful scan settles the day, and nothing is due before the chosen minute.
  if (schedule.LastSuccessDate == date || t < at) return std::nullopt;
  // An attempt time from another day is ignored, so yesterday's failure neither delays today's
  // scan nor sets one off.
  const bool retry_today = !IsZero(schedule.NextAttemptAt) && LocalDate(schedule.NextAttemptAt, "%04d-%02d-%02d") == date;
  // Inside the chosen minute no earlier wake-up is needed as proof: at 11:00:30 an 11:00 scan is
  // due. The claim that SchedulerTick sets keeps a second wake-up in the same minute from starting
  // another.
  if (t < at + std::chrono::minutes(1)) {
    if (retry_today && t < schedule.NextAttemptAt) return std::nullopt;
    return "chosen time";
  }
  if (t >= BusinessDayEnd(t, cfg.SendTimeHour)) return std::nullopt;
  if (retry_today) return t >= schedule.NextAttemptAt ? std::optional<std::string>("retry") : std::nullopt;
  // For an 11:00 scan seen at 11:05, a previous wake-up at 10:50 means the minute went unwatched,
  // so the scan is made up; one at 11:04 means it did not. With no earlier wake-up nothing counts
  // as missed, so a first start in the afternoon does not scan at once.
  if (!IsZero(prev) && prev < at) return "missed";
  return std::nullopt;
}

// Foretells what the scheduler will do from t on: kZeroTime when reminders are off, t itself when
// a scan is due now, otherwise the chosen time today, a retry later today or the chosen time
// tomorrow.
TimePoint Engine::NextScanAt(TimePoint t) const {
  Config cfg = LoadConfig();
  if (!cfg.Enabled) return kZeroTime;
  std::lock_guard lock(schedMu);
  const TimePoint at = AtLocal(t, cfg.SendTimeHour, cfg.SendTimeMinute);
  const TimePoint tomorrow = AtLocal(t + std::chrono::hours(24), cfg.SendTimeHour, cfg.SendTimeMinute);
  if (schedule.LastSuccessDate == LocalDate(t, "%04d-%02d-%02d")) return tomorrow;
  if (t < at) return at;
  // LastTickAt is what the next wake-up will pass as prev, so this gives the answer that wake-up
  // would reach.
  if (dueLocked(cfg, t, schedule.LastTickAt)) return t;
  const TimePoint retry = schedule.NextAttemptAt;
  // A retry counts only if it is still ahead, on the same day and before the business day ends,
  // the same limits dueLocked applies.
  if (!IsZero(retry) && retry > t && LocalDate(retry, "%04d-%02d-%02d") == LocalDate(t, "%04d-%02d-%02d") &&
      retry < BusinessDayEnd(t, cfg.SendTimeHour))
    return retry;
  return tomorrow;
}

// Does nothing while a scheduler is running; after StopScheduler it can be started again.
void Engine::StartScheduler(const Context& ctx) {
  if (scheduler.joinable()) return;
  schedStop = std::make_unique<CancelSource>(ctx);
  Context run = schedStop->context();
  scheduler = std::jthread([this, run] {
    // The mutex and condition variable serve only this thread's sleep. The predicate stays false,
    // so there is no early wake-up for work: the first tick comes one interval after the start.
    // The steady clock keeps changes of the wall clock from stretching the wait.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    while (true) {
      run.WaitUntil(cv, lock, std::chrono::steady_clock::now() + SchedulerInterval, [] { return false; });
      if (run.Done()) return;
      // Nothing a wake-up meets may end the scheduler, or the process with it.
      try {
        SchedulerTick(run, now());
      } catch (const std::exception& e) {
        logger.Error("reminder scheduler: unexpected failure; going on", {{"err", Error(e.what())}});
      } catch (...) {
        logger.Error("reminder scheduler: unexpected failure; going on");
      }
    }
  });
}

// One wake-up: note the time, sweep old statements, and run a scan if one is due. schedMu is taken
// in short stretches and released before file writes, the sweep and the scan, so ScheduleStatus
// and NextScanAt do not wait for Tally.
void Engine::SchedulerTick(const Context& ctx, TimePoint t) {
  Config cfg = LoadConfig();
  TimePoint prev = kZeroTime;
  std::optional<ScanStatus> keep;
  {
    std::lock_guard lock(schedMu);
    // Read before it is overwritten, since dueLocked needs the wake-up before this one. The time
    // is noted even while reminders are off: switching them on at 15:00 then does not make an
    // 11:00 scan look missed.
    prev = schedule.LastTickAt;
    schedule.LastTickAt = t;
    // On disk every ten minutes, so that a restart knows whether the chosen minute went unwatched.
    if (IsZero(lastTickSaved) || t < lastTickSaved || t - lastTickSaved >= std::chrono::minutes(10)) {
      // Reached on the first tick, every ten minutes, and at once when the clock has been set
      // back, as the saved time would otherwise lie in the future.
      lastTickSaved = t;
      keep = schedule;
    }
  }
  if (keep) saveSchedule(*keep);
  if (!cfg.Enabled) return;
  {
    bool sweep = false;
    {
      std::lock_guard lock(schedMu);
      // Statements become spent as their items are finished between scans, so they are swept here
      // too. The steady clock paces this independently of t, which may be simulated.
      auto steady = std::chrono::steady_clock::now();
      if (steady - lastSweep >= std::chrono::minutes(10)) {
        lastSweep = steady;
        sweep = true;
      }
    }
    // Outside schedMu, because it waits for scanMu and a running scan may hold that for long.
    if (sweep) SweepStatements();
  }
  const std::string date = LocalDate(t, "%04d-%02d-%02d");
  std::string reason;
  {
    std::lock_guard lock(schedMu);
    auto due = dueLocked(cfg, t, prev);
    if (!due) return;
    reason = *due;
    // Claimed before the scan runs, so that a second wake-up during it does not start another.
    schedule.NextAttemptAt = t + kScanRetryInterval;
  }
  LocalTime lt = ToLocal(t);
  char hhmm[8];
  std::snprintf(hhmm, sizeof hhmm, "%02d:%02d", lt.hour, lt.minute);
  logger.Info("triggering scheduled reminder scan", {{"time", hhmm}, {"date", date}, {"reason", reason}});
  auto queued = ScanAndQueue(ctx);
  ScanStatus st;
  {
    std::lock_guard lock(schedMu);
    schedule.LastScanAt = t;
    if (queued) {
      // The day on which the wake-up began, even if the scan ends after midnight; that is the day
      // whose scan has been done.
      schedule.LastSuccessDate = date;
      schedule.LastOutcome = "ok";
      schedule.LastError.clear();
      schedule.LastQueued = *queued;
      schedule.NextAttemptAt = kZeroTime;
    } else {
      schedule.LastOutcome = "failed";
      schedule.LastError = queued.error().message();
      schedule.LastQueued = 0;
      // Counted from the start of the attempt, not its end. LastSuccessDate stays as it was, so
      // dueLocked allows the retry until the business day ends.
      schedule.NextAttemptAt = t + kScanRetryInterval;
    }
    st = schedule;
  }
  // Saved after success and failure alike, so a restart on the same day neither repeats a finished
  // scan nor forgets a pending retry.
  saveSchedule(st);
  if (!queued) {
    logger.Error("scheduled reminder scan failed",
                 {{"err", queued.error()}, {"next_attempt_at", FormatRFC3339(st.NextAttemptAt)}});
  } else {
    logger.Info("scheduled reminder scan completed", {{"queued", *queued}});
  }
}

}  // namespace parlevo::reminder
