// The hub side of a LAN cluster: its identity (cluster secret and pairing code), pairing of
// spokes, the signed ingest of their sends into the hub's outbox, queue queries and the sweep of
// staged files.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "loopback/authenticator.hpp"
#include "loopback/http.hpp"

namespace parlevo::outbox {
class Outbox;
}

namespace parlevo::cluster {

inline constexpr int64_t kHubMaxBody = 64LL << 20;      // one signed spoke request
inline constexpr int64_t kMaxFileBytes = 30LL << 20;    // one file of a send, decoded
inline constexpr std::string_view kPairingAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";

// Header a spoke may add to its ping, and the hub's answer: proof that the hub holds the cluster
// secret, so that a spoke never follows an address that cannot prove it.
inline constexpr std::string_view kChallengeHeader = "X-Parlevo-Challenge";
inline constexpr std::string_view kProofHeader = "X-Parlevo-Proof";
// The proof for one challenge: a signature over a method no request uses, so that a proof and a
// request signature can never stand in for each other.
std::string HubProof(std::string_view secret, std::string_view challenge);

struct HubIdentity {
  std::string Secret;       // 32 raw bytes
  std::string PairingCode;  // 6 characters of kPairingAlphabet
};

// Reads hub_secret.json, or creates and writes a new identity when it is missing or unusable.
// Error: "cluster: persist hub identity: %w".
Result<HubIdentity> loadOrCreateHubIdentity(const std::string& data_dir);
Result<std::string> generatePairingCode();

// The last path element of a name sent by a spoke, reduced to letters, digits, space, "-", "." and
// "_" (others become "_"); "voucher.pdf" when nothing usable is left.
std::string sanitizeFileName(std::string_view name);

// Hub serves the hub routes' handlers. It refers to the outbox, which must outlive it.
// THREAD-SAFETY: handlers run concurrently; the authenticator and the pairing throttle lock
// themselves, the outbox its own transactions.
class Hub {
 public:
  Hub(HubIdentity identity, std::string staging_dir, outbox::Outbox* box, Logger logger, Clock now);

  const std::string Secret;
  const std::string PairingCode;
  const std::string StagingDir;
  outbox::Outbox* const Outbox;
  const parlevo::Logger Logger;

  void HandlePair(loopback::Request& req, loopback::Response& res);
  void HandlePing(loopback::Request& req, loopback::Response& res);
  void HandleIngest(loopback::Request& req, loopback::Response& res);
  void HandleQueueStats(loopback::Request& req, loopback::Response& res);
  void HandleQueueList(loopback::Request& req, loopback::Response& res);
  void HandleSyncStatuses(loopback::Request& req, loopback::Response& res);
  // Runs next only for requests signed with the cluster secret; others get 401 in plain text.
  loopback::Handler Middleware(loopback::Handler next);

  // Removes staging entries older than max_age, except those an unsent item still names.
  void SweepStaging(Duration max_age);

 private:
  TimePoint now() const { return now_ ? now_() : SystemNow(); }
  // Seconds still to wait before another pairing attempt is heard, or 0.
  int64_t pairingLockedFor(TimePoint now);
  void recordPairingFailure(TimePoint now);
  void resetPairingFailures();

  Clock now_;
  loopback::Authenticator auth;
  std::mutex pairMu;
  std::deque<TimePoint> pairFailures;  // guarded by pairMu: wrong codes in the last minute
  TimePoint pairLockedUntil = kZeroTime;  // guarded by pairMu
  Duration pairLockout{};                 // guarded by pairMu: the last lockout's length
};

// Loads the identity, creates the staging folder and builds the hub. Errors: the identity's, or
// "cluster: create staging dir: %w". A null clock is the system clock.
Result<std::shared_ptr<Hub>> NewHub(const std::string& data_dir, outbox::Outbox* box, Logger logger,
                                    Clock now = nullptr);

}  // namespace parlevo::cluster
