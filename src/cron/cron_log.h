// The cron-run log, cron-runs.jsonl in the agent directory: one JSON object
// per line, appended by the job wrapper for every scheduled run, read and
// uploaded by each sync cycle, and pruned of runs older than 30 days.
//
// Appends and the prune's read-and-rewrite are serialised by an exclusive
// advisory lock on cron-runs.jsonl.lock, so that no line appended while a
// prune runs is lost.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/json_writer.h"
#include "util/time.h"

namespace corvane::cron {

struct Run {
  std::string RunUID;
  std::string JobName;
  std::string CWD;
  std::string StartedAt;
  std::string EndedAt;
  int64_t ExitCode = 0;
};

std::string Path(const std::string& dir);
std::string LockPath(const std::string& dir);

// Every valid run in the log, in file order. A missing log gives no runs and
// no error; lines that do not decode or lack run_uid are skipped.
[[nodiscard]] Result<std::vector<Run>> ReadAll(const std::string& dir);

// Rewrites the log keeping the runs that started after `cutoff` and those
// whose start cannot be read. Writes nothing when the log holds no runs.
[[nodiscard]] Status Prune(const std::string& dir, const Instant& cutoff);

// A run's JSON object, as the log and the service's cron batch both carry it.
void WriteRun(json::Writer& w, const Run& run);

// The compact JSON line for a run, line feed included.
std::string EncodeLine(const Run& run);

// Appends one run to the log with a single write under the lock, creating
// the log (mode 0600) if missing.
[[nodiscard]] Status Append(const std::string& dir, const Run& run);

// Holds the exclusive lock on the log while it lives.
class LogLock {
 public:
  [[nodiscard]] static Result<LogLock> Acquire(const std::string& dir);
  LogLock(LogLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  LogLock& operator=(LogLock&&) = delete;
  ~LogLock();

 private:
  explicit LogLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace corvane::cron
