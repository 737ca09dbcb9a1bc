#include "base/ulid.hpp"

#include "base/random.hpp"

namespace parlevo {
namespace {

constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

int Decode(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (int i = 0; i < 32; ++i)
    if (kCrockford[i] == c) return i;
  return -1;
}

std::string Encode(uint64_t ms, const std::array<uint8_t, 10>& r) {
  // 128 bits: 48 time + 80 random, written as 26 five-bit digits (the first holds 3 bits).
  std::array<uint8_t, 16> b{};
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(ms >> (8 * (5 - i)));
  for (int i = 0; i < 10; ++i) b[6 + i] = r[i];
  std::string out(26, '0');
  // Process as a big number, 5 bits at a time from the least significant end.
  unsigned __int128 v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  for (int i = 25; i >= 0; --i) {
    out[i] = kCrockford[static_cast<int>(v & 31)];
    v >>= 5;
  }
  return out;
}

}  // namespace

std::string UlidGenerator::Next(TimePoint t) {
  int64_t ns = t.time_since_epoch().count();
  uint64_t ms = ns < 0 ? 0 : static_cast<uint64_t>(ns / 1'000'000);
  std::lock_guard lock(mu_);
  if (have_last_ && ms <= last_ms_) {
    // Same (or an earlier) millisecond: keep the last time and add one to the random part.
    ms = last_ms_;
    for (int i = 9; i >= 0; --i) {
      if (++last_rand_[i] != 0) break;
      if (i == 0) ++last_ms_, ms = last_ms_;  // random part overflowed: move into the next millisecond
    }
  } else {
    std::array<uint8_t, 10> r{};
    if (!random::CryptoBytes(r)) {
      for (auto& x : r) x = static_cast<uint8_t>(random::UniformInt(0, 255));
    }
    r[0] &= 0x7f;  // leave room to count up within one millisecond
    last_rand_ = r;
    last_ms_ = ms;
    have_last_ = true;
  }
  return Encode(ms, last_rand_);
}

bool UlidTime(std::string_view id, uint64_t* ms) {
  if (id.size() != 26) return false;
  unsigned __int128 v = 0;
  for (char c : id) {
    int d = Decode(c);
    if (d < 0) return false;
    v = (v << 5) | static_cast<unsigned>(d);
  }
  *ms = static_cast<uint64_t>(v >> 80);
  return true;
}

}  // namespace parlevo
