// Hub discovery on the LAN: the hub announces itself by UDP broadcast, spokes listen.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "cluster/config.hpp"
#include "cluster/wire.hpp"

namespace parlevo::cluster {

// The destination of announcements: PARLEVO_DISCOVERY_BROADCAST, else 255.255.255.255.
std::string DiscoveryBroadcastAddress();

// Announces the hub once at once and then every 30 seconds while cluster.json says hub.
// THREAD-SAFETY: Start and Stop from the owner thread; the loop runs on a thread of its own.
class HubBroadcaster {
 public:
  struct Options {
    std::string broadcast = DiscoveryBroadcastAddress();
    int port = kDiscoveryPort;
  };
  HubBroadcaster(std::string version, std::string data_dir, Options options);
  HubBroadcaster(std::string version, std::string data_dir) : HubBroadcaster(std::move(version), std::move(data_dir), Options()) {}
  ~HubBroadcaster() { Stop(); }

  void Start();
  // Ends the loop and waits for its thread.
  void Stop();
  // One announcement now (silent on any failure).
  void broadcast() const;

 private:
  const std::string version;
  const std::string dataDir;
  const Options options_;
  std::jthread thread_;
};

// Listens for hub announcements on UDP port 8378 and hands each accepted one to a callback.
// THREAD-SAFETY: StartDiscovery and Stop from the owner thread; the callback runs on the
// listener's thread, one announcement at a time.
class SpokeDiscovery {
 public:
  using Callback = std::function<void(const DiscoveryMessage&)>;
  explicit SpokeDiscovery(int port = kDiscoveryPort) : port_(port) {}
  ~SpokeDiscovery() { Stop(); }

  // Binds at once; when the port cannot be bound discovery stays off (returns false).
  bool StartDiscovery(Callback callback);
  void Stop();

 private:
  const int port_;
  std::jthread thread_;
};

}  // namespace parlevo::cluster
