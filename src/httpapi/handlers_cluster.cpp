// The cluster endpoints: the configuration the dashboard shows, the mode switch with pairing, and
// the spoke's view of its hub.
#include <algorithm>

#include "base/strings.hpp"
#include "cluster/config.hpp"
#include "cluster/forwarder.hpp"
#include "cluster/hub.hpp"
#include "cluster/spool.hpp"
#include "httpapi/state.hpp"
#include "outbox/outbox.hpp"

namespace parlevo::httpapi {
namespace {

// Limits how long a mode switch may wait for the hub while pairing.
constexpr auto kPairDeadline = std::chrono::seconds(12);
// Limits each action passed on to the hub; running out of time is answered as 502.
constexpr auto kActionDeadline = std::chrono::seconds(10);

}  // namespace

// Answers from the saved configuration, not from the running mode. The pairing code and the
// discovered hub are left out of the object when they cannot be had, so a client must treat both
// as optional.
void State::handleClusterConfig(Request&, Response& res) {
  cluster::Config cfg = cluster::LoadConfig(DataDir);
  json::Ordered j = json::Ordered::object();
  j["mode"] = cfg.NormalMode();
  j["hub_host"] = cfg.HubHost;
  j["hub_port"] = cluster::kHubPort;
  std::vector<std::string> ips = cluster::getLocalIPs();
  // With no local address the field is null and not an empty array.
  j["hub_ips"] = ips.empty() ? json::Ordered(nullptr) : json::Ordered(ips);
  if (auto id = cluster::loadOrCreateHubIdentity(DataDir)) j["pairing_code"] = id->PairingCode;
  if (auto hub = GetDiscoveredHub()) j["discovered_hub"] = json::Ordered{{"ip", hub->IP}, {"port", hub->Port}};
  writeJSON(res, 200, j);
}

// Checks the input, pairs if needed, sets the running mode, saves the configuration and then asks
// OnClusterModeChange to apply it. Each failure writes its own answer and returns, so the success
// object is reached only when every step worked.
void State::handleClusterMode(Request& req, Response& res) {
  std::string mode, hub_host, pairing_code;
  if (Status st = decodeJSON(req, {{"mode", &mode}, {"hub_host", &hub_host}, {"pairing_code", &pairing_code}}); !st)
    return writeError(res, 400, st.error().message());
  // Makes " Hub " and "hub" the same mode.
  mode = ASCIILower(TrimASCIISpace(mode));
  // Matters to the hub branch, which keeps the loaded fields; the other two branches build a new
  // configuration.
  cluster::Config cfg = cluster::LoadConfig(DataDir);

  if (mode == cluster::kModeSpoke) {
    std::string host(TrimASCIISpace(hub_host));
    std::string code(TrimASCIISpace(pairing_code));
    if (host.empty() || code.empty())
      return writeError(res, 400, "hub_host and pairing_code are required for spoke mode");
    // Pairing comes before any change, so a wrong code or an unreachable hub leaves the present
    // mode and the saved configuration as they were.
    auto paired = cluster::Pair(Context().WithTimeout(kPairDeadline), host, code, ClusterHubPort);
    // 502 tells the client that the trouble lies with the hub, while bad input gets 400.
    if (!paired) return writeError(res, 502, paired.error().message());
    cfg = {.Mode = std::string(cluster::kModeSpoke), .HubHost = host, .ClusterSecret = paired->Secret,
           .SpokeID = paired->SpokeID};
    if (auto fwd = cluster::NewForwarder(cfg, ClusterHubPort)) SetClusterRuntime(cfg.Mode, *fwd);
  } else if (mode == cluster::kModeStandalone) {
    // Starting from an empty configuration drops the hub host, the secret and the spoke ID, so
    // becoming a spoke again requires pairing.
    cfg = {.Mode = std::string(cluster::kModeStandalone)};
    SetClusterRuntime(cfg.Mode, nullptr);
  } else if (mode == cluster::kModeHub) {
    // Changes only the mode and keeps the other loaded fields.
    cfg.Mode = std::string(cluster::kModeHub);
    SetClusterRuntime(cfg.Mode, nullptr);
  } else {
    return writeError(res, 400, "mode must be standalone, hub, or spoke");
  }

  if (Status st = cluster::SaveConfig(DataDir, cfg); !st) {
    Logger.Error("cluster: save config", {{"err", st.error()}});
    return writeError(res, 500, "could not save cluster config");
  }
  // The callback is optional; it runs after the save, so a failure here means that the new mode is
  // on disk but not live, as the message says.
  if (OnClusterModeChange) {
    if (Status st = OnClusterModeChange(); !st) {
      Logger.Error("cluster: live apply", {{"err", st.error()}});
      return writeError(res, 500, "saved, but could not apply live; restart the service");
    }
  }
  json::Ordered j = json::Ordered::object();
  j["success"] = true;
  j["mode"] = ClusterMode();
  // Without a callback nothing was applied live, so the client is told to restart the service.
  j["restart_required"] = !OnClusterModeChange;
  j["message"] = OnClusterModeChange ? "Mode applied." : "Mode saved. Restart the service to apply.";
  writeJSON(res, 200, j);
}

void State::handleClusterStatus(Request&, Response& res) {
  cluster::Config cfg = cluster::LoadConfig(DataDir);
  bool connected = false;
  std::string last_error;
  if (cfg.NormalMode() == cluster::kModeSpoke) {
    // The hub is asked on every status request, but only in spoke mode; other modes report not
    // connected with an empty error.
    if (auto fwd = ClusterForwarder()) {
      Status st = fwd->HealthCheck();
      connected = st.has_value();
      if (!st) last_error = st.error().message();
    } else {
      last_error = "not paired with hub";
    }
  }
  json::Ordered j = json::Ordered::object();
  j["mode"] = cfg.NormalMode();
  j["hub_host"] = cfg.HubHost;
  j["hub_connected"] = connected;
  j["last_error"] = last_error;
  // Sends accepted while the hub was away and not yet handed over, and since when they wait.
  cluster::Spool::Waiting waiting = ClusterSpool ? ClusterSpool->Count() : cluster::Spool::Waiting{};
  j["hub_waiting"] = static_cast<int64_t>(waiting.Count);
  // The time is given only when something waits and the time is known; otherwise the field is an
  // empty string, so it is present either way.
  j["hub_waiting_since"] = waiting.Count > 0 && !IsZero(waiting.Since) ? FormatRFC3339(waiting.Since) : "";
  // Left from when this PC was a spoke: neither lost nor sent from this PC's own number, whose
  // owner chose the hub's for them.
  if (cfg.NormalMode() != cluster::kModeSpoke && waiting.Count > 0)
    j["hub_waiting_note"] = (waiting.Count == 1 ? std::string("1 message from when this PC was a spoke is")
                                                : std::to_string(waiting.Count) + " messages from when this PC was a spoke are") +
                            " kept on this PC. They go to the Hub PC by themselves when this PC is a spoke again; "
                            "to drop them, cancel them in Activity.";
  writeJSON(res, 200, j);
}

// Returns true when it has written the answer, and false when it has written nothing and the
// caller should handle the item on this PC. It looks in the spool first, then in the outbox for a
// copy of a forwarded item, and only for such a copy does it ask the hub.
bool State::queueActionAtHub(std::string_view action, const std::string& id, Response& res) {
  std::shared_ptr<cluster::Forwarder> fwd = ClusterForwarder();
  if (id.empty()) return false;
  // Sends kept for the hub, also after this PC left spoke mode, are cancelled here.
  auto names = ClusterSpool ? ClusterSpool->Names() : std::vector<std::string>{};
  // Comes before the test for a forwarder, so waiting sends can be cancelled without one.
  if (std::find(names.begin(), names.end(), id) != names.end()) {
    // A waiting send goes out by itself, so a resend is refused with 409 and the spool is left
    // alone.
    if (action == "resend") {
      writeJSON(res, 409, json::Ordered{{"success", false}, {"error", "still waiting for the hub; it will be sent once the hub answers"}});
      return true;
    }
    // Any action other than resend removes the waiting send, so a delete ends here as well.
    ClusterSpool->Remove(id);
    writeJSON(res, 200, json::Ordered{{"success", true}, {"message", "Canceled before it reached the hub"}});
    return true;
  }
  if (!fwd || !Outbox) return false;
  auto got = Outbox->Get(id);
  // A failed lookup is left to the caller, while a lookup that works but finds no item is answered
  // with 404.
  if (!got) return false;
  if (!*got) {
    writeError(res, 404, "item not found");
    return true;
  }
  const outbox::Item& item = **got;
  // The item is this PC's own, so the hub is not involved.
  if (!item.Forwarded) return false;
  auto r = fwd->QueueAction(Context().WithTimeout(kActionDeadline), action, id);
  if (!r) {
    writeJSON(res, 502, json::Ordered{{"success", false}, {"error", r.error().message() + "; nothing was changed at the hub"}});
    return true;
  }
  std::string status, message, error;
  (void)json::GetString(r->body, "status", &status);
  (void)json::GetString(r->body, "message", &message);
  (void)json::GetString(r->body, "error", &error);
  if (r->status != 200) {
    json::Ordered j{{"success", false}, {"error", error.empty() ? "the hub refused" : error}};
    if (!status.empty()) j["status"] = status;
    // An error status from the hub is passed on, so 409 stays 409, but a code outside 400 to 599,
    // such as 302, becomes 502 and cannot look like success.
    writeJSON(res, r->status >= 400 && r->status < 600 ? r->status : 502, j);
    return true;
  }
  // The copy follows at once; the sync would bring the same a few seconds later.
  std::string detail = item.LastError;
  // The detail follows the action: a cancel or delete states its reason, a resend clears the old
  // error, and any other action keeps it.
  if (action == "cancel") detail = std::string(outbox::kCanceledByUser);
  else if (action == "delete") detail = std::string(outbox::kDeletedForEveryone);
  else if (action == "resend") detail.clear();
  // Without a status from the hub the local copy stays as it is. A failed update is ignored
  // because the hub has already carried out the action.
  if (!status.empty()) (void)Outbox->UpdateItemStatus(id, status, detail);
  json::Ordered j{{"success", true}, {"message", message}};
  if (action == "resend") j["message_id"] = id;
  if (!status.empty()) j["status"] = status;
  writeJSON(res, 200, j);
  return true;
}

int64_t State::dropWaitingSends(const std::string& voucher) {
  int64_t dropped = 0;
  if (!ClusterSpool) return dropped;
  for (const std::string& name : ClusterSpool->Names()) {
    auto e = ClusterSpool->Load(name);
    if (!e) continue;
    if (!voucher.empty() && voucher != "all" && ASCIILower(e->Request.Voucher) != ASCIILower(voucher)) continue;
    ClusterSpool->Remove(name);
    ++dropped;
  }
  return dropped;
}

bool State::cancelAllAtHub(const std::string& voucher, Response& res) {
  std::shared_ptr<cluster::Forwarder> fwd = ClusterForwarder();
  if (!fwd) {
    // Sends kept from when this PC was a spoke are this PC's to drop, as per-item Cancel does.
    if (!ClusterSpool || ClusterSpool->Names().empty() || !Outbox) return false;
    const int64_t kept = dropWaitingSends(voucher);
    auto n = Outbox->CancelQueue(voucher);
    if (!n) {
      writeJSON(res, 500, json::Ordered{{"success", false}, {"canceled", kept}, {"error", n.error().message()}});
      return true;
    }
    writeJSON(res, 200, json::Ordered{{"success", true}, {"canceled", kept + *n}});
    return true;
  }
  int64_t canceled = dropWaitingSends(voucher);
  if (Outbox) {
    // The copies of forwarded items are counted at the hub; only this PC's own items count here.
    int64_t own = 0;
    if (auto items = Outbox->Unfinished())
      for (const outbox::Item& it : *items)
        if (!it.Forwarded && (voucher.empty() || voucher == "all" || ASCIILower(it.Voucher) == ASCIILower(voucher))) ++own;
    if (auto n = Outbox->CancelQueue(voucher)) canceled += std::min(own, *n);
  }
  auto r = fwd->QueueAction(Context().WithTimeout(kActionDeadline), "cancel-all", voucher);
  if (!r || r->status != 200) {
    std::string error = !r ? r.error().message() : "the hub refused";
    if (r) (void)json::GetString(r->body, "error", &error);
    writeJSON(res, 502, json::Ordered{{"success", false}, {"canceled", canceled},
                                      {"error", error + "; sends already at the hub were not canceled"}});
    return true;
  }
  int64_t at_hub = 0;
  (void)json::GetInt(r->body, "canceled", &at_hub);
  writeJSON(res, 200, json::Ordered{{"success", true}, {"canceled", canceled + at_hub}});
  return true;
}

}  // namespace parlevo::httpapi
