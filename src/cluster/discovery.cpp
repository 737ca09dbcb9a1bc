#include "cluster/discovery.hpp"

#include <condition_variable>
#include <mutex>

#include "platform/env.hpp"
#include "platform/net.hpp"
#include "platform/thread_name.hpp"

namespace parlevo::cluster {
namespace {

constexpr auto kAnnounceEvery = std::chrono::seconds(30);
constexpr size_t kDatagramBuffer = 1024;

}  // namespace

std::string DiscoveryBroadcastAddress() {
  return platform::Getenv("PARLEVO_DISCOVERY_BROADCAST").value_or("255.255.255.255");
}

HubBroadcaster::HubBroadcaster(std::string ver, std::string data_dir, Options options)
    : version(std::move(ver)), dataDir(std::move(data_dir)), options_(std::move(options)) {}

void HubBroadcaster::broadcast() const {
  if (LoadConfig(dataDir).NormalMode() != kModeHub) return;
  auto ips = getLocalIPs();
  if (ips.empty()) return;
  DiscoveryMessage m{.App = std::string(kDiscoveryApp), .Version = version, .IP = ips.front(), .Port = kHubPort,
                     .HasPairing = true};
  (void)platform::SendUdpBroadcast(options_.broadcast, options_.port, EncodeDiscoveryMessage(m));
}

void HubBroadcaster::Start() {
  thread_ = std::jthread([this](std::stop_token stop) {
    platform::SetCurrentThreadName("hub-announce");
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      broadcast();
      cv.wait_for(lock, stop, kAnnounceEvery, [] { return false; });
    }
  });
}

void HubBroadcaster::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

bool SpokeDiscovery::StartDiscovery(Callback callback) {
  auto sock = platform::BindUdp(port_);
  if (!sock) return false;
  thread_ = std::jthread([sock = std::shared_ptr<platform::UdpSocket>(std::move(*sock)),
                          callback = std::move(callback)](std::stop_token stop) {
    platform::SetCurrentThreadName("hub-discovery");
    const Context ctx(stop);
    while (!stop.stop_requested()) {
      auto got = sock->Receive(ctx, kDatagramBuffer);
      if (!got) {
        if (ctx.Done()) break;
        continue;  // an oversized or unreadable datagram; wait for the next
      }
      auto m = DecodeDiscoveryMessage(*got);
      if (!m || m->App != kDiscoveryApp || m->Port != kHubPort) continue;
      callback(*m);
    }
    sock->Close();
  });
  return true;
}

void SpokeDiscovery::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

}  // namespace parlevo::cluster
