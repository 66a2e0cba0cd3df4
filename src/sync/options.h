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
  // Threads that read transcripts; 0 for one per online CPU. With 1 the
  // cycle does everything on its caller's thread, one step after another;
  // with more, uploads overlap reading too. Whatever the number, the
  // batches, the summary line and the state are the same.
  int jobs = 0;
};

}  // namespace corvane::sync
