// What a long sync cycle shows a person at a terminal: one line on standard
// error, rewritten in place, with the transcripts taken of all listed, the
// bytes read and the turns found. It appears only once the cycle has been
// reading for about a second, only when standard error is a terminal, and
// is erased when the cycle ends, so services, cron jobs and anything that
// captures the output see nothing of it.
#pragma once

#include <chrono>
#include <cstdint>

namespace corvane::sync {

class Progress {
 public:
  // `total` transcripts will be taken.
  explicit Progress(int64_t total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // After each transcript taken: how many so far, bytes read and turns
  // found in this cycle.
  void Update(int64_t files, int64_t bytes, int64_t turns);
  // Erases the line, if one was shown; the destructor does it too.
  void Finish();

 private:
  using Clock = std::chrono::steady_clock;

  const bool enabled_;
  const int64_t total_;
  const Clock::time_point start_;
  Clock::time_point last_shown_;
  bool shown_ = false;
};

}  // namespace corvane::sync
