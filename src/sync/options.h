// What one sync cycle is asked to do beyond what the configuration says:
// the per-run choices that the command front end collects.
#pragma once

#include <chrono>
#include <cstdint>

namespace corvane::sync {

// How long a transcript must have been left alone before its open tail (a
// response still streaming, a tool call still running) is sent as it is.
inline constexpr std::chrono::seconds kDefaultQuietPeriod{15 * 60};

struct Options {
  bool redact = false;   // send a one-way hash of each project path
  bool dryRun = false;   // read and advance, send nothing
  int64_t limit = 0;     // take only the first N transcripts when above 0
  std::chrono::seconds quietPeriod = kDefaultQuietPeriod;
};

}  // namespace corvane::sync
