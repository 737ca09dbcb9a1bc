// Health, status, the self-test and service control.
#include <chrono>

#include "httpapi/state.hpp"
#include "outbox/outbox.hpp"
#include "platform/errors.hpp"
#include "platform/registry.hpp"
#include "platform/service_control.hpp"
#include "whatsapp/client.hpp"

namespace parlevo::httpapi {
namespace {

// Whole seconds, cut towards zero: 59.9 seconds of running reports 59.
int64_t UptimeSeconds(TimePoint now, TimePoint started) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - started).count();
}

// Tells only whether the key can be opened for reading, so a key that exists but denies access
// counts as false, the same as a missing one.
bool ConnectorClassKeyOpens() {
  auto key = platform::RegistryKey::Open(platform::Hive::kClassesRoot, kConnectorClassKey, platform::Access::kRead);
  return key.has_value();  // the handle closes as it goes out of scope
}

// Outcome of a service control call on its way to AdminJSON. When needs_elevation is set, success
// stays false and error stays empty, so the flag alone carries the reason.
struct AdminResult {
  bool success = false;
  bool needs_elevation = false;
  std::string error;
};

// The success key is in every reply; the other two appear only when they have something to say, so
// a plain success is just {"success": true}.
json::Ordered AdminJSON(const AdminResult& r) {
  json::Ordered j = json::Ordered::object();
  j["success"] = r.success;
  if (r.needs_elevation) j["needs_elevation"] = true;
  if (!r.error.empty()) j["error"] = r.error;
  return j;
}

// Logs the failure, then sorts it. Access denied becomes needs_elevation without an error text,
// which handleAdminStartService answers with 200; any other error keeps its message and is
// answered with 500.
AdminResult scmError(const Logger& logger, std::string_view operation, const Error& err) {
  logger.Warn("admin: " + std::string(operation) + " failed", {{"err", err}});
  if (Is(err, platform::ErrAccessDenied)) return {.success = false, .needs_elevation = true};
  return {.success = false, .error = err.message()};
}

}  // namespace

void State::handleHealth(Request&, Response& res) {
  // The null check comes first, so without a client the reply is still a 200 that says
  // "disconnected".
  bool connected = Client && Client->Connected();
  json::Ordered j = json::Ordered::object();
  j["status"] = connected ? "connected" : "disconnected";
  j["connected"] = connected;
  j["authenticated"] = connected;
  j["version"] = Version;
  j["uptime_sec"] = UptimeSeconds(now(), Started);
  writeJSON(res, 200, j);
}

void State::handleStatus(Request&, Response& res) {
  bool connected = Client && Client->Connected();
  json::Ordered j = json::Ordered::object();
  j["connected"] = connected;
  j["authenticated"] = connected;
  j["version"] = Version;
  j["uptime_sec"] = UptimeSeconds(now(), Started);
  j["cluster_mode"] = ClusterMode();
  // Without a client the keys phone_number, state and has_qr are left out altogether, so a reader
  // of this reply must allow for their absence.
  if (Client) {
    j["phone_number"] = Client->PhoneNumber();
    // The pointer form of dynamic_cast gives null when the client lacks this interface; the else
    // branch then derives the state from the connected flag alone.
    if (auto* lc = dynamic_cast<whatsapp::LifecycleClient*>(Client.get())) {
      j["state"] = std::string(lc->State());
      // Tells only that a code is waiting; the code itself is not part of this reply.
      j["has_qr"] = !lc->QR().empty();
      // Why WhatsApp is down and what to do about it; left out when there is nothing to say.
      if (auto* sr = dynamic_cast<whatsapp::StateReporter*>(Client.get())) {
        if (std::string detail = sr->StateDetail(); !detail.empty()) j["state_detail"] = detail;
      }
    } else {
      j["state"] = connected ? "connected" : "disconnected";
      j["has_qr"] = false;
    }
  }
  if (Outbox) {
    // When the counts cannot be read only "queue" is dropped; the daily figures below are still
    // sent.
    if (auto st = Outbox->Stats()) {
      json::Ordered q = json::Ordered::object();
      q["pending"] = st->Pending;
      q["sending"] = st->Sending;
      q["sent"] = st->Sent;
      q["dead"] = st->Dead;
      q["delivered"] = st->Delivered;
      q["read"] = st->Read;
      q["canceled"] = st->Canceled;
      j["queue"] = std::move(q);
    }
    auto usage = Outbox->DailyUsage();
    json::Ordered d = json::Ordered::object();
    d["sent"] = usage.Count;
    d["limit"] = usage.Figure;
    d["ramp_day"] = usage.Days;
    j["daily_limit"] = std::move(d);
  }
  writeJSON(res, 200, j);
}

void State::handleDiagnostics(Request&, Response& res) {
  // The queue_counts callback captures this State, and the whole struct lives only for the
  // duration of this call.
  SelfTestInputs in{
      .internet_probe = InternetProbe.empty() ? InternetProbeAddress() : InternetProbe,
      .tally_address = TallyAddress,
      .session = sessionView(),
      .queue_counts = [this]() -> Result<QueueCounts> {
        // A missing outbox or a failed read comes back as an error for the self-test to handle,
        // not as zero counts that would look like an empty queue.
        if (!Outbox) return Fail("outbox not initialized");
        ASSIGN_OR_RETURN(outbox::Stats st, Outbox->Stats());
        return QueueCounts{.pending = st.Pending, .sent = st.Sent, .dead = st.Dead};
      },
      .class_key_opens = ConnectorClassRegistered ? ConnectorClassRegistered : ConnectorClassKeyOpens,
  };
  std::vector<diagCheck> checks = RunSelfTest(Context(), in);
  // Starts true, so one failed check turns it false for good, while the loop goes on and lists the
  // remaining checks as well.
  bool all_good = true;
  json::Ordered list = json::Ordered::array();
  for (const auto& c : checks) {
    all_good = all_good && c.pass;
    list.push_back(DiagCheckJSON(c));
  }
  json::Ordered j = json::Ordered::object();
  j["all_good"] = all_good;
  j["checks"] = std::move(list);
  writeJSON(res, 200, j);
}

void State::handleServiceRestart(Request&, Response& res) {
  json::Ordered j = json::Ordered::object();
  j["message"] = "Service is restarting. Reload the page in 10–15 seconds.";
  // Matches the lower end of the range in the message above; change the two together.
  j["restart_delay_sec"] = 10;
  j["success"] = true;
  // The reply is written before the restart is asked for; in the other order the page could lose
  // its answer.
  writeJSON(res, 200, j);
  restartAfterReply("service: hard restart requested via API");
}

void State::handleAdminRestartService(Request&, Response& res) {
  // Success here means the request was taken: it is written before the restart is attempted, so a
  // later failure does not show in this reply.
  writeJSON(res, 200, AdminJSON({.success = true}));
  restartAfterReply("admin: service restart requested via auto-fix");
}

void State::handleAdminStartService(Request&, Response& res) {
  // A StartService set on the State takes the place of the platform call.
  auto start = StartService ? StartService : [](const Context& ctx, std::string_view name) {
    return platform::StartService(ctx, name);
  };
  AdminResult r;
  // The platform reports a running service as started, so "already running" needs no case here.
  if (Status st = start(Context(), kConnectorServiceName); st) {
    Logger.Info("admin: connector service started via SCM");
    r.success = true;
  } else {
    r = scmError(Logger, "start service", st.error());
  }
  // Missing rights are answered with 200, so the caller has to read needs_elevation from the body;
  // other failures give 500.
  writeJSON(res, r.success || r.needs_elevation ? 200 : 500, AdminJSON(r));
}

}  // namespace parlevo::httpapi
