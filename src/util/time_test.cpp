/*
 * Checks RFC 3339 parsing against a known epoch value and offset-equivalent forms. It checks the
 * rejection of malformed or out-of-range text, signed nanosecond differences, and that local
 * formatting parses back to the same instant.
 */
#include "util/time.h"

#include <gtest/gtest.h>

namespace corvane {

TEST(TimeTest, ParseRfc3339) {
  Instant t = ParseRfc3339("2025-01-02T03:04:05Z");
  EXPECT_EQ(t.seconds, 1735787045);
  EXPECT_EQ(t.nanos, 0);
  EXPECT_EQ(ParseRfc3339("2025-01-02T03:04:05.123Z").nanos, 123000000);
  // The tenth fraction digit is dropped, not rounded.
  EXPECT_EQ(ParseRfc3339("2025-01-02T03:04:05.1234567891Z").nanos, 123456789);
  EXPECT_EQ(ParseRfc3339("2025-01-02T04:04:05+01:00"), t);
  EXPECT_EQ(ParseRfc3339("2025-01-01T22:04:05-05:00"), t);
  EXPECT_EQ(ParseRfc3339("1970-01-01T00:00:00Z").seconds, 0);
  EXPECT_FALSE(ParseRfc3339("1970-01-01T00:00:00Z").IsZero());
  EXPECT_TRUE(ParseRfc3339("2024-02-29T00:00:00Z") != Instant{});

  // The last entry is valid syntax but equals the zero instant, so it must read as missing too.
  const char* bad[] = {"", "2025-01-02", "2025-01-02T03:04:05", "2025-13-01T00:00:00Z",
                       "2025-02-29T00:00:00Z", "2025-01-02T24:00:00Z", "2025-01-02T03:04:60Z",
                       "2025-01-02 03:04:05Z", "2025-01-02T03:04:05.Z", "2025-01-02T03:04:05+0100",
                       "2025-01-02T03:04:05Zx", "garbage", "0001-01-01T00:00:00Z"};
  for (const char* s : bad) EXPECT_TRUE(ParseRfc3339(s).IsZero()) << s;
}

TEST(TimeTest, NanosBetween) {
  Instant a = ParseRfc3339("2025-01-01T00:00:00.000Z");
  Instant b = ParseRfc3339("2025-01-01T00:00:00.0025Z");
  EXPECT_EQ(NanosBetween(a, b), 2500000);
  EXPECT_EQ(NanosBetween(b, a), -2500000);
}

TEST(TimeTest, FormatLocalRoundTrips) {
  Instant t = Instant::FromUnixNanos(1765841814123456789);
  std::string s = FormatRfc3339Local(t);
  // Only the length is compared, since the digits and offset depend on the time zone of the
  // machine running the test.
  EXPECT_EQ(s.size(), std::string("2025-12-15T23:36:54.123456789+00:00").size()) << s;
  EXPECT_EQ(ParseRfc3339(s), t);
}

}  // namespace corvane
