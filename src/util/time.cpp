/*
 * Converts between RFC 3339 text and Instant, a seconds-plus-nanoseconds pair counted from the
 * Unix epoch. Parsing checks fixed positions and field ranges, turns the civil date into days with
 * DaysFromCivil and subtracts the zone offset. Any failure returns a default Instant, which IsZero
 * reports. Formatting and DaysBeforeLocal go through the C library's local-time conversion, so
 * their results depend on the process's time zone.
 */
#include "util/time.h"

#include <chrono>
#include <ctime>
#include "util/strings.h"

namespace corvane {

namespace {

// Reads exactly n decimal digits at pos; a short string or any non-digit fails without writing
// *out.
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

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12; ParseRfc3339 checks the month before calling.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so January and February belong to the previous year and the leap day
  // falls at the end of the year.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year from March 1: for m=1, d=1 this is (153*10+2)/5 + 0 = 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01: y=1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097 + 135080 - 719468 =
  // 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

Instant Instant::FromUnixNanos(int64_t ns) {
  Instant t;
  // Division truncates toward zero, so a negative remainder is moved into [0, 1e9) by borrowing a
  // second: -1 ns gives seconds -1, nanos 999999999.
  t.seconds = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    t.seconds -= 1;
  }
  t.nanos = static_cast<int32_t>(rem);
  return t;
}

Instant ParseRfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // Indexing s[4] through s[16] needs the size check; 20 characters is the shortest valid form,
  // the one ending in Z.
  if (!Digits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' ||
      !Digits(s, 5, 2, &month) || s[7] != '-' || !Digits(s, 8, 2, &day) ||
      s[10] != 'T' || !Digits(s, 11, 2, &hour) || s[13] != ':' ||
      !Digits(s, 14, 2, &minute) || s[16] != ':' || !Digits(s, 17, 2, &second)) {
    return Instant{};
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    return Instant{};
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The first fraction digit is worth 1e8 ns. After nine digits scale reaches 0, so later digits
    // add nothing. ".0025" gives 0 + 0 + 2000000 + 500000.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return Instant{};
  }
  // A zone designator is required, so text ending after the seconds or the fraction fails.
  if (pos >= s.size()) return Instant{};
  int64_t offset = 0;
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    // Only the ±hh:mm form is accepted; "+0100" fails at the colon check.
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return Instant{};
    }
    // Example: +01:00 gives 3600, subtracted below, so 04:04:05+01:00 equals 03:04:05Z.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return Instant{};
  }
  if (pos != s.size()) return Instant{};
  Instant t;
  // 0001-01-01T00:00:00Z computes exactly kZeroSeconds, so that valid text cannot be told apart
  // from a parse failure.
  t.seconds = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
              hour * 3600 + minute * 60 + second - offset;
  t.nanos = static_cast<int32_t>(nanos);
  return t;
}

int64_t NanosBetween(const Instant& a, const Instant& b) {
  // The difference is computed in 128 bits, so extreme second values cannot overflow before
  // clamping.
  __int128 diff = (static_cast<__int128>(b.seconds) - a.seconds) * 1000000000 +
                  (b.nanos - a.nanos);
  if (diff > INT64_MAX) return INT64_MAX;
  if (diff < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(diff);
}

int64_t NowUnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Instant Now() { return Instant::FromUnixNanos(NowUnixNanos()); }

std::string FormatRfc3339Local(const Instant& t) {
  time_t secs = static_cast<time_t>(t.seconds);
  struct tm local;
  localtime_r(&secs, &local);
  // tm_gmtoff is seconds east of UTC; splitting off the sign makes -19800 print as -05:30.
  long off = local.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return StrPrintf("%04d-%02d-%02dT%02d:%02d:%02d.%09d%c%02ld:%02ld", local.tm_year + 1900,
                   local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                   static_cast<int>(t.nanos), sign, off / 3600, (off % 3600) / 60);
}

Instant DaysBeforeLocal(const Instant& t, int days) {
  time_t secs = static_cast<time_t>(t.seconds);
  struct tm local;
  localtime_r(&secs, &local);
  // mktime normalises an out-of-range day, so stepping back across a month or year boundary needs
  // no carry here.
  local.tm_mday -= days;
  local.tm_isdst = -1;  // let mktime find the offset of that day
  Instant out;
  out.seconds = static_cast<int64_t>(mktime(&local));
  out.nanos = t.nanos;
  return out;
}

}  // namespace corvane
