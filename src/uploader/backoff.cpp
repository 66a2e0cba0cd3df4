/*
 * Computes and performs the waits between attempts of a request. A Retry-After value is slept as
 * given, up to kMaxRetryAfter; otherwise the wait is a uniform random draw below a cap that
 * doubles with each attempt. Every wait goes through sleepFor, which uses the replaceable sleep
 * function when one is set, and every draw comes from one lazily seeded generator.
 */
#include "uploader/backoff.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <random>
#include <thread>

namespace corvane::uploader {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Seeded from the kernel's random source so that agents started together
// do not retry in lock step; falls back to the clock and the pid when that
// source is unavailable, which is still unpredictable enough for jitter.
std::mt19937_64& generator() {
  static std::mt19937_64 gen = [] {
    uint64_t seed[4] = {};
    if (::getrandom(seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
      seed[0] = static_cast<uint64_t>(
          std::chrono::steady_clock::now().time_since_epoch().count());
      seed[1] = static_cast<uint64_t>(
          std::chrono::system_clock::now().time_since_epoch().count());
      seed[2] = static_cast<uint64_t>(::getpid());
      seed[3] = reinterpret_cast<uintptr_t>(&seed);
    }
    // std::seed_seq keeps only the low 32 bits of each value, so each 64-bit seed word goes in as
    // two halves.
    std::seed_seq seq{seed[0] & 0xffffffff, seed[0] >> 32, seed[1] & 0xffffffff, seed[1] >> 32,
                      seed[2] & 0xffffffff, seed[2] >> 32, seed[3] & 0xffffffff, seed[3] >> 32};
    return std::mt19937_64(seq);
  }();
  return gen;
}

SleepFunction& sleepFunction() {
  static SleepFunction fn;
  return fn;
}

void sleepFor(std::chrono::nanoseconds d) {
  // An empty std::function tests false, so after an empty replacement the real sleep is used.
  if (const SleepFunction& fn = sleepFunction()) {
    fn(d);
    return;
  }
  std::this_thread::sleep_for(d);
}

}  // namespace

std::chrono::nanoseconds backoffCap(int attempt) {
  // 2^9 seconds already passes the limit; stopping there keeps the shift safe.
  int exponent = attempt < 1 ? 0 : attempt - 1;
  // Example: attempt 4 gives exponent 3 and a cap of 8 seconds; attempt 0 or below counts as
  // attempt 1; attempt 10 and up give 300.
  int64_t seconds = exponent >= 9 ? kMaxBackoff.count() : int64_t{1} << exponent;
  if (seconds > kMaxBackoff.count()) seconds = kMaxBackoff.count();
  return std::chrono::nanoseconds(seconds * kNanosPerSecond);
}

void sleepBackoff(int attempt, int64_t retry_after_seconds) {
  if (retry_after_seconds >= 1) {
    // Clamping before the multiplication keeps seconds * kNanosPerSecond within int64_t even for
    // INT64_MAX.
    const int64_t seconds = std::min<int64_t>(retry_after_seconds, kMaxRetryAfter.count());
    sleepFor(std::chrono::nanoseconds(seconds * kNanosPerSecond));
    return;
  }
  // A Retry-After of 0 or less lands here; for attempt 3 the draw is from 0 to 4,000,000,000 ns
  // inclusive.
  std::uniform_int_distribution<int64_t> jitter(0, backoffCap(attempt).count());
  sleepFor(std::chrono::nanoseconds(jitter(generator())));
}

int64_t parseRetryAfter(std::string_view value) {
  if (!value.empty() && value.front() == '+') {
    value.remove_prefix(1);
    // std::from_chars accepts a leading minus but not a plus, so the plus is stripped here;
    // requiring a digit after it keeps "+-3" from reading as -3.
    if (value.empty() || value.front() < '0' || value.front() > '9') return 0;
  }
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // An empty value, trailing text such as "3s", and a number beyond int64_t such as
  // 99999999999999999999 all give 0.
  if (ec != std::errc() || end != value.data() + value.size()) return 0;
  return seconds;
}

SleepFunction SetSleepFunctionForTesting(SleepFunction fn) {
  SleepFunction previous = std::move(sleepFunction());
  sleepFunction() = std::move(fn);
  return previous;
}

}  // namespace corvane::uploader
