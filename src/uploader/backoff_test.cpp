/*
 * Tests the byte-counted trimming of text, Retry-After parsing, the doubling back-off caps, exact
 * Retry-After waits and the spread of the random waits. The waits are read back from a
 * SleepRecorder.
 */
#include "uploader/backoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "uploader/client.h"
#include "uploader/fake_service.h"

namespace corvane::uploader {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(TrimTest, CutsAfter300Bytes) {
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim(std::string(300, 'a')), std::string(300, 'a'));
  // Strings of up to 300 bytes come back unchanged; a longer one keeps its first 300 bytes
  // followed by "...".
  EXPECT_EQ(trim(std::string(301, 'a')), std::string(300, 'a') + "...");
  EXPECT_EQ(trim(std::string(400, 'b')), std::string(300, 'b') + "...");
  // The cut counts bytes, even inside a character: "é" is two bytes.
  std::string accents = std::string(299, 'x') + "\xc3\xa9" + "y";
  EXPECT_EQ(trim(accents), std::string(299, 'x') + "\xc3" + "...");
}

TEST(RetryAfterTest, DecimalWithOptionalSignElseZero) {
  struct Case {
    const char* value;
    int64_t seconds;
  } cases[] = {
      {"3", 3},   {"+3", 3}, {"-3", -3}, {"0", 0},  {"", 0},   {"120", 120},
      {"3.5", 0}, {"3s", 0}, {"+", 0},   {"-", 0},  {"+-3", 0}, {"0x10", 0},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 0},           {"99999999999999999999", 0},
  };
  // "-3" parses to -3, which sleepBackoff then treats like no Retry-After at all.
  for (const Case& c : cases) EXPECT_EQ(parseRetryAfter(c.value), c.seconds) << c.value;
}

TEST(BackoffTest, CapsDoubleFromOneSecondUpTo300) {
  // Attempt 10 would be 512 seconds and attempt 11 would be 1024; both are held at 300.
  const int64_t expected[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300};
  for (int attempt = 1; attempt <= 11; ++attempt) {
    EXPECT_EQ(backoffCap(attempt), seconds(expected[attempt - 1])) << attempt;
  }
  EXPECT_EQ(backoffCap(1000), seconds(300));
}

TEST(BackoffTest, RetryAfterIsSleptExactlyUpToAnHour) {
  testing::SleepRecorder sleeps;
  sleepBackoff(1, 3);
  sleepBackoff(5, 1);
  // 3600 is the largest wait taken as given; 3601, 999999999 and INT64_MAX are all cut to 3600.
  sleepBackoff(2, 3600);
  sleepBackoff(2, 3601);
  sleepBackoff(2, 999999999);
  sleepBackoff(3, INT64_MAX);
  ASSERT_EQ(sleeps.waits().size(), 6u);
  EXPECT_EQ(sleeps.waits()[0], seconds(3));
  EXPECT_EQ(sleeps.waits()[1], seconds(1));
  for (size_t i = 2; i < 6; ++i) EXPECT_EQ(sleeps.waits()[i], seconds(3600)) << i;
}

TEST(BackoffTest, JitterIsUniformWithinTheCap) {
  testing::SleepRecorder sleeps;
  const int kDraws = 4000;
  // Attempt 1 has a cap of 1 second, so every wait must lie in [0, 1e9] ns.
  for (int i = 0; i < kDraws; ++i) sleepBackoff(1, 0);
  for (int i = 0; i < 200; ++i) sleepBackoff(5, -7);  // a negative Retry-After means none

  std::set<int64_t> distinct;
  double sum = 0;
  size_t low_half = 0;
  for (int i = 0; i < kDraws; ++i) {
    nanoseconds w = sleeps.waits()[i];
    ASSERT_GE(w.count(), 0);
    ASSERT_LE(w, seconds(1));
    distinct.insert(w.count());
    sum += static_cast<double>(w.count());
    low_half += w < nanoseconds(500'000'000) ? 1 : 0;
  }
  // Whole nanoseconds from a wide range: practically no repeats; mean near
  // half the cap; about half the draws below it.
  EXPECT_GT(distinct.size(), static_cast<size_t>(kDraws - 5));
  // A uniform draw on [0, 1e9] ns has mean 0.5e9; over 4000 draws its standard error is about
  // 4.6e6, far inside the 0.05e9 allowed.
  EXPECT_NEAR(sum / kDraws, 0.5e9, 0.05e9);
  // The count below half the cap should be near 2000, with a standard deviation of about 32
  // against the 200 allowed.
  EXPECT_NEAR(static_cast<double>(low_half), kDraws / 2.0, kDraws * 0.05);

  nanoseconds longest{0};
  // Waits from index kDraws on are the 200 draws of attempt 5, whose cap is 16 seconds.
  for (size_t i = kDraws; i < sleeps.waits().size(); ++i) {
    ASSERT_LE(sleeps.waits()[i], seconds(16));
    longest = std::max(longest, sleeps.waits()[i]);
  }
  // The chance that all 200 draws stay at 8 seconds or below is 2^-200.
  EXPECT_GT(longest, seconds(8));  // the 16-second cap is really used
}

}  // namespace
}  // namespace corvane::uploader
