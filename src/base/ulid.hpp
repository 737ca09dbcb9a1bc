// ULIDs: 48-bit millisecond time + 80 random bits, 26 Crockford base32 characters.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/time.hpp"

namespace parlevo {

// Monotonic generator: within one millisecond each ID is the previous one plus one in its random
// part, so IDs made by one generator are strictly increasing as text.
// THREAD-SAFETY: Next is serialised by an internal mutex.
class UlidGenerator {
 public:
  std::string Next(TimePoint t);

 private:
  std::mutex mu_;
  uint64_t last_ms_ = 0;                 // guarded by mu_
  std::array<uint8_t, 10> last_rand_{};  // guarded by mu_
  bool have_last_ = false;               // guarded by mu_
};

// Decodes the millisecond time of a ULID text; false when malformed.
bool UlidTime(std::string_view id, uint64_t* ms);

}  // namespace parlevo
