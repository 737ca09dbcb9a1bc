// The service application: builds every part of the service in a fixed order, runs it until the
// run context ends, and tears it down in the reverse order.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "platform/service.hpp"

namespace parlevo::outbox {
class Outbox;
}
namespace parlevo::httpapi {
struct State;
}
namespace parlevo::whatsapp {
class Library;
}
namespace parlevo::tally {
struct Install;
class IniGuard;
}
namespace parlevo::cluster {
class HubServer;
class HubBroadcaster;
class SpokeDiscovery;
class Forwarder;
struct DiscoveryMessage;
}

namespace parlevo {

inline constexpr std::string_view kServiceName = "ParlevoxConnector";

// App owns everything it starts for the length of one Run.
// THREAD-SAFETY: Run is called once, from one thread.
class App final : public svc::App {
 public:
  App(Logger logger, std::string version, std::string data_dir);
  ~App() override;

  Status Run(const Context& ctx) override;

  // How a restart requested through the API ends the process (exit code given); empty: at once,
  // with nothing to bring it back (the foreground). Set before Run.
  std::function<void(int code)> exitForRestart;

  const std::string& dataDir() const { return dataDir_; }
  const std::string& queuePath() const { return queuePath_; }

  // Brings the running cluster roles in line with cluster.json; failures end in standalone
  // operation and are logged, so it always succeeds.
  Status applyClusterMode();

 private:
  void onHubDiscovered(const cluster::DiscoveryMessage& m, std::stop_token stop);
  // Every 3 s while this PC is a spoke: the hub's status of forwarded items into their copies.
  void spokeSyncLoop(const Context& ctx);
  // Hands the spooled sends to the hub, oldest first, as soon as it answers.
  void spokeForwardLoop(const Context& ctx);
  void stopClusterRoles();  // caller holds clusterMu
  // One status sync of every forwarded copy still waiting for its final status.
  void syncForwarded(const Context& ctx, const cluster::Forwarder& fwd, outbox::Outbox& outbox);
  // Ends the copies still waiting, with a detail saying why (this PC is no longer a spoke).
  void endForwardedCopies(outbox::Outbox& outbox);

  Logger logger;
  const std::string version;
  const std::string dataDir_;
  const std::string queuePath_;
  std::mutex clusterMu;  // serialises cluster mode switches with the hub shutdown
  std::unique_ptr<cluster::HubServer> hubServer;            // guarded by clusterMu
  std::unique_ptr<cluster::HubBroadcaster> hubBroadcaster;  // guarded by clusterMu
  std::unique_ptr<cluster::SpokeDiscovery> spokeDiscovery;  // guarded by clusterMu
  outbox::Outbox* box = nullptr;             // set once the API state exists
  httpapi::State* httpState = nullptr;       // set at the same moment as box

  // Self-heal of the Tally side (self_heal.cpp): one task from start to stop.
  void selfHealLoop(const Context& ctx);
  void selfHealComRegistration(const Context& ctx);
  void selfHealTallyIni();
  void reportTallyTDLCrash(const tally::Install& install);
  std::shared_ptr<tally::IniGuard> iniGuard;  // made before the self-heal task starts
};

// The WhatsApp client library the service links through: the simulated one when
// PARLEVO_WHATSAPP=simulator, else the Node bridge.
std::shared_ptr<whatsapp::Library> MakeWhatsAppLibrary(const std::string& data_dir, const Logger& logger);

}  // namespace parlevo
