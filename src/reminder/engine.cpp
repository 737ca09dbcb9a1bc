#include "reminder/engine.hpp"

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "kv/kv.hpp"
#include "outbox/outbox.hpp"
#include "reminder/format.hpp"

namespace parlevo::reminder {
namespace {

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

std::string LocalDate(TimePoint t, const char* format) {
  LocalTime lt = ToLocal(t);
  char buf[16];
  std::snprintf(buf, sizeof buf, format, lt.year, lt.month, lt.day);
  return buf;
}

std::string HistoryKey(std::string_view company, std::string_view party) {
  return std::string(company) + ":" + std::string(party);
}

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
  return l;
}

// The parties behind one mobile number in one scan.
struct RecipientGroup {
  std::string Mobile;
  std::vector<std::string> PartyNames;
  std::string CompanyName;
  std::vector<tally::OverdueBill> Bills;
  double TotalOverdue = 0;
};

}  // namespace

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
  return j;
}

Engine::Engine(std::string data_dir, outbox::Outbox* box, Logger log)
    : config(DefaultConfig()),
      configPath(PathText(U8Path(data_dir) / "reminder_config.json")),
      dataDir_(std::move(data_dir)),
      logger(std::move(log)),
      outbox(box) {
  if (outbox && outbox->DB()) {
    (void)outbox->DB()->Update([](kv::Tx& tx) -> Status {
      RETURN_IF_ERROR(tx.CreateBucketIfNotExists(kHistoryBucket));
      RETURN_IF_ERROR(tx.CreateBucketIfNotExists(kLogsBucket));
      return Ok();
    });
  }
  config = LoadConfig();
}

Engine::~Engine() { StopScheduler(); }

void Engine::StopScheduler() {
  if (schedStop) schedStop->Cancel();
  if (scheduler.joinable()) scheduler.join();
}

std::shared_ptr<Engine> NewEngine(const std::string& data_dir, outbox::Outbox* outbox, Logger logger) {
  return std::make_shared<Engine>(data_dir, outbox, logger.Component("reminder_engine"));
}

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
  config = c;
  return Ok();
}

bool Engine::ShouldRemind(std::string_view party, std::string_view company) const {
  Config c = LoadConfig();
  if (c.FrequencyDays <= 0 || !outbox || !outbox->DB()) return true;
  TimePoint last = kZeroTime;
  (void)outbox->DB()->View([&](kv::Tx& tx) -> Status {
    ASSIGN_OR_RETURN(auto bucket, tx.GetBucket(kHistoryBucket));
    if (!bucket) return Ok();
    ASSIGN_OR_RETURN(auto raw, bucket->Get(HistoryKey(company, party)));
    if (!raw) return Ok();
    auto j = json::Parse(*raw);
    if (j && j->is_object()) (void)json::GetTime(*j, "last_sent_at", &last);
    return Ok();
  });
  if (IsZero(last)) return true;
  return now() - last >= std::chrono::hours(24 * c.FrequencyDays);
}

Status Engine::RecordReminder(const ReminderRecord& r) {
  if (!outbox || !outbox->DB()) return Fail("reminder_history bucket not found");
  return outbox->DB()->Update([&](kv::Tx& tx) -> Status {
    ASSIGN_OR_RETURN(auto bucket, tx.GetBucket(kHistoryBucket));
    if (!bucket) return Fail("reminder_history bucket not found");
    return bucket->Put(HistoryKey(r.CompanyName, r.PartyName), EncodeRecord(r));
  });
}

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

tally::TallyXMLClient Engine::TallyClient(const Config& c) const {
  auto client = tally::NewTallyXMLClient(c.TallyHost, c.TallyPort);
  client.PingTimeout = TallyPingTimeout;
  client.RequestTimeout = TallyRequestTimeout;
  return client;
}

Result<int64_t> Engine::ScanAndQueue(const Context& ctx) {
  const Config cfg = LoadConfig();
  if (!cfg.Enabled) return 0;
  if (!outbox) return Fail("reminder: outbox not initialized");
  auto client = TallyClient(cfg);
  auto companies = client.FetchActiveCompanies(ctx);
  if (!companies) return Fail(Wrap(companies.error(), "fetch active companies failed"));

  std::vector<std::string> excluded;
  for (const auto& e : cfg.ExcludedParties) excluded.push_back(ASCIILower(TrimASCIISpace(e)));
  auto is_excluded = [&](std::string_view name) {
    std::string key = ASCIILower(TrimASCIISpace(name));
    for (const auto& e : excluded)
      if (e == key) return true;
    return false;
  };

  std::vector<RecipientGroup> groups;
  std::map<std::string, size_t> by_mobile;
  for (const auto& company : *companies) {
    auto parties = client.FetchOverdueParties(ctx, company);
    if (!parties) {
      logger.Error("failed to fetch overdue parties", {{"company", company}, {"err", parties.error()}});
      continue;
    }
    for (auto& p : *parties) {
      if (is_excluded(p.PartyName)) continue;
      if (p.TotalOverdue < cfg.MinOverdueAmt) continue;
      bool past_grace = false;
      for (const auto& b : p.Bills) past_grace = past_grace || b.OverdueDays >= cfg.GracePeriodDays;
      if (!past_grace) continue;
      if (!ShouldRemind(p.PartyName, p.CompanyName)) continue;
      auto mobile = CleanMobile(p.Mobile);
      if (!mobile) continue;
      auto [it, added] = by_mobile.emplace(*mobile, groups.size());
      if (added) groups.push_back(RecipientGroup{.Mobile = *mobile, .CompanyName = company});
      RecipientGroup& g = groups[it->second];
      bool known = false;
      std::string folded = ASCIILower(p.PartyName);
      for (const auto& n : g.PartyNames) known = known || ASCIILower(n) == folded;
      if (!known) g.PartyNames.push_back(p.PartyName);
      g.Bills.insert(g.Bills.end(), p.Bills.begin(), p.Bills.end());
      g.TotalOverdue += p.TotalOverdue;
    }
  }

  const TimePoint scan_time = now();
  const std::string scan_date = LocalDate(scan_time, "%04d%02d%02d");
  const std::string statements = PathText(U8Path(dataDir_) / "statements");
  int64_t queued = 0;
  for (const RecipientGroup& g : groups) {
    const std::string label = Join(g.PartyNames, " / ");
    tally::PartyOverdue message_party{.PartyName = label, .Mobile = g.Mobile, .TotalOverdue = g.TotalOverdue,
                                      .Bills = g.Bills, .CompanyName = g.CompanyName};
    outbox::Item item{.IdempotencyKey = "reminder:" + g.CompanyName + ":" + g.Mobile + ":" + scan_date,
                      .Recipient = g.Mobile,
                      .Kind = std::string(outbox::kKindText),
                      .Text = FormatMessage(cfg, message_party),
                      .Voucher = "reminder"};
    if (cfg.SendAsPDF) {
      auto pdf = GenerateStatementPDF(statements, label, g.Mobile, g.TotalOverdue, g.Bills, g.CompanyName, Statements);
      if (pdf && !pdf->empty()) {
        item.Kind = std::string(outbox::kKindFileWithText);
        item.FilePath = *pdf;
      } else {
        logger.Warn("failed to generate statement pdf, falling back to text",
                    {{"party", label}, {"err", pdf ? Error("no path") : pdf.error()}});
      }
    }
    const TimePoint before = SystemNow();
    auto stored = outbox->Enqueue(std::move(item));
    if (!stored) {
      logger.Error("enqueue reminder failed", {{"recipient", g.Mobile}, {"err", stored.error()}});
      continue;
    }
    // The same number and company were already queued today (an overlapping scan, or a restart
    // within the chosen minute): the outbox kept the first item, so nothing new was queued.
    if (stored->CreatedAt < before) continue;

    for (const auto& name : g.PartyNames) {
      (void)RecordReminder(ReminderRecord{.PartyName = name, .Mobile = g.Mobile, .LastSentAt = scan_time,
                                          .BillCount = static_cast<int64_t>(g.Bills.size()),
                                          .TotalAmount = g.TotalOverdue, .CompanyName = g.CompanyName});
    }
    const std::string key =
        std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(scan_time.time_since_epoch()).count()) + "_" +
        g.Mobile;
    ReminderLog log{.ID = key, .PartyName = label, .Mobile = g.Mobile, .BillCount = static_cast<int64_t>(g.Bills.size()),
                    .TotalAmount = g.TotalOverdue, .CompanyName = g.CompanyName, .SentAt = scan_time, .Status = "queued"};
    (void)outbox->DB()->Update([&](kv::Tx& tx) -> Status {
      ASSIGN_OR_RETURN(auto bucket, tx.GetBucket(kLogsBucket));
      if (!bucket) return Ok();
      return bucket->Put(key, json::Encode(ToJSON(log)));
    });
    ++queued;
  }
  return queued;
}

void Engine::StartScheduler(const Context& ctx) {
  if (scheduler.joinable()) return;
  schedStop = std::make_unique<CancelSource>(ctx);
  Context run = schedStop->context();
  scheduler = std::jthread([this, run] {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    while (true) {
      run.WaitUntil(cv, lock, std::chrono::steady_clock::now() + SchedulerInterval, [] { return false; });
      if (run.Done()) return;
      SchedulerTick(run, now());
    }
  });
}

void Engine::SchedulerTick(const Context& ctx, TimePoint t) {
  Config cfg = LoadConfig();
  if (!cfg.Enabled) return;
  LocalTime lt = ToLocal(t);
  if (lt.hour != cfg.SendTimeHour || lt.minute != cfg.SendTimeMinute) return;
  std::string date = LocalDate(t, "%04d-%02d-%02d");
  {
    std::lock_guard lock(schedMu);
    if (date == lastScanDate) return;
    lastScanDate = date;  // a failed scan is not retried until tomorrow's chosen minute
  }
  char hhmm[8];
  std::snprintf(hhmm, sizeof hhmm, "%02d:%02d", lt.hour, lt.minute);
  logger.Info("triggering scheduled reminder scan", {{"time", hhmm}, {"date", date}});
  auto queued = ScanAndQueue(ctx);
  if (!queued) logger.Error("scheduled reminder scan failed", {{"err", queued.error()}});
  else logger.Info("scheduled reminder scan completed", {{"queued", *queued}});
}

}  // namespace parlevo::reminder
