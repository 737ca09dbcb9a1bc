/*
 * Sends the hub's signed UDP announcements and checks those that reach a spoke. On the hub one
 * thread announces, waits and repeats. On the spoke a listener thread moves datagrams into a
 * bounded queue, and a worker thread decodes them, tests signature and time, and runs the
 * callback. Those two threads share only the queue, which each keeps alive through its own
 * pointer.
 */
#include "cluster/discovery.hpp"

#include <openssl/crypto.h>

#include <condition_variable>
#include <deque>
#include <set>
#include <mutex>

#include "cluster/hub.hpp"
#include "platform/env.hpp"
#include "platform/net.hpp"
#include "platform/thread_name.hpp"

namespace parlevo::cluster {
namespace {

constexpr auto kAnnounceEvery = std::chrono::seconds(30);
constexpr size_t kDatagramBuffer = 1024;
constexpr auto kAnnouncementSkew = std::chrono::seconds(300);

}  // namespace

std::string DiscoveryBroadcastAddress() {
  return platform::Getenv("PARLEVO_DISCOVERY_BROADCAST").value_or("255.255.255.255");
}

HubBroadcaster::HubBroadcaster(std::string ver, std::string data_dir, Options options)
    : version(std::move(ver)), dataDir(std::move(data_dir)), options_(std::move(options)) {}

// Reads the configuration afresh on each call, so a change of mode takes effect at the next round
// without a restart.
void HubBroadcaster::broadcast() const {
  if (LoadConfig(dataDir).NormalMode() != kModeHub) return;
  auto ips = getLocalIPs();
  if (ips.empty()) return;
  auto id = loadOrCreateHubIdentity(dataDir);
  if (!id) return;
  DiscoveryMessage m{.App = std::string(kDiscoveryApp), .Version = version, .IP = ips.front(), .Port = kHubPort,
                     .HasPairing = true, .Timestamp = UnixSeconds(SystemNow())};
  m.Signature = AnnouncementSignature(id->Secret, m);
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
      // The predicate is constantly false, so only the 30 seconds or a stop request end the wait;
      // Stop need not sit out the interval. The mutex guards no data, the wait just requires one.
      cv.wait_for(lock, stop, kAnnounceEvery, [] { return false; });
    }
  });
}

void HubBroadcaster::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

bool VerifyAnnouncement(std::string_view secret, const DiscoveryMessage& m, TimePoint now, int64_t after) {
  // `after` itself is refused, so the same announcement cannot be accepted twice.
  if (secret.empty() || m.Signature.empty() || m.Timestamp <= after) return false;
  const int64_t skew = std::chrono::duration_cast<std::chrono::seconds>(kAnnouncementSkew).count();
  const int64_t t = UnixSeconds(now);
  // The skew is applied to our own clock, not to the received number, which could overflow. At t =
  // 1000 stamps from 700 to 1300 pass.
  if (m.Timestamp < t - skew || m.Timestamp > t + skew) return false;
  const std::string want = AnnouncementSignature(secret, m);
  return want.size() == m.Signature.size() && CRYPTO_memcmp(want.data(), m.Signature.data(), want.size()) == 0;
}

struct SpokeDiscovery::Queue {
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<std::string> datagrams;  // guarded by mu, oldest first
  uint64_t dropped = 0;               // guarded by mu
};

bool SpokeDiscovery::StartDiscovery(Callback callback) {
  auto sock = platform::BindUdp(port_);
  if (!sock) return false;
  queue_ = std::make_shared<Queue>();
  listener_ = std::jthread([sock = std::shared_ptr<platform::UdpSocket>(std::move(*sock)), q = queue_](std::stop_token stop) {
    platform::SetCurrentThreadName("hub-discovery");
    const Context ctx(stop);
    while (!stop.stop_requested()) {
      auto got = sock->Receive(ctx, kDatagramBuffer);
      if (!got) {
        if (ctx.Done()) break;
        continue;  // an oversized or unreadable datagram; wait for the next
      }
      {
        std::lock_guard lock(q->mu);
        // With 32 waiting, the 33rd pushes out the oldest, so the worker sees the latest
        // announcements.
        if (q->datagrams.size() >= kQueued) {
          q->datagrams.pop_front();
          ++q->dropped;
        }
        q->datagrams.push_back(std::move(*got));
      }
      q->cv.notify_one();
    }
    sock->Close();
  });
  worker_ = std::jthread([q = queue_, secret = secret_, callback = std::move(callback)](std::stop_token stop) {
    platform::SetCurrentThreadName("hub-verify");
    int64_t last = 0;
    std::set<std::string> last_ips;  // addresses accepted with the time `last`
    for (;;) {
      std::string datagram;
      {
        std::unique_lock lock(q->mu);
        // False means stopped and empty: datagrams still queued at a stop request are worked
        // through first.
        if (!q->cv.wait(lock, stop, [&] { return !q->datagrams.empty(); })) return;
        datagram = std::move(q->datagrams.front());
        q->datagrams.pop_front();
      }
      auto m = DecodeDiscoveryMessage(datagram);
      if (!m || m->App != kDiscoveryApp || m->Port != kHubPort) continue;
      // A hub restarted within the second of its last announcement (moved meanwhile) still counts.
      const bool same_second_elsewhere = m->Timestamp == last && !last_ips.count(m->IP);
      if (!VerifyAnnouncement(secret, *m, SystemNow(), same_second_elsewhere ? last - 1 : last)) continue;
      // `last` and its addresses change only after verification, so an unsigned stamp cannot shut
      // out later genuine ones.
      if (m->Timestamp != last) last_ips.clear();
      last = m->Timestamp;
      last_ips.insert(m->IP);
      callback(*m, stop);
    }
  });
  return true;
}

uint64_t SpokeDiscovery::Dropped() const {
  if (!queue_) return 0;
  std::lock_guard lock(queue_->mu);
  return queue_->dropped;
}

void SpokeDiscovery::Stop() {
  // The listener ends first, so nothing is queued any more while the worker finishes.
  for (std::jthread* t : {&listener_, &worker_}) {
    if (!t->joinable()) continue;
    t->request_stop();
    t->join();
  }
}

}  // namespace parlevo::cluster
