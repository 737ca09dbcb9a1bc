// Reminder endpoints: settings, Tally connection test, overdue preview, manual scan, the log of
// queued reminders, and cancelling reminders still waiting in the outbox.
#include "outbox/outbox.hpp"
#include "reminder/engine.hpp"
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

json::Ordered PartiesOrNull(const std::vector<tally::PartyOverdue>& parties) {
  if (parties.empty()) return nullptr;
  json::Ordered out = json::Ordered::array();
  for (const auto& p : parties) out.push_back(tally::ToJSON(p));
  return out;
}

}  // namespace

void State::handleGetReminderConfig(Request&, Response& res) {
  if (!Reminders) return writeError(res, 503, kNoEngine);
  writeJSON(res, 200, reminder::ToJSON(Reminders->LoadConfig()));
}

void State::handleSaveReminderConfig(Request& req, Response& res) {
  if (!Reminders) return writeError(res, 503, kNoEngine);
  auto body = decodeJSONValue(req, {"enabled", "tally_host", "tally_port", "frequency_days", "grace_period_days",
                                    "min_overdue_amount", "send_time_hour", "send_time_minute", "send_as_pdf",
                                    "template", "excluded_parties", "min_delay_sec", "max_delay_sec", "batch_size",
                                    "batch_break_sec"});
  if (!body) return writeError(res, 400, body.error().message());
  reminder::Config c;  // keys the body leaves out stay zero: the dashboard sends the whole object
  if (Status st = reminder::FromJSON(*body, &c); !st) return writeError(res, 400, "invalid json: " + st.error().message());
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
  auto client = Reminders->TallyClient(Reminders->LoadConfig());
  auto companies = client.FetchActiveCompanies(Context());
  if (!companies) {
    Logger.Warn("reminder preview failed", {{"err", companies.error()}});
    return writeError(res, 500, companies.error().message());
  }
  std::vector<tally::PartyOverdue> all;
  for (const auto& company : *companies) {
    auto parties = client.FetchOverdueParties(Context(), company);
    if (!parties) continue;  // the preview shows what can be read
    for (auto& p : *parties) all.push_back(std::move(p));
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

void State::handleCancelReminderQueue(Request&, Response& res) {
  if (!Outbox) return writeError(res, 503, "Outbox not initialized");
  auto n = Outbox->CancelQueue("reminder");
  if (!n) return writeError(res, 500, n.error().message());
  writeJSON(res, 200, json::Ordered{{"success", true}, {"canceled", *n}});
}

void State::handleReminderHistory(Request&, Response& res) {
  if (!Reminders) return writeError(res, 503, kNoEngine);
  auto logs = Reminders->GetHistory(100);
  if (!logs) return writeError(res, 500, logs.error().message());
  writeJSON(res, 200, json::Ordered{{"logs", ListOrNull(*logs)}});
}

}  // namespace parlevo::httpapi
