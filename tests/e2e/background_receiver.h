// Runs the built corvane-receiver in the background for a test, as a team
// would run it: its standard output and error go to files, it is stopped
// with SIGTERM.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::e2e {

class BackgroundReceiver {
 public:
  // The path of the receiver under test (from CORVANE_RECEIVER_BIN).
  static std::string Binary();

  BackgroundReceiver() = default;
  ~BackgroundReceiver() { Stop(); }
  BackgroundReceiver(const BackgroundReceiver&) = delete;
  BackgroundReceiver& operator=(const BackgroundReceiver&) = delete;

  // Starts the receiver with `args`, its output in files under `dir`, and
  // waits (at most 10 s) for the URL on its first line. False, with the
  // reason in error(), when it exits or prints nothing in time.
  bool Start(const std::vector<std::string>& args, const std::string& dir);

  const std::string& url() const { return url_; }
  int port() const;
  const std::string& error() const { return error_; }
  std::string Output() const;  // standard output so far
  std::string Log() const;     // standard error so far: one line per request

  // The most memory it has held resident so far, in KiB (VmHWM).
  int64_t PeakResidentKiB() const;

  // SIGTERM, then waits; the exit code, 128 + signal, or -1 when not running.
  int Stop();

 private:
  pid_t pid_ = -1;
  std::string out_path_, err_path_;
  std::string url_, error_;
};

// Writes a keys file of mode 0600 with these lines and returns its path.
std::string WriteKeysFile(const std::string& dir, const std::vector<std::string>& lines);

}  // namespace corvane::e2e
