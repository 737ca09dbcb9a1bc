// The API's shared state and its handlers: one State per service, built at start-up, whose
// handlers serve every route of the loopback API.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "httpapi/diagnostics.hpp"
#include "loopback/http/reply.hpp"
#include "httpapi/templates.hpp"
#include "cluster/wire.hpp"
#include "loopback/http.hpp"
#include "outbox/item.hpp"

namespace parlevo::outbox {
class Outbox;
}
namespace parlevo::whatsapp {
class Client;
}
namespace parlevo::reminder {
class Engine;
}
namespace parlevo::cluster {
class Forwarder;
class Spool;
}

namespace parlevo::httpapi {

// The handlers read requests and write replies with the helpers every server of ours shares.
using loopback::decodeJSON;
using loopback::decodeJSONValue;
using loopback::Field;
using loopback::Request;
using loopback::Response;
using loopback::writeError;
using loopback::writeJSON;

inline constexpr std::string_view kClusterStandalone = "standalone";
inline constexpr std::string_view kClusterSpoke = "spoke";
inline constexpr std::string_view kConnectorServiceName = "ParlevoxConnector";

// What enqueueOrForward hands back: the item's ID and status (either may be empty from a hub).
struct Queued {
  std::string message_id;
  std::string status;
};

// State is the record every handler is a method of. The service builds one and keeps it for its
// whole life; the outbox, the session and the reminder engine are owned elsewhere and outlive it.
// THREAD-SAFETY: handlers run concurrently on server threads. The fields below are set before
// Routes and only read afterwards, except the cluster runtime, which is guarded by clusterMu and
// discoveredHubMu. The outbox, session and template store lock themselves.
struct State {
  outbox::Outbox* Outbox = nullptr;                 // not owned; absent in some tests
  std::shared_ptr<whatsapp::Client> Client;          // absent when the session failed to start
  std::string DataDir;
  parlevo::Logger Logger;
  std::string Version;
  TimePoint Started = kZeroTime;
  std::shared_ptr<TemplateManager> Templates;        // Routes creates it when absent
  std::shared_ptr<reminder::Engine> Reminders;

  // Cluster runtime, changed by mode switches.
  mutable std::shared_mutex clusterMu;
  std::string clusterMode;                           // guarded by clusterMu; empty means standalone
  std::shared_ptr<cluster::Forwarder> forwarder;     // guarded by clusterMu; set only on a spoke
  std::function<Status()> OnClusterModeChange;      // the service's applyClusterMode
  mutable std::shared_mutex discoveredHubMu;
  std::optional<cluster::DiscoveryMessage> discoveredHub;  // guarded by discoveredHubMu
  int ClusterHubPort = 8377;                         // the hub's TCP port (tests use their own)
  // A spoke's sends that wait for the hub, forwarded in order by the service; absent: a spoke
  // whose hub does not answer refuses the send.
  std::shared_ptr<cluster::Spool> ClusterSpool;

  // Settings of this host. Outside addresses are settings so that tests point them at loopback.
  Clock Now;                                         // null: the system clock
  std::string TallyAddress = "localhost:9000";       // host:port of Tally's XML server
  std::string InternetProbe;                         // host:port; empty: InternetProbeAddress()
  // Where delete-for-everyone may remove a voucher's file; empty: C:\Users\Public\Parlevox on
  // Windows, DataDir/public elsewhere.
  std::string PublicDocumentsDir;

  // Seams to the host, replaced in tests. Null members use the platform.
  std::function<bool()> ConnectorClassRegistered;    // opens the COM class key under HKEY_CLASSES_ROOT
  std::function<Status(const Context&, std::string_view service)> StartService;
  std::function<void(int code)> Exit;                // ends the process at once
  std::chrono::milliseconds RestartDelay{800};

  // "standalone", "hub" or "spoke".
  std::string ClusterMode() const;
  // The hub forwarder of a spoke, or null.
  std::shared_ptr<cluster::Forwarder> ClusterForwarder() const;
  // Sets the running mode and its forwarder together, so readers never see one without the other.
  void SetClusterRuntime(std::string mode, std::shared_ptr<cluster::Forwarder> forwarder);
  void SetDiscoveredHub(const cluster::DiscoveryMessage& m);
  std::optional<cluster::DiscoveryMessage> GetDiscoveredHub() const;

  // Maps the safety level to the outbox's cooldown factor.
  void updateOutboxCooldownScale(std::string_view level);
  // Queues the item here, or refuses on a spoke without a usable hub connection.
  Result<Queued> enqueueOrForward(const Context& ctx, outbox::Item item);
  // Queues an item the service makes itself (a reminder) the way sends are queued: here, or on a
  // spoke through its hub. Returns what was stored: the item, a spoke's tracking copy, or the send
  // waiting for the hub under its spool name; or the item that first used its idempotency key.
  Result<outbox::Item> queueFromService(const Context& ctx, outbox::Item item);
  // Points the reminder engine's enqueue at queueFromService; call before its scheduler starts.
  void WireReminders();
  // Stores the spoke's copy of an item the hub took, under the hub's ID and status; durable on return.
  void trackForwarded(outbox::Item copy, const Queued& q);
  // A spoke's send: to the hub at once when it answers and nothing waits, else into the spool
  // (answered "waiting for the hub"; the service's forwarding loop hands it over later).
  Result<Queued> forwardOrSpool(const Context& ctx, const cluster::Forwarder& fwd, cluster::IngestRequest req,
                                outbox::Item item);

  // Handlers, by route.
  void handleHealth(Request& req, Response& res);
  void handleStatus(Request& req, Response& res);
  void handleDiagnostics(Request& req, Response& res);
  void handleServiceRestart(Request& req, Response& res);
  void handleAdminRestartService(Request& req, Response& res);
  void handleAdminStartService(Request& req, Response& res);

  void handleGetTemplates(Request& req, Response& res);
  void handleSaveTemplates(Request& req, Response& res);
  void handleSendMessage(Request& req, Response& res);
  void handleSendFile(Request& req, Response& res);
  void handleSendFileWithMessage(Request& req, Response& res);

  void handleQueueStats(Request& req, Response& res);
  void handleQueueList(Request& req, Response& res);
  void handleQueueItem(Request& req, Response& res);
  void handleQueueResend(Request& req, Response& res);
  void handleCancelQueueItem(Request& req, Response& res);
  void handleQueueDelete(Request& req, Response& res);
  void handleCancelQueue(Request& req, Response& res);
  void handleSafetyStatus(Request& req, Response& res);
  void handleSafetyResume(Request& req, Response& res);
  void handleInvalidNumbers(Request& req, Response& res);
  void handleGetQuietHours(Request& req, Response& res);
  void handleSetQuietHours(Request& req, Response& res);
  void handleResetVariation(Request& req, Response& res);
  void handleWhatsAppQR(Request& req, Response& res);
  void handleWhatsAppLogout(Request& req, Response& res);
  void handleWhatsAppReconnect(Request& req, Response& res);
  void handleWhatsAppPairPhone(Request& req, Response& res);
  void handleWhatsAppReset(Request& req, Response& res);
  void handleClusterConfig(Request& req, Response& res);
  void handleClusterMode(Request& req, Response& res);
  void handleClusterStatus(Request& req, Response& res);
  // On a spoke, a cancel, delete or resend ("cancel", "delete", "resend") of an item it forwarded
  // or still holds for the hub is done there and answered here; true when it was. Items the spoke
  // never saw answer 404.
  bool queueActionAtHub(std::string_view action, const std::string& id, Response& res);
  // Cancel-all where sends wait for a hub: on a spoke it reaches the hub's copies of its items and
  // its own waiting sends; elsewhere it drops the sends kept from spoke mode with this PC's own
  // items. True when answered; false leaves it to the plain cancel of this PC's queue.
  bool cancelAllAtHub(const std::string& voucher, Response& res);
  // Removes the waiting sends of a voucher type ("" or "all": every type); returns how many.
  int64_t dropWaitingSends(const std::string& voucher);

  void handleGetReminderConfig(Request& req, Response& res);
  void handleSaveReminderConfig(Request& req, Response& res);
  void handleTestTallyConnection(Request& req, Response& res);
  void handleReminderPreview(Request& req, Response& res);
  void handleReminderTrigger(Request& req, Response& res);
  void handleCancelReminderQueue(Request& req, Response& res);
  void handleReminderHistory(Request& req, Response& res);
  void handleReminderStatus(Request& req, Response& res);
  void handleReminderCollections(Request& req, Response& res);
  void handleTallyIniGuard(Request& req, Response& res);
  void handleTallyIniResume(Request& req, Response& res);

  // The service's guard over tally.ini patching (null in tests without it): its state as JSON,
  // and the user's request to patch again.
  std::function<json::Ordered()> TallyIniGuardState;
  std::function<void()> TallyIniGuardResume;

  // Helpers shared by the handler files.
  TimePoint now() const { return Now ? Now() : SystemNow(); }
  SessionView sessionView() const;
  // Replies, then ends the process with exit code 1 after RestartDelay from a task of its own.
  void restartAfterReply(std::string_view warning);
  void queueAndReply(Response& res, outbox::Item item, std::string_view endpoint, std::string_view what,
                     std::string_view done);
};

// The request handler for the loopback server: loads the templates, applies the safety level once,
// and routes every API path. state must outlive the handler.
loopback::Handler Routes(State& state);

// Whether path names a file inside the public documents folder, after cleaning both (". " and
// ".." resolved, separators unified) and comparing case-insensitively on whole path segments.
// windows selects Windows path rules.
bool InPublicFolder(std::string_view path, std::string_view folder, bool windows);

}  // namespace parlevo::httpapi
