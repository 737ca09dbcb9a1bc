/*
 * Keeps two separate sources: a seeded Mersenne Twister behind a mutex for ordinary draws, and
 * OpenSSL for secrets, which does not touch the shared generator.
 */
#include "base/random.hpp"

#include <openssl/rand.h>

#include <mutex>
#include <random>

namespace parlevo::random {
namespace {

struct Source {
  std::mutex mu;
  std::mt19937_64 gen{std::random_device{}()};  // guarded by mu
};

Source& Global() {
  // Built on first use; C++ makes this initialisation thread-safe.
  static Source s;
  return s;
}

}  // namespace

double Uniform01() {
  auto& s = Global();
  std::lock_guard lock(s.mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(s.gen);
}

int64_t UniformInt(int64_t lo, int64_t hi) {
  // The distribution requires lo <= hi, so an empty or reversed range yields lo without a draw.
  if (hi <= lo) return lo;
  auto& s = Global();
  std::lock_guard lock(s.mu);
  return std::uniform_int_distribution<int64_t>(lo, hi)(s.gen);
}

double Normal() {
  auto& s = Global();
  std::lock_guard lock(s.mu);
  return std::normal_distribution<double>(0.0, 1.0)(s.gen);
}

// A failure must be checked, as out then holds no usable random bytes.
Status CryptoBytes(std::span<uint8_t> out) {
  if (out.empty()) return Ok();
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return Fail("crypto/rand: RAND_bytes failed");
  return Ok();
}

Result<std::string> CryptoHex(size_t n) {
  std::string raw(n, '\0');
  RETURN_IF_ERROR(CryptoBytes({reinterpret_cast<uint8_t*>(raw.data()), n}));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  // The high nibble comes first, so byte 0xAF becomes "af".
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace parlevo::random
