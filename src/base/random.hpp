// The process-wide random source for pacing and spintax, and cryptographic bytes for secrets.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.hpp"

namespace parlevo::random {

// THREAD-SAFETY: all functions are safe to call from any thread.
double Uniform01();                      // [0, 1)
int64_t UniformInt(int64_t lo, int64_t hi);  // [lo, hi], both included
double Normal();                         // standard normal

// Bytes from the operating system's cryptographic source (OpenSSL RAND_bytes).
Status CryptoBytes(std::span<uint8_t> out);
// n random bytes as 2n lower-case hex digits.
Result<std::string> CryptoHex(size_t n);

}  // namespace parlevo::random
