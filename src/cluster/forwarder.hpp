// The spoke's client of its hub: pairing, forwarding sends with their files, status sync, queue
// queries and the health check.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "cluster/config.hpp"
#include "cluster/wire.hpp"

namespace parlevo::cluster {

// Asks the hub at host for the cluster secret with the pairing code as typed. Not signed.
Result<std::string> Pair(const Context& ctx, std::string_view host, std::string_view code, int port = kHubPort);

// What Forward hands back: the hub's answer when it gave a readable one, and the error, if any.
struct ForwardResult {
  std::optional<IngestResponse> response;
  std::optional<Error> error;
};

// Forwarder talks to one hub with one secret. Immutable after creation: a new one replaces it
// when the hub's address or the secret changes.
// THREAD-SAFETY: every method may be called from any number of threads at once; each call uses a
// connection of its own.
class Forwarder {
 public:
  Forwarder(std::string host, std::string secret, int port) : HubHost(std::move(host)), Secret(std::move(secret)), port_(port) {}

  const std::string HubHost;
  const std::string Secret;  // raw bytes

  // Sends one item to the hub with the files its path stands for (the sender's resolveFiles rule).
  ForwardResult Forward(const Context& ctx, IngestRequest request, std::string_view file_path) const;
  // The hub's status of each given item ID that it knows. An empty list asks nothing.
  Result<std::map<std::string, SyncStatusItem>> SyncStatuses(const Context& ctx, const std::vector<std::string>& ids) const;
  // Ok when the hub answers its ping with 200. Not signed.
  Status HealthCheck() const;
  // Ok only when the hub answers a fresh challenge with proof that it holds Secret; a spoke
  // checks this before it follows an announced address.
  Status VerifyHub(const Context& ctx) const;
  Result<json::Json> FetchQueueStats(const Context& ctx) const;
  Result<json::Json> FetchQueueList(const Context& ctx) const;

 private:
  // GET of a signed hub route answering a JSON object.
  Result<json::Json> fetchObject(const Context& ctx, const std::string& path) const;
  const int port_;
};

// Errors: "cluster: invalid cluster secret; re-pair with the hub" (checked first), then
// "cluster: hub host not configured".
Result<std::shared_ptr<Forwarder>> NewForwarder(const Config& config, int port = kHubPort);

// 32 lower-case hex digits from 16 random bytes.
std::string randomNonce();

}  // namespace parlevo::cluster
