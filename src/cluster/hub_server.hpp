// The hub's HTTP server on the LAN and its hourly sweep of staged files.
#pragma once

#include <condition_variable>
#include <memory>
#include <string>
#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "cluster/config.hpp"
#include "cluster/hub.hpp"

namespace parlevo::loopback {
class Server;
}

namespace parlevo::cluster {

struct HubServerOptions {
  std::string host = "0.0.0.0";
  int port = kHubPort;  // 0 lets the system pick (tests)
};

// HubServer carries the hub's routes; it shares the Hub with whoever built it.
// THREAD-SAFETY: Start and Shutdown from one owner thread; Port from any thread after Start.
class HubServer {
 public:
  explicit HubServer(std::shared_ptr<Hub> hub, HubServerOptions options = {});
  ~HubServer();  // stops the sweeper and shuts the server down (5 s) if still running
  HubServer(const HubServer&) = delete;
  HubServer& operator=(const HubServer&) = delete;

  // Listens and starts the staging sweeper (one sweep now, then hourly). A port that cannot be
  // bound is logged as "cluster hub server exited" and returned.
  Status Start(const Logger& logger);
  // Stops the sweeper, stops accepting and waits for running requests until ctx ends.
  Status Shutdown(const Context& ctx);
  int Port() const;
  const std::shared_ptr<Hub>& hub() const { return hub_; }

 private:
  std::shared_ptr<Hub> hub_;
  HubServerOptions options_;
  std::unique_ptr<loopback::Server> server_;
  std::jthread sweeper_;
};

inline std::unique_ptr<HubServer> NewHubServer(std::shared_ptr<Hub> hub, HubServerOptions options = {}) {
  return std::make_unique<HubServer>(std::move(hub), std::move(options));
}

}  // namespace parlevo::cluster
