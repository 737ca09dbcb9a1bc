// The request signature shared by every signed HTTP exchange of the system (the loopback API and
// the cluster hub): HMAC-SHA256 over method, path, timestamp, nonce and the body's SHA-256.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"

namespace parlevo::loopback {

inline constexpr std::string_view kTimestampHeader = "X-Parlevo-Timestamp";
inline constexpr std::string_view kNonceHeader = "X-Parlevo-Nonce";
inline constexpr std::string_view kSignatureHeader = "X-Parlevo-Signature";
// Optional: the SHA-256 of the body (64 lower-case hex digits), sent ahead of the body so that a
// server can check the signature before it reads any of the body.
inline constexpr std::string_view kContentDigestHeader = "X-Parlevo-Content-SHA256";

inline constexpr size_t kSecretSize = 32;

// 32 bytes from the operating system's cryptographic source.
Result<std::string> GenerateSecret();

// The signature of one request as 64 lower-case hex digits. `path` is the decoded URL path
// without the query; `ts` is used at whole-second precision. Cannot fail.
// THREAD-SAFETY: safe from any thread.
std::string Sign(std::string_view secret, std::string_view method, std::string_view path,
                 std::string_view nonce, TimePoint ts, std::string_view body);

// Sign for a body known only by its lower-case hex SHA-256.
std::string SignDigest(std::string_view secret, std::string_view method, std::string_view path,
                       std::string_view nonce, TimePoint ts, std::string_view body_sha256_hex);

// The canonical text that Sign authenticates (exposed for tests and debugging of clients).
std::string CanonicalString(std::string_view method, std::string_view path, int64_t ts,
                            std::string_view nonce, std::string_view body);

// Lower-case hex SHA-256 of data.
std::string Sha256Hex(std::string_view data);

// Sha256Hex of data fed in pieces.
// THREAD-SAFETY: one thread at a time.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view data);
  // The digest of everything fed so far; "" when OpenSSL failed, which matches no digest.
  std::string HexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Lower-case hex of raw bytes, and back (nullopt-like error on odd length or bad digits).
std::string HexEncode(std::string_view bytes);
Result<std::string> HexDecode(std::string_view hex);

}  // namespace parlevo::loopback
