// Waiting between the attempts of a request: exponential back-off with
// random jitter, or the wait that the service asked for with Retry-After.
//
// The waits go through a process-wide sleep function so that tests can
// replace it and check every wait without waiting; the program has one
// thread, so one seam for the whole process is enough and also reaches the
// clients that the sync cycle builds for itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

namespace corvane::uploader {

// Longest random wait, whatever the attempt number.
inline constexpr std::chrono::seconds kMaxBackoff{300};
// Longest wait that a Retry-After can ask for: a service that asks for more
// (by mistake, or 31 years) must not stop the agent for good.
inline constexpr std::chrono::seconds kMaxRetryAfter{3600};

// Sleeps after attempt `attempt` (1 to 5) of a request has failed. A
// Retry-After of 1 or more seconds is slept exactly, without jitter, up to
// kMaxRetryAfter; otherwise the wait is drawn uniformly, in whole nanoseconds, from 0
// to 2^(attempt-1) seconds (both ends included), the cap never above
// kMaxBackoff.
void sleepBackoff(int attempt, int64_t retry_after_seconds);

// The upper end of the random wait after `attempt`.
std::chrono::nanoseconds backoffCap(int attempt);

// A Retry-After header value as seconds: a decimal integer with an optional
// sign; anything else (an HTTP-date, say) or nothing counts as 0.
int64_t parseRetryAfter(std::string_view value);

using SleepFunction = std::function<void(std::chrono::nanoseconds)>;

// Replaces the function through which sleepBackoff sleeps and returns the
// one it replaces. Passing an empty function restores the real sleep. For
// tests only.
SleepFunction SetSleepFunctionForTesting(SleepFunction fn);

}  // namespace corvane::uploader
