/*
 * Turns each version text into a list of numbers, one per dot-separated part, and compares the two
 * lists from the left until a pair differs. Parts without digits become 0 rather than errors.
 */
#include "tray/versions.hpp"

#include <cstdint>
#include <vector>

namespace parlevo::tray {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The value of the first run of digits; a run too long for 64 bits saturates instead of wrapping.
uint64_t PartValue(std::string_view part) {
  size_t i = 0;
  while (i < part.size() && !IsDigit(part[i])) ++i;
  uint64_t v = 0;
  for (; i < part.size() && IsDigit(part[i]); ++i) {
    const uint64_t d = static_cast<uint64_t>(part[i] - '0');
    // Tests before multiplying: with v at 1844674407370955161, a digit 5 still fits exactly, while
    // a digit 6 gives UINT64_MAX, which then stays.
    v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
  }
  return v;
}

std::vector<uint64_t> Parts(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  std::vector<uint64_t> out;
  for (;;) {
    const size_t dot = v.find('.');
    out.push_back(PartValue(v.substr(0, dot)));
    if (dot == std::string_view::npos) return out;
    v.remove_prefix(dot + 1);
  }
}

}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
  const std::vector<uint64_t> pa = Parts(a), pb = Parts(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const uint64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

}  // namespace parlevo::tray
