/*
 * Converts between nanosecond time points, RFC 3339 text and Go-style duration text. Formatting
 * splits a time into whole seconds and a non-negative remainder, asks the platform layer for the
 * calendar fields, then adds fraction and offset. Parsing runs the other way with fixed character
 * positions and its own calendar arithmetic, so it does not depend on the local zone. The unset
 * time is the smallest time point, and both directions treat it specially.
 */
#include "base/time.hpp"

#include <cstdio>
#include <ctime>

#include "platform/os/os.hpp"

namespace parlevo {
namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Splits t into whole seconds since the epoch and the nanosecond remainder (0..999999999).
void Split(TimePoint t, int64_t* secs, int64_t* nanos) {
  int64_t ns = t.time_since_epoch().count();
  int64_t s = ns / 1'000'000'000;
  int64_t r = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 are moved down to the floor: -1 ns
  // becomes second -1 with remainder 999999999.
  if (r < 0) {
    r += 1'000'000'000;
    s -= 1;
  }
  *secs = s;
  *nanos = r;
}

std::string Format(TimePoint t, bool utc, bool fraction) {
  // Must come before the split, since the sentinel is INT64_MIN nanoseconds and would otherwise
  // print as a date in the 1670s.
  if (IsZero(t)) return "0001-01-01T00:00:00Z";
  int64_t secs, nanos;
  Split(t, &secs, &nanos);
  platform::os::CivilTime tm = platform::os::Civil(secs, !utc);
  long offset = tm.utc_offset;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.year, tm.month, tm.day, tm.hour,
                        tm.minute, tm.second);
  std::string out(buf, static_cast<size_t>(n));
  if (fraction && nanos != 0) {
    char frac[16];
    // Padding to nine digits keeps the place value before trailing zeros go: 1500 ns gives
    // "000001500", then ".0000015".
    std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(nanos));
    std::string f(frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    long a = offset < 0 ? -offset : offset;
    // The sign is written separately so that the divisions work on a positive number: -12600 gives
    // "-03:30". Odd seconds in an offset are dropped.
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, a / 3600, (a / 60) % 60);
    out += buf;
  }
  return out;
}

// Reads exactly n decimal digits, with no sign or space allowed. Running past the end returns
// false, and *out is set only on success.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

}  // namespace

TimePoint SystemNow() { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }
Clock SystemClock() { return [] { return SystemNow(); }; }

std::string FormatRFC3339(TimePoint t, bool utc) { return Format(t, utc, true); }
std::string FormatRFC3339Seconds(TimePoint t, bool utc) { return Format(t, utc, false); }

Result<TimePoint> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail("parsing time \"" + std::string(s) + "\": not RFC 3339"); };
  int y, mo, d, h, mi, se;
  // The size test must precede the direct indexing. Twenty characters is the shortest valid form,
  // 19 for date and time plus "Z".
  if (!Digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &mo) || s[7] != '-' ||
      !Digits(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !Digits(s, 11, 2, &h) ||
      s[13] != ':' || !Digits(s, 14, 2, &mi) || s[16] != ':' || !Digits(s, 17, 2, &se))
    return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100'000'000;
    // scale reaches 0 after nine digits, so further digits are accepted but add nothing; ".5" adds
    // 500000000.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int64_t offset = 0;
  if (pos >= s.size()) return bad();
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, &om))
      return bad();
    if (oh > 23 || om > 59) return bad();
    // Seconds east of UTC, subtracted below to get UTC: "+05:30" is 19800, so 05:30 there is
    // midnight UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Trailing text after the zone is an error.
  if (pos != s.size()) return bad();
  // Second 60 is let through for leap seconds and rolls into the next minute in the sum below.
  // Days too large for the month are caught by ymd.ok().
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || se > 60) return bad();
  std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                                  std::chrono::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return bad();
  int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + se - offset;
  // Outside what nanoseconds since 1970 can hold (about 1678..2262): the unset time or the far future.
  constexpr int64_t kMaxSecs = INT64_MAX / 1'000'000'000 - 1;
  // The text of the unset time lies far below this limit, which is how it reads back as kZeroTime.
  // The limit stops a second short so that adding the nanoseconds cannot overflow.
  if (secs < -kMaxSecs) return kZeroTime;
  if (secs > kMaxSecs) return TimePoint::max();
  return TimePoint(seconds(secs) + nanoseconds(nanos));
}

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating INT64_MIN directly would overflow, so 1 is added before the negation and again
  // afterwards in unsigned arithmetic.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  // Writes v / unit as a decimal; unit must be a power of ten, as its zeros give the padding
  // width. With v 1050000 and unit 1000000 the remainder 50000 becomes "050000", then "1.05".
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string s = std::to_string(v / unit);
    uint64_t r = v % unit;
    if (r) {
      std::string f = std::to_string(r);
      std::string digits = std::to_string(unit).substr(1);
      f = std::string(digits.size() - f.size(), '0') + f;
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1'000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1'000'000) {
    out = frac(u, 1'000) + "\xC2\xB5s";
  } else if (u < 1'000'000'000) {
    out = frac(u, 1'000'000) + "ms";
  } else {
    // Once a larger unit appears the smaller ones are kept even when zero: 3600 s is 60 minutes
    // and 0 s, giving "1h0m0s", while 90.5 s gives "1m30.5s".
    uint64_t secs_ns = u % 60'000'000'000ULL;
    uint64_t mins = u / 60'000'000'000ULL;
    std::string s = frac(secs_ns, 1'000'000'000) + "s";
    if (mins > 0) {
      uint64_t hours = mins / 60;
      s = std::to_string(mins % 60) + "m" + s;
      if (hours > 0) s = std::to_string(hours) + "h" + s;
    }
    out = s;
  }
  return neg ? "-" + out : out;
}

// Rounds down, not toward zero, so half a second before the epoch is -1.
int64_t UnixSeconds(TimePoint t) {
  int64_t s, n;
  Split(t, &s, &n);
  return s;
}

// kZeroTime gets no special treatment here; callers that may hold it need to test IsZero first.
LocalTime ToLocal(TimePoint t) {
  platform::os::CivilTime tm = platform::os::Civil(UnixSeconds(t), /*local=*/true);
  return LocalTime{tm.year, tm.month, tm.day, tm.hour, tm.minute, tm.second, tm.weekday, static_cast<int>(tm.utc_offset)};
}

}  // namespace parlevo
