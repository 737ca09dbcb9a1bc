/*
 * Orders two release versions by cutting each into parts and comparing them pairwise from the
 * left. The first unequal pair decides: as 64-bit integers when both parts parse, otherwise as raw
 * bytes.
 */
#include "updater/version.hpp"

#include <charconv>
#include <cstdint>
#include <optional>

namespace parlevo::updater {
namespace {

// A decimal integer with an optional sign and nothing else; overflow is not a number.
std::optional<int64_t> ParseInt(std::string_view s) {
  // from_chars takes a '-' but no '+', so the plus is removed by hand; without the check below,
  // "+-1" would then read as -1.
  bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || (plus && s.front() == '-')) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::vector<std::string> splitVersion(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  std::vector<std::string> parts;
  if (v.empty()) return parts;
  for (;;) {
    size_t dot = v.find('.');
    parts.emplace_back(v.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    v.remove_prefix(dot + 1);
  }
}

int cmpVersion(std::string_view a, std::string_view b) {
  std::vector<std::string> pa = splitVersion(a), pb = splitVersion(b);
  for (size_t i = 0; i < pa.size() || i < pb.size(); ++i) {
    // A part past the end becomes an empty view, which is no number: "1.0" against "1.0.0" ends up
    // comparing "" with "0" as bytes, giving -1.
    std::string_view x = i < pa.size() ? std::string_view(pa[i]) : std::string_view();
    std::string_view y = i < pb.size() ? std::string_view(pb[i]) : std::string_view();
    std::optional<int64_t> nx = ParseInt(x), ny = ParseInt(y);
    if (nx && ny) {
      if (*nx != *ny) return *nx > *ny ? 1 : -1;
      continue;
    }
    if (x == y) continue;
    return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace parlevo::updater
