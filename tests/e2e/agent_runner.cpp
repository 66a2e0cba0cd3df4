/*
 * Runs a binary with fork and execve in a fresh environment, with stdin from a pipe holding
 * stdin_text, stdout on a pipe and stderr on a pipe or a pseudo-terminal. The parent writes all
 * the input first, then polls both output descriptors every 200 ms until each ends or fails. It
 * sends the timeout signal once when time runs out, then reaps the child. Any setup failure
 * returns a default RunResult with code -1.
 */
#include "agent_runner.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvane::e2e {

std::string AgentBinary() {
  const char* bin = std::getenv("CORVANE_AGENT_BIN");
  // execve does no PATH search, so the bare default name is resolved against the working
  // directory.
  return bin ? bin : "corvane-agent";
}

RunResult RunBinary(const std::string& binary, const std::vector<std::string>& args,
                    const RunOptions& opts) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0) return {};
  if (opts.stderr_is_terminal) {
    // err_pipe[0] reads what the terminal shows; err_pipe[1] is the terminal.
    if (::openpty(&err_pipe[0], &err_pipe[1], nullptr, nullptr, nullptr) != 0) return {};
    ::fcntl(err_pipe[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(err_pipe[1], F_SETFD, FD_CLOEXEC);
  } else if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    return {};
  }
  std::vector<std::string> env_strings;
  bool has_path = false;
  for (const auto& [k, v] : opts.env) {
    env_strings.push_back(k + "=" + v);
    if (k == "PATH") has_path = true;
  }
  // This process's PATH, or /usr/bin:/bin, is added only when opts.env does not set PATH.
  if (!has_path) env_strings.push_back(std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{binary};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  // The originals are close-on-exec, so only descriptors 0, 1 and 2 survive execve; exit code 127
  // marks a failed exec.
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // Closing the write end afterwards gives the child end of file on its standard input.
  if (!opts.stdin_text.empty()) {
    (void)!::write(in_pipe[1], opts.stdin_text.data(), opts.stdin_text.size());
  }
  ::close(in_pipe[1]);

  RunResult r;
  auto start = std::chrono::steady_clock::now();
  bool killed = false;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    int wait_ms = 200;
    if (::poll(fds, 2, wait_ms) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR also lead to a read, so a closed writer shows up as a 0 or -1 result.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // A terminal whose other end has closed answers EIO rather than 0.
      if (n <= 0) {
        ::close(fds[i].fd);
        // A negative fd makes poll skip this entry on later rounds.
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
    // Checked after every poll round, at least every 200 ms. The signal goes out once, and the
    // loop still runs until both outputs close.
    if (opts.timeout_seconds && !killed) {
      double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (elapsed > *opts.timeout_seconds) {
        ::kill(pid, opts.timeout_signal);
        killed = true;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
  // A signal death is reported as a shell would: SIGTERM (15) gives 143.
  if (WIFSIGNALED(status)) r.code = 128 + WTERMSIG(status);
  return r;
}

}  // namespace corvane::e2e
