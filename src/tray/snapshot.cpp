/*
 * Turns the service's status reply into a serviceSnapshot, and a snapshot into the JSON text for
 * the page. ReadServiceStatus decodes the body, settles the connection state through
 * normalizeWhatsAppState and copies the counters; SnapshotJSON writes whatever the snapshot holds.
 * A counter missing from the reply keeps the value the caller's snapshot already had, so a -1
 * default passes through and its key is left out. No state is kept between calls.
 */
#include "tray/snapshot.hpp"

#include "base/json.hpp"
#include "base/strings.hpp"

namespace parlevo::tray {

std::string SnapshotJSON(const serviceSnapshot& s) {
  json::Ordered j = json::Ordered::object();
  auto optional = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  j["reachable"] = s.Reachable;
  j["whatsapp_state"] = s.WhatsAppState;
  optional("whatsapp_phone", s.WhatsAppPhone);
  j["has_qr"] = s.HasQR;
  optional("service_version", s.ServiceVersion);
  j["queue_depth"] = s.QueueDepth;
  j["queue_pending"] = s.QueuePending;
  j["queue_sending"] = s.QueueSending;
  j["queue_sent"] = s.QueueSent;
  j["queue_dead"] = s.QueueDead;
  // Zero is a real count and is written; only a negative one is dropped. QueueRead 0 gives
  // "queue_read": 0, while -1 gives no key.
  for (auto [key, n] : {std::pair{"queue_delivered", s.QueueDelivered}, std::pair{"queue_read", s.QueueRead},
                        std::pair{"queue_canceled", s.QueueCanceled}})
    if (n >= 0) j[key] = n;
  j["daily_sent"] = s.DailySent;
  j["daily_limit"] = s.DailyLimit;
  j["ramp_day"] = s.RampDay;
  j["updated_at"] = FormatRFC3339(s.UpdatedAt);
  j["internet_online"] = s.InternetOnline;
  j["internet_checked_at"] = FormatRFC3339(s.InternetCheckedAt);
  optional("last_error", s.LastError);
  j["update_available"] = s.UpdateAvailable;
  optional("latest_version", s.LatestVersion);
  return json::Encode(j) + "\n";
}

std::string normalizeWhatsAppState(std::string_view state, bool connected, bool authenticated) {
  state = TrimASCIISpace(state);
  // The two flags outrank the text: "awaiting_qr" with both flags set still gives "connected". The
  // text "connected" without both flags gives "connecting".
  if (connected && authenticated) return "connected";
  if (state == "connected") return "connecting";
  if (!state.empty()) return std::string(state);
  return "disconnected";
}

namespace {

// Reads key of obj into *out when it holds a number; other types count as absent.
void Int(const json::Json& obj, const char* key, int64_t* out) {
  auto it = obj.find(key);
  // On a miss *out keeps its old value; it is not reset to 0.
  if (it != obj.end() && it->is_number_integer()) *out = it->get<int64_t>();
}

}  // namespace

bool ReadServiceStatus(std::string_view body, serviceSnapshot& s) {
  auto parsed = json::Parse(body);
  if (!parsed || !parsed->is_object()) return false;
  const json::Json& j = *parsed;
  // Decoded into locals first, so that a bad field found late leaves s untouched.
  std::string state, phone, version;
  bool has_qr = false, connected = false, authenticated = false;
  // A field of the wrong type is a reply we cannot read, as a strict decoder would say.
  if (!json::GetString(j, "state", &state) || !json::GetString(j, "phone_number", &phone) ||
      !json::GetString(j, "version", &version) || !json::GetBool(j, "has_qr", &has_qr) ||
      !json::GetBool(j, "connected", &connected) || !json::GetBool(j, "authenticated", &authenticated))
    return false;
  s.WhatsAppState = normalizeWhatsAppState(state, connected, authenticated);
  s.WhatsAppPhone = phone;
  s.HasQR = has_qr;
  s.ServiceVersion = version;
  if (auto q = j.find("queue"); q != j.end() && q->is_object()) {
    Int(*q, "pending", &s.QueuePending);
    Int(*q, "sending", &s.QueueSending);
    Int(*q, "sent", &s.QueueSent);
    Int(*q, "dead", &s.QueueDead);
    Int(*q, "delivered", &s.QueueDelivered);
    Int(*q, "read", &s.QueueRead);
    Int(*q, "canceled", &s.QueueCanceled);
  }
  // Computed after both parts are read, and also when the reply has no queue object. Pending 3 and
  // sending 2 give 5.
  s.QueueDepth = s.QueuePending + s.QueueSending;
  if (auto d = j.find("daily_limit"); d != j.end() && d->is_object()) {
    Int(*d, "sent", &s.DailySent);
    Int(*d, "limit", &s.DailyLimit);
    Int(*d, "ramp_day", &s.RampDay);
  }
  return true;
}

}  // namespace parlevo::tray
