// Checks the signature, time window and nonce of every request before it reaches a handler.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.hpp"
#include "base/time.hpp"
#include "loopback/http.hpp"

namespace parlevo::loopback {

inline constexpr int64_t kDefaultMaxBody = 1 << 20;  // 1 MiB
inline constexpr auto kAllowedSkew = std::chrono::seconds(300);
inline constexpr auto kNonceLifetime = std::chrono::minutes(15);

inline constexpr Sentinel kErrMissingHeaders{"loopback: missing auth headers"};
inline constexpr Sentinel kErrTimestampInvalid{"loopback: timestamp invalid"};
inline constexpr Sentinel kErrTimestampSkew{"loopback: timestamp outside allowed skew"};
inline constexpr Sentinel kErrReadBody{"loopback: read body"};
inline constexpr Sentinel kErrSignatureMismatch{"loopback: signature mismatch"};
inline constexpr Sentinel kErrNonceReplay{"loopback: nonce replay detected"};
// The cause inside kErrReadBody when a body exceeds the limit.
inline constexpr Sentinel kErrBodyTooLarge{"request body too large"};

// The largest body the authenticator reads for a given MaxBody setting.
inline int64_t EffectiveMaxBody(int64_t max_body) { return max_body <= 0 ? kDefaultMaxBody : max_body; }

// Authenticator verifies signed requests. Secret, Now and MaxBody are set at construction and not
// changed afterwards; the nonce memory lives as long as the object.
// THREAD-SAFETY: authenticate and Middleware's handler are safe for concurrent use; the nonce
// memory is the only shared state. It is split into shards by the nonce's hash, each with its own
// `mu`, so that concurrent requests rarely wait for each other; a nonce always lands in the same
// shard, so the prune, lookup and insert for it still happen under one lock.
class Authenticator {
 public:
  // Requests stamped before not_before are refused as outside the window: a server that starts
  // with an empty nonce memory passes its start time, so that nothing signed before it can be
  // replayed into the new process.
  Authenticator(std::string secret, Clock now, int64_t max_body = 0, TimePoint not_before = kZeroTime)
      : Secret(std::move(secret)), Now(std::move(now)), MaxBody(max_body), NotBefore(not_before) {}
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  const std::string Secret;  // the HMAC key (raw bytes)
  const Clock Now;
  const int64_t MaxBody;  // 0 or less means 1 MiB
  const TimePoint NotBefore;

  // Wraps next: a request that fails authenticate is answered 401 with the error's text and a
  // line feed, and next never runs. The returned handler refers to this object, which must
  // outlive it.
  Handler Middleware(Handler next);

  // Ok when the request is authentic; its nonce is then remembered. A refused request leaves the
  // nonce memory unchanged.
  Status authenticate(const Request& req);

  // authenticate for a body its handler read as a stream: `body_sha256_hex` is the digest of what
  // was read, which must match a digest sent ahead. The nonce is remembered only when it passes.
  Status authenticateDigest(const Request& req, std::string_view body_sha256_hex);

  // What can be checked before the body is read: the headers, the time window, that the nonce is
  // unused and, when the request carries kContentDigestHeader, the signature over that digest.
  // authenticate must still run on the whole request.
  Status precheck(const Request& req);

  // Nonces currently remembered (for tests and diagnostics).
  size_t RememberedNonces() const;

 private:
  Status rememberNonce(const std::string& nonce, TimePoint now);
  bool seen(const std::string& nonce, TimePoint now) const;
  Status checkHeaders(const Request& req, int64_t* ts, TimePoint* now) const;
  // The signature over the body's digest, then the nonce.
  Status checkDigest(const Request& req, std::string_view digest, int64_t ts, TimePoint now);

  struct Shard {
    mutable std::mutex mu;
    // Both guarded by mu. `nonces` maps a nonce to when it was first accepted and alone decides
    // "seen?"; `order` lists acceptances oldest first so that the prune stops at the first young
    // entry instead of walking every remembered nonce.
    std::unordered_map<std::string, TimePoint> nonces;
    std::deque<std::pair<TimePoint, std::string>> order;
  };
  static constexpr size_t kShards = 16;
  std::array<Shard, kShards> shards_;
};

}  // namespace parlevo::loopback
