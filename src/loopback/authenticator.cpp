#include "loopback/authenticator.hpp"

#include <openssl/crypto.h>

#include <charconv>
#include <limits>

#include "loopback/sign.hpp"

namespace parlevo::loopback {
namespace {

// A base-10 signed 64-bit integer with an optional sign, nothing else around it.
bool ParseInt64(std::string_view s, int64_t* out) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return false;
  }
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, 10);
  return ec == std::errc() && ptr == s.data() + s.size();
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Within now ± 300 s at full precision; far-off values are refused before the conversion to
// nanoseconds could overflow.
bool WithinSkew(int64_t ts, TimePoint now) {
  constexpr int64_t kSaneSeconds = 1LL << 33;  // ~272 years either side of 1970
  if (ts > kSaneSeconds || ts < -kSaneSeconds) return false;
  const TimePoint t = FromUnixSeconds(ts);
  return t >= now - kAllowedSkew && t <= now + kAllowedSkew;
}

}  // namespace

Status Authenticator::checkHeaders(const Request& req, int64_t* ts, TimePoint* now) const {
  const std::string ts_text = req.Header(kTimestampHeader);
  if (ts_text.empty() || req.Header(kNonceHeader).empty() || req.Header(kSignatureHeader).empty())
    return Fail(kErrMissingHeaders);
  if (!ParseInt64(ts_text, ts)) return Fail(kErrTimestampInvalid);
  *now = Now ? Now() : SystemNow();
  if (!WithinSkew(*ts, *now)) return Fail(kErrTimestampSkew);
  if (NotBefore != kZeroTime && FromUnixSeconds(*ts) < NotBefore) return Fail(kErrTimestampSkew);
  return Ok();
}

Status Authenticator::precheck(const Request& req) {
  int64_t ts = 0;
  TimePoint now;
  RETURN_IF_ERROR(checkHeaders(req, &ts, &now));
  const std::string nonce = req.Header(kNonceHeader);
  if (seen(nonce, now)) return Fail(kErrNonceReplay);
  const std::string digest = req.Header(kContentDigestHeader);
  if (digest.empty()) return Ok();
  const std::string want = SignDigest(Secret, req.method, req.path, nonce, FromUnixSeconds(ts), digest);
  if (!ConstantTimeEqual(want, req.Header(kSignatureHeader))) return Fail(kErrSignatureMismatch);
  return Ok();
}

Status Authenticator::authenticate(const Request& req) {
  int64_t ts = 0;
  TimePoint now;
  RETURN_IF_ERROR(checkHeaders(req, &ts, &now));
  // The body was read by the server up to its own limit; what matters here is this limit.
  if (req.body_error) return Fail(WrapAs(*req.body_error, kErrReadBody));
  if (static_cast<int64_t>(req.body.size()) > EffectiveMaxBody(MaxBody))
    return Fail(WrapAs(Error(kErrBodyTooLarge), kErrReadBody));

  return checkDigest(req, Sha256Hex(req.body), ts, now);
}

Status Authenticator::authenticateDigest(const Request& req, std::string_view body_sha256_hex) {
  int64_t ts = 0;
  TimePoint now;
  RETURN_IF_ERROR(checkHeaders(req, &ts, &now));
  if (req.Header(kContentDigestHeader).empty()) return Fail(kErrSignatureMismatch);
  return checkDigest(req, body_sha256_hex, ts, now);
}

Status Authenticator::checkDigest(const Request& req, std::string_view digest, int64_t ts, TimePoint now) {
  const std::string nonce = req.Header(kNonceHeader);
  // A digest sent ahead must be the body's: the signature may have been checked over it alone.
  if (const std::string claimed = req.Header(kContentDigestHeader); !claimed.empty() && claimed != digest)
    return Fail(kErrSignatureMismatch);
  const std::string want = SignDigest(Secret, req.method, req.path, nonce, FromUnixSeconds(ts), digest);
  if (!ConstantTimeEqual(want, req.Header(kSignatureHeader))) return Fail(kErrSignatureMismatch);
  return rememberNonce(nonce, now);
}

bool Authenticator::seen(const std::string& nonce, TimePoint now) const {
  const Shard& shard = shards_[std::hash<std::string>{}(nonce) % kShards];
  std::lock_guard lock(shard.mu);
  auto it = shard.nonces.find(nonce);
  return it != shard.nonces.end() && it->second >= now - kNonceLifetime;
}

Status Authenticator::rememberNonce(const std::string& nonce, TimePoint now) {
  Shard& shard = shards_[std::hash<std::string>{}(nonce) % kShards];
  std::lock_guard lock(shard.mu);
  const TimePoint cutoff = now - kNonceLifetime;
  // Requests racing on other threads, or a clock set back, can leave `order` slightly out of
  // time order; that only delays freeing memory, because the stored time below decides.
  while (!shard.order.empty() && shard.order.front().first < cutoff) {
    auto it = shard.nonces.find(shard.order.front().second);
    if (it != shard.nonces.end() && it->second == shard.order.front().first) shard.nonces.erase(it);
    shard.order.pop_front();
  }
  auto [it, inserted] = shard.nonces.try_emplace(nonce, now);
  if (!inserted) {
    if (it->second >= cutoff) return Fail(kErrNonceReplay);
    it->second = now;  // remembered longer than its lifetime; accepted afresh
  }
  shard.order.emplace_back(now, nonce);
  return Ok();
}

size_t Authenticator::RememberedNonces() const {
  size_t n = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    n += shard.nonces.size();
  }
  return n;
}

Handler Authenticator::Middleware(Handler next) {
  return [this, next = std::move(next)](Request& req, Response& res) {
    Status st = authenticate(req);
    if (!st) {
      res.headers.clear();
      res.Set(401, "text/plain; charset=utf-8", st.error().message() + "\n");
      return;
    }
    next(req, res);
  };
}

}  // namespace parlevo::loopback
