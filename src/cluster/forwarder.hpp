// The spoke's client of its hub: pairing, forwarding sends with their files, status sync, queue
// queries and the health check.
#pragma once

#include <atomic>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "cluster/config.hpp"
#include "cluster/spool.hpp"
#include "cluster/wire.hpp"

namespace parlevo::cluster {

// What pairing gives a spoke: the cluster secret and, from hubs that name their spokes, the name
// under which the hub keeps this spoke's items apart from everyone else's.
struct Pairing {
  std::string Secret;  // hex, as received
  std::string SpokeID;
};

// Asks the hub at host for the cluster secret with the pairing code as typed. Not signed.
Result<Pairing> Pair(const Context& ctx, std::string_view host, std::string_view code, int port = kHubPort);

// What Forward hands back: the hub's answer when it gave a readable one, and the error, if any.
struct ForwardResult {
  std::optional<IngestResponse> response;
  std::optional<Error> error;
  int http_status = 0;  // 0 when no verified answer came
};

// Forwarder talks to one hub with one secret. Immutable after creation: a new one replaces it
// when the hub's address or the secret changes.
// THREAD-SAFETY: every method may be called from any number of threads at once; each call uses a
// connection of its own, sends taking one that an earlier send left open when there is one.
class Forwarder {
 public:
  Forwarder(std::string host, std::string secret, int port, std::string spoke_id = "");
  ~Forwarder();

  const std::string HubHost;
  const std::string Secret;  // raw bytes
  const std::string SpokeID;  // carried in every nonce; empty for a spoke paired before hubs named them

  // Sends one item to the hub with the files its path stands for (the sender's resolveFiles rule).
  ForwardResult Forward(const Context& ctx, IngestRequest request, std::string_view file_path) const;
  // Sends one item with the given files (one file travels as file_b64, several as files).
  // connect_limit bounds the wait for a hub that drops packets.
  ForwardResult ForwardFiles(const Context& ctx, IngestRequest request, const std::vector<SpooledFile>& files,
                             std::chrono::milliseconds connect_limit = std::chrono::seconds(60)) const;
  // The hub's status of each given item ID that it knows. An empty list asks nothing.
  Result<std::map<std::string, SyncStatusItem>> SyncStatuses(const Context& ctx, const std::vector<std::string>& ids) const;
  // Ok when the hub answers its ping with 200. Not signed.
  Status HealthCheck() const;
  // Ok only when the hub answers a fresh challenge with proof that it holds Secret; a spoke
  // checks this before it follows an announced address.
  Status VerifyHub(const Context& ctx) const;
  // The hub's answer to a cancel, delete, resend or cancel-all ("cancel-all" takes the voucher
  // type in `arg`, the others an item ID): the HTTP status and the JSON object.
  struct ActionReply {
    int status = 0;
    json::Json body;
  };
  Result<ActionReply> QueueAction(const Context& ctx, std::string_view action, std::string_view arg) const;
  Result<json::Json> FetchQueueStats(const Context& ctx) const;
  Result<json::Json> FetchQueueList(const Context& ctx) const;

 private:
  // GET of a signed hub route answering a JSON object.
  Result<json::Json> fetchObject(const Context& ctx, const std::string& path) const;
  const int port_;
  // Set once the hub refused a raw ingest body as "invalid json": it reads only the JSON form.
  mutable std::atomic<bool> jsonOnlyHub_{false};
  // Connections to the hub left open by earlier sends, so that a send skips the connect.
  struct Connections;
  const std::unique_ptr<Connections> idle_;
};

// Errors: "cluster: invalid cluster secret; re-pair with the hub" (checked first), then
// "cluster: hub host not configured".
Result<std::shared_ptr<Forwarder>> NewForwarder(const Config& config, int port = kHubPort);

// The files a document path stands for (the sender's resolveFiles rule), with their base names.
std::vector<SpooledFile> ForwardedFiles(std::string_view file_path);

// 32 lower-case hex digits from 16 random bytes.
std::string randomNonce();
// The nonce of a request from spoke `spoke_id`: "<id>-<randomNonce>", or randomNonce alone.
std::string spokeNonce(std::string_view spoke_id);
// The spoke a nonce names, or "" for a nonce of a spoke without a name.
std::string SpokeOfNonce(std::string_view nonce);

}  // namespace parlevo::cluster
