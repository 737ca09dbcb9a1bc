// Hub discovery on the LAN: the hub announces itself by UDP broadcast, spokes listen.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "base/time.hpp"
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

// Whether an announcement is signed with the secret, stamped within 5 minutes of now and newer
// than `after` (the last one accepted): a forged or replayed one names no address worth a connection.
bool VerifyAnnouncement(std::string_view secret, const DiscoveryMessage& m, TimePoint now, int64_t after);

// Listens for hub announcements on UDP port 8378 and hands each one that its hub signed with the
// cluster secret to a callback. The listener only queues datagrams (the newest few, older ones
// dropped), so that a flood costs nothing but the drops; a worker checks them.
// THREAD-SAFETY: StartDiscovery and Stop from the owner thread; the callback runs on the worker,
// one announcement at a time, with a token that is set once Stop has been asked for.
class SpokeDiscovery {
 public:
  using Callback = std::function<void(const DiscoveryMessage&, std::stop_token)>;
  static constexpr size_t kQueued = 32;
  explicit SpokeDiscovery(std::string secret, int port = kDiscoveryPort) : secret_(std::move(secret)), port_(port) {}
  ~SpokeDiscovery() { Stop(); }

  // Binds at once; when the port cannot be bound discovery stays off (returns false).
  bool StartDiscovery(Callback callback);
  void Stop();
  // Datagrams dropped unread because the queue was full (for tests and diagnostics).
  uint64_t Dropped() const;

 private:
  struct Queue;
  const std::string secret_;
  const int port_;
  std::shared_ptr<Queue> queue_;
  std::jthread listener_, worker_;
};

}  // namespace parlevo::cluster
