// The hub side of a LAN cluster: its identity (cluster secret and pairing code), pairing of
// spokes, the signed ingest of their sends into the hub's outbox, queue queries and the sweep of
// staged files.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "loopback/authenticator.hpp"
#include "loopback/http.hpp"

namespace parlevo::outbox {
class Outbox;
struct Item;
}

namespace parlevo::cluster {

inline constexpr int64_t kHubMaxBody = 64LL << 20;      // one signed spoke request
inline constexpr int64_t kHubBodyBudget = 256LL << 20;  // bodies held at once, verified senders
inline constexpr int64_t kUnverifiedMaxBody = 1LL << 20;  // a request whose digest did not come ahead
inline constexpr int64_t kUnverifiedBudget = 16LL << 20;
inline constexpr int64_t kMaxFileBytes = 30LL << 20;    // one file of a send, decoded
// A raw send's body read as it arrives holds at most its head line, the piece being read and
// the pieces read ahead of their writing to staging.
inline constexpr size_t kMaxRawHead = 64 << 10;
inline constexpr size_t kStreamPiece = 64 << 10;
inline constexpr size_t kStageAhead = 3;
inline constexpr int64_t kStreamedBodyHold = kMaxRawHead + kStreamPiece * (1 + kStageAhead);
inline constexpr std::string_view kPairingAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";

// A spoke about to follow an address asks it for proof: a ping signed with the cluster secret
// (timestamp, nonce, signature over the challenge as body) whose challenge header names the
// address and port the spoke dialled. The hub answers with kProofHeader only when that is the address the
// connection reached it at, so a relay elsewhere on the LAN cannot pass a real hub's proof on.
inline constexpr std::string_view kChallengeHeader = "X-Parlevo-Challenge";
inline constexpr std::string_view kProofHeader = "X-Parlevo-Proof";
// Signed replies: every answer to a signed request carries this signature over the request's
// nonce, the reply's status and its body, so that a spoke believes only its hub.
inline constexpr std::string_view kReplySignatureHeader = "X-Parlevo-Reply-Signature";
// Signatures over a method no request uses, so that they never stand in for a request's.
std::string PingProof(std::string_view secret, std::string_view nonce, std::string_view target);
std::string ReplySignature(std::string_view secret, std::string_view path, std::string_view nonce, int status,
                           std::string_view body);

// What one source address and all sources together may try at pairing.
inline constexpr size_t kPairGlobalFailuresPerHour = 300;

struct HubIdentity {
  std::string Secret;       // 32 raw bytes
  std::string PairingCode;  // 6 characters of kPairingAlphabet
};

// Reads hub_secret.json, or creates and writes a new identity when it is missing or unusable.
// Error: "cluster: persist hub identity: %w".
Result<HubIdentity> loadOrCreateHubIdentity(const std::string& data_dir);
Result<std::string> generatePairingCode();

// The last path element of a name sent by a spoke, safe as a file name on Windows and POSIX: ASCII
// letters, digits, space, "-", "." and "_" and the characters of other scripts stay, anything
// else becomes "_"; trailing dots and spaces go, reserved device names (CON, NUL, COM1, ...) get
// a "_" in front, and a name over 200 bytes is cut, keeping its extension. "voucher.pdf" when
// nothing usable is left.
std::string sanitizeFileName(std::string_view name);
// name, or name with "_2", "_3", ... before its extension when `used` already holds it (compared
// without regard to ASCII case, as Windows does); the result is added to `used`.
std::string uniqueFileName(const std::string& name, std::set<std::string>* used);

// The idempotency-key prefix of the items of the spoke that signed req: "spoke:<id>:". Spokes
// paired before hubs named them share one prefix; the hub's own items never carry one.
std::string SpokeKeyPrefix(const loopback::Request& req);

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
  // A raw send whose body the gate streamed: its files go to staging as they arrive, and it is
  // queued only once the whole body matches the digest its signature covers. A body that does
  // not, or that ends early, leaves nothing staged and nothing queued.
  void HandleStreamedIngest(loopback::Request& req, loopback::Response& res);
  // The ingest route: streamed bodies to HandleStreamedIngest, the rest through Middleware.
  loopback::Handler IngestHandler();
  void HandleQueueStats(loopback::Request& req, loopback::Response& res);
  void HandleQueueList(loopback::Request& req, loopback::Response& res);
  void HandleSyncStatuses(loopback::Request& req, loopback::Response& res);
  // A spoke's cancel, delete, resend or cancel-all of items it forwarded; `action` is the last
  // element of the route. Items of others answer 404 as if unknown.
  void HandleQueueAction(const std::string& action, loopback::Request& req, loopback::Response& res);

  // Revokes a sent item's messages on WhatsApp, for a spoke's delete; set before the server
  // starts. Absent: deleting a sent item is refused.
  std::function<Status(const outbox::Item&)> Revoke;
  // Runs next only for requests signed with the cluster secret; others get 401 in plain text.
  // Every reply to a request with a nonce is signed (kReplySignatureHeader). A streamed body is
  // read whole first, for routes that do not read theirs as it arrives.
  loopback::Handler Middleware(loopback::Handler next);
  // Decides from the headers what body a request may send: signed routes only after the
  // signature headers pass (the signature itself too when the body's digest came ahead), pairing
  // 4 KiB, everything else none; bodies share a memory budget.
  loopback::BodyGate Gate(const loopback::Request& req);

  // Removes staging entries older than max_age, except those an unsent item still names.
  void SweepStaging(Duration max_age);
  // Checks the files of streamed sends that were queued while their files were being flushed,
  // against the digest of the body they came in. An item whose files did not reach the disk
  // whole (the process or the power stopped first) is withdrawn with them, unless it has been
  // tried already: its spoke had no answer, and its next try stages the send afresh. NewHub
  // runs it before the hub takes any send.
  void RecoverStaged();

  // At most the bytes of request bodies held in memory at once since the hub started (the
  // highest reservation of each budget, added up).
  int64_t PeakBodyBytes() const;

 private:
  TimePoint now() const { return now_ ? now_() : SystemNow(); }
  // Signs res for the holder of the secret that sent req, when req carries a nonce.
  void signReply(const loopback::Request& req, loopback::Response& res) const;
  // Seconds still to wait before another pairing attempt from `source` is heard, or 0.
  int64_t pairingLockedFor(const std::string& source, TimePoint now);
  void recordPairingFailure(const std::string& source, TimePoint now);
  void resetPairingFailures(const std::string& source);

  struct PairSource {
    std::deque<TimePoint> failures;      // wrong codes in the last minute
    TimePoint lockedUntil = kZeroTime;
    Duration lockout{};                  // the last lockout's length
  };
  struct Budget;

  Clock now_;
  loopback::Authenticator auth;
  std::shared_ptr<Budget> verifiedBodies_, unverifiedBodies_;
  std::mutex pairMu;
  std::unordered_map<std::string, PairSource> pairSources;  // guarded by pairMu, by address
  std::deque<TimePoint> pairGlobal;  // guarded by pairMu: wrong codes in the last hour, any source
};

// Loads the identity, creates the staging folder and builds the hub. Errors: the identity's, or
// "cluster: create staging dir: %w". A null clock is the system clock.
Result<std::shared_ptr<Hub>> NewHub(const std::string& data_dir, outbox::Outbox* box, Logger logger,
                                    Clock now = nullptr);

}  // namespace parlevo::cluster
