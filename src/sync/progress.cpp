#include "sync/progress.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "util/strings.h"

namespace corvane::sync {

namespace {

// Before this, a cycle is quick enough that a line would only flicker.
constexpr std::chrono::milliseconds kShowAfter{1000};
// Rewriting the line more often than this only costs time.
constexpr std::chrono::milliseconds kRedrawEvery{100};

std::string HumanBytes(int64_t bytes) {
  const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1000 && u < 4) {
    v /= 1000;
    ++u;
  }
  return u == 0 ? StrPrintf("%lld B", static_cast<long long>(bytes)) : StrPrintf("%.1f %s", v, units[u]);
}

void Write(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

Progress::Progress(int64_t total)
    : enabled_(::isatty(STDERR_FILENO) == 1), total_(total), start_(Clock::now()) {}

Progress::~Progress() { Finish(); }

void Progress::Update(int64_t files, int64_t bytes, int64_t turns) {
  if (!enabled_) return;
  const Clock::time_point now = Clock::now();
  if (now - start_ < kShowAfter || (shown_ && now - last_shown_ < kRedrawEvery)) return;
  // "\r" returns to the start of the line and "\x1b[K" clears what a longer
  // earlier line left beyond the new one.
  Write(StrPrintf("\rreading transcripts: %lld of %lld, %s, %lld turns\x1b[K",
                  static_cast<long long>(files), static_cast<long long>(total_), HumanBytes(bytes).c_str(),
                  static_cast<long long>(turns)));
  shown_ = true;
  last_shown_ = now;
}

void Progress::Finish() {
  if (!shown_) return;
  Write("\r\x1b[K");
  shown_ = false;
}

}  // namespace corvane::sync
