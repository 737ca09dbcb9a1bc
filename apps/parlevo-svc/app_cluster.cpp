// The service's cluster roles: the mode switch, the discovery callback and the spoke's status sync.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app.hpp"
#include "cluster/config.hpp"
#include "cluster/discovery.hpp"
#include "cluster/forwarder.hpp"
#include "cluster/hub_server.hpp"
#include "cluster/spool.hpp"
#include "httpapi/state.hpp"
#include "loopback/sign.hpp"
#include "outbox/outbox.hpp"
#include "whatsapp/client.hpp"

namespace parlevo {
namespace {

constexpr auto kHubShutdownLimit = std::chrono::seconds(5);
constexpr auto kSyncEvery = std::chrono::seconds(3);
constexpr auto kSyncDeadline = std::chrono::seconds(10);
constexpr auto kVerifyDeadline = std::chrono::seconds(5);
constexpr size_t kSyncBatch = 200;
constexpr std::chrono::milliseconds kForwardRetryFirst{1000};
constexpr std::chrono::milliseconds kForwardRetryMax{15000};
constexpr auto kForwardIdle = std::chrono::seconds(30);  // a look at the spool even when not woken
constexpr auto kForwardConnectLimit = std::chrono::seconds(3);
constexpr auto kForwardDeadline = std::chrono::seconds(60);  // the most the hub answers at once
constexpr std::string_view kUnknownAtHub = "the hub has no record of this item; its final status is unknown";
// This PC stores its copy while the hub takes the send, so a young copy the hub does not know
// may still be on its way there; it is ended only past this age.
constexpr auto kArrivalGrace = std::chrono::minutes(2);
constexpr std::string_view kLeftSpokeMode = "this PC left spoke mode before the hub reported a final status";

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
  if (mode != cluster::kModeSpoke && box) {
    // No sync runs outside spoke mode: copies still waiting for the hub's word would wait for ever.
    if (auto old = httpState->ClusterForwarder())
      syncForwarded(Context().WithTimeout(kSyncDeadline), *old, *box);
    endForwardedCopies(*box);
  }

  if (mode == cluster::kModeHub) {
    auto hub = cluster::NewHub(dataDir_, box, logger.Component("cluster-hub"));
    if (!hub) {
      logger.Error("cluster hub: init failed; running standalone", {{"err", hub.error()}});
      httpState->SetClusterRuntime(std::string(cluster::kModeStandalone), nullptr);
      return Ok();
    }
    // A spoke's delete of a sent item revokes it with this PC's WhatsApp, as the local API does.
    (*hub)->Revoke = [client = httpState->Client](const outbox::Item& item) -> Status {
      if (!client || !client->Connected()) return Fail("WhatsApp is not connected at the hub");
      std::string errors;
      size_t failed = 0;
      for (const std::string& mid : item.MessageIDs) {
        Status st = client->RevokeMessage(Context().WithTimeout(std::chrono::seconds(20)), item.Recipient, mid);
        if (st) continue;
        ++failed;
        errors += (errors.empty() ? "" : "; ") + st.error().message();
      }
      if (failed == item.MessageIDs.size() && failed > 0) return Fail(errors);
      return Ok();
    };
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
    auto secret = loopback::HexDecode(cfg.ClusterSecret);
    spokeDiscovery = std::make_unique<cluster::SpokeDiscovery>(secret ? *secret : std::string());
    spokeDiscovery->StartDiscovery(
        [this](const cluster::DiscoveryMessage& m, std::stop_token stop) { onHubDiscovered(m, stop); });
    return Ok();
  }

  httpState->SetClusterRuntime(std::string(cluster::kModeStandalone), nullptr);
  return Ok();
}

void App::onHubDiscovered(const cluster::DiscoveryMessage& m, std::stop_token stop) {
  // Under the mode switch's lock, so that a switch cannot be undone by a late announcement. The
  // switch stops this listener while holding the lock and waits for it: give way when asked to stop.
  std::unique_lock lock(clusterMu, std::defer_lock);
  while (!lock.try_lock()) {
    if (stop.stop_requested()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (stop.stop_requested()) return;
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
    syncForwarded(ctx, *fwd, *outbox);
  }
}

void App::spokeForwardLoop(const Context& ctx) {
  auto retry = kForwardRetryFirst;
  auto next = std::chrono::steady_clock::now();
  while (!ctx.Done()) {
    httpapi::State* state = httpState;
    std::shared_ptr<cluster::Spool> spool = state ? state->ClusterSpool : nullptr;
    if (!spool) return;
    spool->WaitForWork(next, ctx.token());
    if (ctx.Done()) return;
    next = std::chrono::steady_clock::now() + kForwardIdle;
    std::shared_ptr<cluster::Forwarder> fwd = state->ClusterForwarder();
    if (!fwd) continue;
    for (const std::string& name : spool->Names()) {
      if (ctx.Done()) return;
      auto entry = spool->Load(name);
      if (!entry) {
        logger.Warn("cluster: unreadable spooled send dropped", {{"id", name}, {"err", entry.error()}});
        spool->Remove(name);
        continue;
      }
      cluster::ForwardResult r =
          fwd->ForwardFiles(ctx.WithTimeout(kForwardDeadline), entry->Request, entry->Files, kForwardConnectLimit);
      outbox::Item copy{.IdempotencyKey = entry->Request.IdempotencyKey,
                        .Recipient = entry->Request.Recipient,
                        .Kind = entry->Request.Kind,
                        .Text = entry->Request.Text,
                        .FilePath = entry->FilePath,
                        .Voucher = entry->Request.Voucher,
                        .CreatedAt = entry->AcceptedAt};
      if (r.response && !r.error) {
        copy.ID = r.response->MessageID;
        copy.Status = r.response->Status.empty() ? std::string(outbox::kStatusForwarded) : r.response->Status;
        if (box) (void)box->EnqueueTracking(copy);
        spool->Remove(name);
        logger.Info("cluster: waiting send forwarded", {{"id", r.response->MessageID}, {"spooled", name}});
        retry = kForwardRetryFirst;
        continue;
      }
      if (r.http_status >= 400 && r.http_status < 500) {
        // Refused for what it is, not for the hub's state: trying again would not help.
        copy.Status = std::string(outbox::kStatusDead);
        copy.LastError = r.error->message();
        if (box) (void)box->EnqueueTracking(copy);
        spool->Remove(name);
        logger.Warn("cluster: hub refused a waiting send", {{"spooled", name}, {"err", *r.error}});
        continue;
      }
      // The hub is away: everything behind this send waits too, so that the order holds.
      next = std::chrono::steady_clock::now() + retry;
      retry = std::min<std::chrono::milliseconds>(retry * 2, kForwardRetryMax);
      break;
    }
  }
}

void App::syncForwarded(const Context& ctx, const cluster::Forwarder& fwd, outbox::Outbox& outbox) {
  auto pending = outbox.ForwardedPending();
  if (!pending) return;
  // Deleted is as final as sent and dead: asking again only holds up the copies behind it.
  std::erase_if(*pending, [](const outbox::Item& it) { return it.Status == outbox::kStatusDeleted; });
  // Every copy, a batch at a time, so that copies the hub no longer knows cannot hold up the rest.
  for (size_t start = 0; start < pending->size() && !ctx.Done(); start += kSyncBatch) {
    const size_t end = std::min(pending->size(), start + kSyncBatch);
    std::vector<std::string> ids;
    for (size_t i = start; i < end; ++i) ids.push_back((*pending)[i].ID);
    auto statuses = fwd.SyncStatuses(ctx.WithTimeout(kSyncDeadline), ids);
    if (!statuses) return;
    for (size_t i = start; i < end; ++i) {
      const outbox::Item& item = (*pending)[i];
      auto it = statuses->find(item.ID);
      if (it == statuses->end() || it->second.Status.empty()) {
        // The hub answered, signed, without it: it will never report a status for this copy.
        if (SystemNow() - item.CreatedAt >= kArrivalGrace)
          (void)outbox.UpdateItemStatus(item.ID, outbox::kStatusDead, kUnknownAtHub);
        continue;
      }
      if (it->second.Status != item.Status || it->second.LastError != item.LastError)
        (void)outbox.UpdateItemStatus(item.ID, it->second.Status, it->second.LastError);
    }
  }
}

void App::endForwardedCopies(outbox::Outbox& outbox) {
  auto pending = outbox.ForwardedPending();
  if (!pending) return;
  for (const outbox::Item& item : *pending)
    if (item.Status != outbox::kStatusDeleted) (void)outbox.UpdateItemStatus(item.ID, outbox::kStatusDead, kLeftSpokeMode);
}

}  // namespace parlevo
