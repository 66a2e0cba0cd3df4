// Instants with nanosecond precision, RFC 3339 parsing and formatting. Text
// that does not parse gives the zero instant, which callers treat as missing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

struct Instant {
  // Seconds since the Unix epoch and the nanoseconds within that second. The
  // zero instant is 0001-01-01T00:00:00Z, as no real timestamp is.
  int64_t seconds = kZeroSeconds;
  int32_t nanos = 0;

  static constexpr int64_t kZeroSeconds = -62135596800;

  bool IsZero() const { return seconds == kZeroSeconds && nanos == 0; }
  auto operator<=>(const Instant&) const = default;

  static Instant FromUnixNanos(int64_t ns);
};

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)". Digits of the
// fraction beyond nanoseconds are dropped. Returns the zero instant on any
// error.
Instant ParseRfc3339(std::string_view text);

// Nanoseconds from `a` to `b` (b - a), saturated to the int64 range.
int64_t NanosBetween(const Instant& a, const Instant& b);

// The wall clock.
Instant Now();
int64_t NowUnixNanos();

// RFC 3339 with nanoseconds and the local zone offset, as the job wrapper
// writes it: 2026-12-15T23:36:54.123456789+01:00.
std::string FormatRfc3339Local(const Instant& t);

// The instant `days` calendar days before `t` in local time (same wall-clock
// time of day, the zone offset of that day).
Instant DaysBeforeLocal(const Instant& t, int days);

}  // namespace corvane
