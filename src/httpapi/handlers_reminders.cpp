// Reminder endpoints: settings, Tally connection test, overdue preview, manual scan, the log of
// queued reminders, and cancelling reminders still waiting in the outbox.
#include "outbox/outbox.hpp"
#include "reminder/engine.hpp"
#include "reminder/format.hpp"
#include "httpapi/state.hpp"
#include "tally/xml_client.hpp"

namespace parlevo::httpapi {
namespace {

constexpr std::string_view kNoEngine = "Reminder engine not initialized";

// Lists go out as JSON null when empty.
template <typename T>
json::Ordered ListOrNull(const std::vector<T>& items) {
  if (items.empty()) return nullptr;
  json::Ordered out = json::Ordered::array();
  for (const auto& i : items) {
    if constexpr (std::is_same_v<T, std::string>) out.push_back(i);
    else out.push_back(reminder::ToJSON(i));
  }
  return out;
}

// Each party with the number a reminder would go to (null when none) and, when it would not be
// reminded as it stands, why: "no mobile number", "balance without bill details" or an amount
// out of range.
// Each is marked with its kind: "overdue", or "before_due" for a party with nothing overdue whose
// bills fall due within pre_due_days (its bills are those, overdue_days minus the days left).
json::Ordered PartiesOrNull(const std::vector<tally::PartyOverdue>& parties) {
  if (parties.empty()) return nullptr;
  json::Ordered out = json::Ordered::array();
  for (const auto& p : parties) {
    const bool before_due = p.Bills.empty() && !p.NotYetDue.empty();
    json::Ordered j = tally::ToJSON(before_due ? tally::PartyOverdue{.PartyName = p.PartyName, .Mobile = p.Mobile,
                                                                     .TotalOverdue = p.TotalOverdue, .Bills = p.NotYetDue,
                                                                     .CompanyName = p.CompanyName}
                                               : p);
    j["kind"] = before_due ? reminder::kKindBeforeDue : reminder::kKindOverdue;
    auto mobile = reminder::CleanMobile(p.Mobile);
    j["recipient"] = mobile ? json::Ordered(*mobile) : json::Ordered(nullptr);
    if (!mobile && p.Refused.empty()) j["note"] = "no mobile number";
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace

void State::handleGetReminderConfig(Request&, Response& res) {
  if (!Reminders) return writeError(res, 503, kNoEngine);
  writeJSON(res, 200, reminder::ToJSON(Reminders->LoadConfig()));
}

void State::handleSaveReminderConfig(Request& req, Response& res) {
  if (!Reminders) return writeError(res, 503, kNoEngine);
  auto body = decodeJSONValue(req, {});  // the keys are checked by FromJSON
  if (!body) return writeError(res, 400, body.error().message());
  reminder::Config c;  // keys the body leaves out stay zero: the dashboard sends the whole object
  if (Status st = reminder::FromJSON(*body, &c); !st) return writeError(res, 400, "invalid json: " + st.error().message());
  // An hour of 24 or a minute of 60 never comes round: reminders would silently never run.
  if (Status st = reminder::CheckSendTime(c); !st) return writeError(res, 400, st.error().message());
  // A mistyped UPI ID would put a payment request to nobody (or someone else) in every reminder.
  if (Status st = reminder::CheckCollections(c); !st) return writeError(res, 400, st.error().message());
  if (Status st = Reminders->SaveConfig(c); !st) return writeError(res, 500, st.error().message());
  writeJSON(res, 200, json::Ordered{{"success", true}});
}

void State::handleTestTallyConnection(Request& req, Response& res) {
  std::string host;
  int64_t port = 0;
  if (Status st = decodeJSON(req, {{"host", &host}, {"port", &port}}); !st)
    return writeError(res, 400, st.error().message());
  auto companies = tally::TestConnection(Context(), host, port);
  if (!companies) {
    Logger.Warn("tally connection test failed", {{"host", host}, {"port", port}, {"err", companies.error()}});
    return writeError(res, 500, companies.error().message());
  }
  writeJSON(res, 200, json::Ordered{{"success", true}, {"companies", ListOrNull(*companies)}});
}

void State::handleReminderPreview(Request&, Response& res) {
  if (!Reminders) return writeError(res, 503, kNoEngine);
  const reminder::Config cfg = Reminders->LoadConfig();
  auto client = Reminders->TallyClient(cfg);
  auto companies = client.FetchActiveCompanies(Context());
  if (!companies) {
    Logger.Warn("reminder preview failed", {{"err", companies.error()}});
    return writeError(res, 500, companies.error().message());
  }
  std::vector<tally::PartyOverdue> all;
  for (const auto& company : *companies) {
    auto parties = client.FetchOutstandingParties(Context(), company);
    if (!parties) continue;  // the preview shows what can be read
    for (auto& p : *parties) {
      if (p.Bills.empty() && p.Refused.empty()) {
        // Nothing overdue: listed only when a gentle reminder is due, with the bills it names.
        std::vector<tally::OverdueBill> soon;
        for (auto& b : p.NotYetDue)
          if (-b.OverdueDays <= cfg.PreDueDays) soon.push_back(std::move(b));
        if (soon.empty()) continue;
        p.NotYetDue = std::move(soon);
        p.TotalOverdue = 0;
        for (const auto& b : p.NotYetDue) p.TotalOverdue += b.Amount;
      } else {
        p.NotYetDue.clear();
      }
      all.push_back(std::move(p));
    }
  }
  writeJSON(res, 200, json::Ordered{{"parties", PartiesOrNull(all)}});
}

void State::handleReminderTrigger(Request&, Response& res) {
  if (!Reminders) return writeError(res, 503, kNoEngine);
  auto queued = Reminders->ScanAndQueue(Context());
  if (!queued) {
    Logger.Error("reminder scan failed", {{"err", queued.error()}});
    return writeError(res, 500, queued.error().message());
  }
  writeJSON(res, 200, json::Ordered{{"success", true}, {"queued", *queued}});
}

void State::handleReminderStatus(Request&, Response& res) {
  if (!Reminders) return writeError(res, 503, kNoEngine);
  const reminder::ScanStatus st = Reminders->ScheduleStatus();
  auto time_or_null = [](TimePoint t) { return IsZero(t) ? json::Ordered(nullptr) : json::Ordered(FormatRFC3339(t)); };
  json::Ordered j;
  j["enabled"] = Reminders->LoadConfig().Enabled;
  j["last_scan_at"] = time_or_null(st.LastScanAt);
  j["last_outcome"] = st.LastOutcome;
  j["last_error"] = st.LastError;
  j["last_queued"] = st.LastQueued;
  j["last_success_date"] = st.LastSuccessDate;
  j["next_attempt_at"] = time_or_null(Reminders->NextScanAt(now()));
  writeJSON(res, 200, j);
}

void State::handleCancelReminderQueue(Request&, Response& res) {
  if (!Outbox) return writeError(res, 503, "Outbox not initialized");
  if (cancelAllAtHub("reminder", res)) return;  // a spoke's reminders wait at its hub
  auto n = Outbox->CancelQueue("reminder");
  if (!n) return writeError(res, 500, n.error().message());
  writeJSON(res, 200, json::Ordered{{"success", true}, {"canceled", *n}});
}

void State::handleReminderHistory(Request&, Response& res) {
  if (!Reminders) return writeError(res, 503, kNoEngine);
  auto logs = Reminders->GetHistory(100);
  if (!logs) return writeError(res, 500, logs.error().message());
  Reminders->AnnotateCollections(*logs);
  writeJSON(res, 200, json::Ordered{{"logs", ListOrNull(*logs)}});
}

void State::handleReminderCollections(Request&, Response& res) {
  if (!Reminders) return writeError(res, 503, kNoEngine);
  auto sum = Reminders->Collections(Reminders->Now ? Reminders->Now() : now());
  if (!sum) return writeError(res, 500, sum.error().message());
  writeJSON(res, 200, reminder::ToJSON(*sum));
}

// Self-heal's guard over tally.ini: whether patching stopped because our TDL crashed Tally, and
// the user's request to patch again.
void State::handleTallyIniGuard(Request&, Response& res) {
  if (!TallyIniGuardState) return writeJSON(res, 200, json::Ordered{{"paused", false}, {"installs", nullptr}});
  writeJSON(res, 200, TallyIniGuardState());
}

void State::handleTallyIniResume(Request&, Response& res) {
  if (!TallyIniGuardResume) return writeError(res, 503, "Tally self-heal not running");
  TallyIniGuardResume();
  Logger.Info("self-heal: the user asked to patch tally.ini again");
  writeJSON(res, 200, json::Ordered{{"success", true}});
}

}  // namespace parlevo::httpapi
