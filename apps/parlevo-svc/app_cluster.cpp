// The service's cluster roles: the mode switch, the discovery callback and the spoke's status sync.
#include <condition_variable>
#include <mutex>

#include "app.hpp"
#include "cluster/config.hpp"
#include "cluster/discovery.hpp"
#include "cluster/forwarder.hpp"
#include "cluster/hub_server.hpp"
#include "httpapi/state.hpp"
#include "outbox/outbox.hpp"

namespace parlevo {
namespace {

constexpr auto kHubShutdownLimit = std::chrono::seconds(5);
constexpr auto kSyncEvery = std::chrono::seconds(3);
constexpr auto kSyncDeadline = std::chrono::seconds(10);
constexpr auto kVerifyDeadline = std::chrono::seconds(5);
constexpr size_t kSyncBatch = 100;

}  // namespace

void App::stopClusterRoles() {
  if (hubServer) {
    (void)hubServer->Shutdown(Context().WithTimeout(kHubShutdownLimit));
    hubServer.reset();
  }
  if (hubBroadcaster) {
    hubBroadcaster->Stop();
    hubBroadcaster.reset();
  }
  if (spokeDiscovery) {
    spokeDiscovery->Stop();
    spokeDiscovery.reset();
  }
}

Status App::applyClusterMode() {
  std::lock_guard lock(clusterMu);
  stopClusterRoles();
  if (!httpState) return Ok();
  cluster::Config cfg = cluster::LoadConfig(dataDir_);
  const std::string mode = cfg.NormalMode();

  if (mode == cluster::kModeHub) {
    auto hub = cluster::NewHub(dataDir_, box, logger.Component("cluster-hub"));
    if (!hub) {
      logger.Error("cluster hub: init failed; running standalone", {{"err", hub.error()}});
      httpState->SetClusterRuntime(std::string(cluster::kModeStandalone), nullptr);
      return Ok();
    }
    hubServer = cluster::NewHubServer(*hub);
    (void)hubServer->Start(logger);  // a port in use is logged; the mode still reads hub
    httpState->SetClusterRuntime(std::string(cluster::kModeHub), nullptr);
    hubBroadcaster = std::make_unique<cluster::HubBroadcaster>(version, dataDir_);
    hubBroadcaster->Start();
    logger.Info("hub broadcaster started", {{"port", cluster::kDiscoveryPort}});
    return Ok();
  }

  if (mode == cluster::kModeSpoke) {
    auto fwd = cluster::NewForwarder(cfg, httpState->ClusterHubPort);
    if (!fwd) {
      logger.Error("cluster spoke: bad config; running standalone", {{"err", fwd.error()}});
      httpState->SetClusterRuntime(std::string(cluster::kModeStandalone), nullptr);
      return Ok();
    }
    httpState->SetClusterRuntime(std::string(cluster::kModeSpoke), *fwd);
    logger.Info("cluster spoke ready", {{"hub", cfg.HubHost}, {"port", cluster::kHubPort}});
    spokeDiscovery = std::make_unique<cluster::SpokeDiscovery>();
    spokeDiscovery->StartDiscovery([this](const cluster::DiscoveryMessage& m) { onHubDiscovered(m); });
    return Ok();
  }

  httpState->SetClusterRuntime(std::string(cluster::kModeStandalone), nullptr);
  return Ok();
}

void App::onHubDiscovered(const cluster::DiscoveryMessage& m) {
  httpapi::State* state = httpState;
  if (!state) return;
  state->SetDiscoveredHub(m);
  logger.Info("discovered hub", {{"ip", m.IP}, {"port", m.Port}});
  cluster::Config cfg = cluster::LoadConfig(dataDir_);
  if (cfg.NormalMode() != cluster::kModeSpoke || cfg.ClusterSecret.empty() || m.IP.empty()) return;
  if (m.IP == cfg.HubHost) return;
  cluster::Config moved = cfg;
  moved.HubHost = m.IP;
  auto fwd = cluster::NewForwarder(moved, state->ClusterHubPort);
  if (!fwd) return;
  // Anyone on the LAN can send an announcement; only a hub that holds our cluster secret gets
  // this PC's documents.
  if (Status st = (*fwd)->VerifyHub(Context().WithTimeout(kVerifyDeadline)); !st) {
    logger.Warn("announced hub not verified; staying with the configured hub",
                {{"old", cfg.HubHost}, {"new", m.IP}, {"err", st.error()}});
    return;
  }
  logger.Info("hub IP changed, auto-reconnecting", {{"old", cfg.HubHost}, {"new", m.IP}});
  (void)cluster::SaveConfig(dataDir_, moved);
  state->SetClusterRuntime(std::string(cluster::kModeSpoke), *fwd);
}

void App::spokeSyncLoop(const Context& ctx) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  for (;;) {
    ctx.WaitUntil(cv, lock, std::chrono::steady_clock::now() + kSyncEvery, [] { return false; });
    if (ctx.Done()) return;
    httpapi::State* state = httpState;
    outbox::Outbox* outbox = box;
    if (!state || !outbox) continue;
    std::shared_ptr<cluster::Forwarder> fwd = state->ClusterForwarder();
    if (!fwd) continue;
    auto pending = outbox->ForwardedPending();
    if (!pending || pending->empty()) continue;
    std::vector<std::string> ids;
    for (size_t i = 0; i < pending->size() && i < kSyncBatch; ++i) ids.push_back((*pending)[i].ID);
    auto statuses = fwd->SyncStatuses(ctx.WithTimeout(kSyncDeadline), ids);
    if (!statuses) continue;
    for (const outbox::Item& item : *pending) {
      auto it = statuses->find(item.ID);
      if (it == statuses->end() || it->second.Status.empty()) continue;
      if (it->second.Status != item.Status || it->second.LastError != item.LastError)
        (void)outbox->UpdateItemStatus(item.ID, it->second.Status, it->second.LastError);
    }
  }
}

}  // namespace parlevo
