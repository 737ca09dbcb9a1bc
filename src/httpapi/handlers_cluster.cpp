// The cluster endpoints: the configuration the dashboard shows, the mode switch with pairing, and
// the spoke's view of its hub.
#include "base/strings.hpp"
#include "cluster/config.hpp"
#include "cluster/forwarder.hpp"
#include "cluster/hub.hpp"
#include "httpapi/state.hpp"

namespace parlevo::httpapi {
namespace {

constexpr auto kPairDeadline = std::chrono::seconds(12);

}  // namespace

void State::handleClusterConfig(Request&, Response& res) {
  cluster::Config cfg = cluster::LoadConfig(DataDir);
  json::Ordered j = json::Ordered::object();
  j["mode"] = cfg.NormalMode();
  j["hub_host"] = cfg.HubHost;
  j["hub_port"] = cluster::kHubPort;
  std::vector<std::string> ips = cluster::getLocalIPs();
  j["hub_ips"] = ips.empty() ? json::Ordered(nullptr) : json::Ordered(ips);
  if (auto id = cluster::loadOrCreateHubIdentity(DataDir)) j["pairing_code"] = id->PairingCode;
  if (auto hub = GetDiscoveredHub()) j["discovered_hub"] = json::Ordered{{"ip", hub->IP}, {"port", hub->Port}};
  writeJSON(res, 200, j);
}

void State::handleClusterMode(Request& req, Response& res) {
  std::string mode, hub_host, pairing_code;
  if (Status st = decodeJSON(req, {{"mode", &mode}, {"hub_host", &hub_host}, {"pairing_code", &pairing_code}}); !st)
    return writeError(res, 400, st.error().message());
  mode = ASCIILower(TrimASCIISpace(mode));
  cluster::Config cfg = cluster::LoadConfig(DataDir);

  if (mode == cluster::kModeSpoke) {
    std::string host(TrimASCIISpace(hub_host));
    std::string code(TrimASCIISpace(pairing_code));
    if (host.empty() || code.empty())
      return writeError(res, 400, "hub_host and pairing_code are required for spoke mode");
    auto secret = cluster::Pair(Context().WithTimeout(kPairDeadline), host, code, ClusterHubPort);
    if (!secret) return writeError(res, 502, secret.error().message());
    cfg = {.Mode = std::string(cluster::kModeSpoke), .HubHost = host, .ClusterSecret = *secret};
    if (auto fwd = cluster::NewForwarder(cfg, ClusterHubPort)) SetClusterRuntime(cfg.Mode, *fwd);
  } else if (mode == cluster::kModeStandalone) {
    cfg = {.Mode = std::string(cluster::kModeStandalone)};
    SetClusterRuntime(cfg.Mode, nullptr);
  } else if (mode == cluster::kModeHub) {
    cfg.Mode = std::string(cluster::kModeHub);
    SetClusterRuntime(cfg.Mode, nullptr);
  } else {
    return writeError(res, 400, "mode must be standalone, hub, or spoke");
  }

  if (Status st = cluster::SaveConfig(DataDir, cfg); !st) {
    Logger.Error("cluster: save config", {{"err", st.error()}});
    return writeError(res, 500, "could not save cluster config");
  }
  if (OnClusterModeChange) {
    if (Status st = OnClusterModeChange(); !st) {
      Logger.Error("cluster: live apply", {{"err", st.error()}});
      return writeError(res, 500, "saved, but could not apply live; restart the service");
    }
  }
  json::Ordered j = json::Ordered::object();
  j["success"] = true;
  j["mode"] = ClusterMode();
  j["restart_required"] = !OnClusterModeChange;
  j["message"] = OnClusterModeChange ? "Mode applied." : "Mode saved. Restart the service to apply.";
  writeJSON(res, 200, j);
}

void State::handleClusterStatus(Request&, Response& res) {
  cluster::Config cfg = cluster::LoadConfig(DataDir);
  bool connected = false;
  std::string last_error;
  if (cfg.NormalMode() == cluster::kModeSpoke) {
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
  writeJSON(res, 200, j);
}

}  // namespace parlevo::httpapi
