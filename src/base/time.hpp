// Time points, RFC 3339 text and Go-style duration text.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace parlevo {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::sys_time<Duration>;
// The clock wherever a component needs "now"; tests inject their own.
using Clock = std::function<TimePoint()>;

// The unset time. It is written as "0001-01-01T00:00:00Z" and read back from it.
inline constexpr TimePoint kZeroTime = TimePoint::min();
inline bool IsZero(TimePoint t) { return t == kZeroTime; }

TimePoint SystemNow();
Clock SystemClock();

// RFC 3339 with up to nine fractional digits (trailing zeros dropped) in the local zone
// ("Z" when the local offset is zero, or when utc is true).
std::string FormatRFC3339(TimePoint t, bool utc = false);
// The same to the second (no fraction).
std::string FormatRFC3339Seconds(TimePoint t, bool utc = false);
// Accepts any RFC 3339 time ("Z", "z" or a numeric offset; any number of fractional digits).
Result<TimePoint> ParseRFC3339(std::string_view text);

// Go's duration text: "0s", "1.5s", "2m5s", "1h0m0s", "500ms", "52.5s".
std::string FormatDuration(Duration d);

// Seconds since the Unix epoch, whole.
int64_t UnixSeconds(TimePoint t);
inline TimePoint FromUnixSeconds(int64_t s) { return TimePoint(std::chrono::seconds(s)); }

// Local broken-down time of t (hour 0-23 etc.), as localtime_r gives it.
struct LocalTime {
  int year, month, day, hour, minute, second, weekday;
  int utc_offset_seconds;
};
LocalTime ToLocal(TimePoint t);

}  // namespace parlevo
