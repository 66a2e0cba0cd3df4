/*
 * Starts a program straight from argv with posix_spawnp, with standard input and error on
 * /dev/null and standard output on a pipe, then reads that pipe until end of file. One deadline,
 * computed before the read loop, bounds both the reading and the wait for the exit that follows.
 * On either timeout the child gets SIGKILL and is reaped before the failure returns. The output is
 * returned only when the program exits with status 0.
 */
#include "util/process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace corvane {

Result<std::string> RunAndCapture(const std::vector<std::string>& argv, double timeout_seconds) {
  if (argv.empty()) return Fail("no program to run");
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the child except where the dup2 action places the write
  // end on descriptor 1.
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail(Error::FromErrno(errno, "pipe"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number instead of setting errno, which is why rc is passed to
  // FromErrno.
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The parent's write end is already closed, so read sees end of file once the child's copy goes.
  if (rc != 0) {
    ::close(out[0]);
    return Fail(Error::FromErrno(rc, "start " + argv[0]));
  }

  std::string output;
  // Example: 2.5 seconds gives a deadline 2500 ms from now; fractions of a millisecond are
  // truncated.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<int64_t>(timeout_seconds * 1000));
  bool timed_out = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    // The wait never exceeds the time left, so a silent program still reaches the deadline check.
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) continue;  // the deadline check above ends the wait
    char buf[4096];
    ssize_t got = ::read(out[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // Zero bytes means every writer has closed the pipe; a read error other than EINTR also ends
    // reading, without counting as a timeout.
    if (got <= 0) break;
    // A version line is short; a program that floods us is cut off.
    if (output.size() < (1 << 20)) output.append(buf, static_cast<size_t>(got));
  }
  ::close(out[0]);
  if (timed_out) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return Fail(argv[0] + " did not finish in time");
  }
  // The output is complete; the program gets the rest of the time to exit.
  int status = 0;
  // Polls with WNOHANG every 2 ms instead of blocking, so a program that closed its output but
  // keeps running is still killed at the deadline.
  for (;;) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return Fail(Error::FromErrno(errno, "wait " + argv[0]));
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return Fail(argv[0] + " did not finish in time");
    }
    ::usleep(2000);
  }
  // A signal death or any non-zero exit discards the captured output.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Fail(argv[0] + " failed");
  return output;
}

}  // namespace corvane
