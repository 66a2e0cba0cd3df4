/*
 * Runs one scheduled job as a child process and appends a record of the run to the cron-run log.
 * WrapperMain parses the wrapper's own words and installs handlers that pass SIGINT, SIGTERM and
 * SIGHUP to the child whose pid is in g_child. It fills the run's id, name, directory and start
 * time, then starts the command, waits for it, and adds the end time and exit code. The run is
 * recorded even when the command could not be started, and a failure to record it only prints a
 * message.
 */
#include "cron/wrapper.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "config/config.h"
#include "cron/cron_log.h"
#include "util/build_info.h"
#include "util/quote.h"
#include "util/strings.h"
#include "util/time.h"

namespace corvane::cron {

namespace {

constexpr char kUsage[] = "usage: corvane-cron [--name NAME] [--] COMMAND [ARG...]\n";

constexpr char kHelp[] =
    "usage: corvane-cron [--name NAME] [--] COMMAND [ARG...]\n"
    "       corvane-cron --help | --version\n"
    "\n"
    "Runs COMMAND as a scheduled job and records the run (a random run id, the job\n"
    "name, working directory, start and end time, exit status) in\n"
    "~/.corvane/cron-runs.jsonl, which corvane-agent uploads with every sync cycle.\n"
    "\n"
    "  --name NAME   the job's name in the record (default: COMMAND's file name)\n"
    "  -h, --help    print this help and exit\n"
    "  --version     print the version and exit\n"
    "\n"
    "The wrapper's options end at \"--\" or at the first word that does not begin\n"
    "with \"-\"; from there on every word is the job's. The words \"help\" and\n"
    "\"version\" are the wrapper's own only as the very first word: to run a\n"
    "program of that name, write \"corvane-cron -- version\".\n"
    "\n"
    "COMMAND is found on the search path and runs with the wrapper's standard\n"
    "streams and environment; SIGINT, SIGTERM and SIGHUP are forwarded to it. The\n"
    "exit status is COMMAND's, 128 + the signal number when a signal ended it, 127\n"
    "when it could not be started, and 2 for a mistake in the wrapper's own words.\n";

// The pid the signal handler forwards to, 0 while no child is running. It is volatile sig_atomic_t
// because the handler reads it.
volatile sig_atomic_t g_child = 0;

void ForwardSignal(int sig) {
  pid_t child = g_child;
  // Before the child starts, and after it has been waited for, a forwarded signal is dropped and
  // the wrapper carries on.
  if (child > 0) ::kill(child, sig);
}

constexpr int kForwarded[] = {SIGINT, SIGTERM, SIGHUP};

std::string NewUUID() {
  unsigned char b[16] = {};
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // On a getrandom error other than EINTR the loop stops, and the bytes not yet filled stay
      // zero.
      break;
    }
    got += static_cast<size_t>(n);
  }
  // These two lines fix the version and variant bits. The formatted id is hex in groups of 8, 4,
  // 4, 4 and 12 digits.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return StrPrintf("%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                   b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                   b[13], b[14], b[15]);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string WorkingDir() {
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    // The buffer doubles from 4096 bytes until the path fits. Any other failure gives an empty
    // working directory.
    if (errno != ERANGE) return "";
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

struct Args {
  enum class Action { kRun, kHelp, kVersion };
  Action action = Action::kRun;
  std::string name;
  std::vector<std::string> command;
};

// The wrapper's own words, then the job. A usage error is returned as its
// reason.
Result<Args> ParseArgs(int argc, char** argv) {
  Args out;
  if (argc >= 2) {
    std::string first = argv[1];
    if (first == "help") out.action = Args::Action::kHelp;
    if (first == "version") out.action = Args::Action::kVersion;
    if (out.action != Args::Action::kRun) return out;
  }
  // For example, corvane-cron --name nightly -- backup.sh --help gives the name nightly and the
  // command backup.sh --help.
  int i = 1;
  while (i < argc) {
    std::string w = argv[i];
    if (w == "-h" || w == "--help") {
      out.action = Args::Action::kHelp;
      return out;
    }
    if (w == "--version") {
      out.action = Args::Action::kVersion;
      return out;
    }
    if (w == "--name") {
      if (i + 1 >= argc) return Fail("--name needs a value");
      out.name = argv[i + 1];
      i += 2;
    } else if (w == "--") {
      ++i;
      break;
    } else if (w.starts_with("-")) {
      return Fail("unknown option " + Quote(w));
    } else {
      break;  // the command itself, without "--"
    }
  }
  for (; i < argc; ++i) out.command.emplace_back(argv[i]);
  if (out.command.empty()) return Fail("no command to run");
  return out;
}

// Starts the command; returns its pid, or -1 with *exec_errno set when it
// could not be started.
pid_t StartCommand(const std::vector<std::string>& command, int* exec_errno) {
  int report[2];
  // Both ends close on exec. A successful exec therefore closes the child's write end and the
  // parent's read sees end of file, while a failed exec first writes its errno there.
  if (::pipe2(report, O_CLOEXEC) != 0) {
    *exec_errno = errno;
    return -1;
  }
  std::vector<char*> argv;
  for (const auto& s : command) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);

  sigset_t block, old;
  sigemptyset(&block);
  for (int sig : kForwarded) sigaddset(&block, sig);
  ::sigprocmask(SIG_BLOCK, &block, &old);
  pid_t pid = ::fork();
  if (pid == 0) {
    for (int sig : kForwarded) ::signal(sig, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    ::execvp(argv[0], argv.data());
    int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  if (pid > 0) g_child = pid;
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    *exec_errno = errno;
    ::close(report[0]);
    return -1;
  }
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // A full errno means exec failed, while zero bytes means exec succeeded.
  if (n == sizeof err) {
    // The child could not exec; reap it and report why.
    ::waitpid(pid, nullptr, 0);
    g_child = 0;
    *exec_errno = err;
    return -1;
  }
  return pid;
}

int WaitForExit(pid_t pid) {
  int status = 0;
  // A waitpid failure other than EINTR gives 127, as does a status that is neither an exit nor a
  // signal. A job killed by signal 15 gives 143.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 127;
}

}  // namespace

int WrapperMain(int argc, char** argv) {
  auto parsed = ParseArgs(argc, argv);
  if (!parsed) {
    std::fprintf(stderr, "corvane-cron: %s\n%s", parsed.error().message().c_str(), kUsage);
    return 2;
  }
  const Args& args = *parsed;
  if (args.action == Args::Action::kHelp) {
    std::fputs(kHelp, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (args.action == Args::Action::kVersion) {
    std::string line = "corvane-cron " + std::string(kAgentVersion) + " (" +
                       std::string(kBuildOS) + "/" + std::string(kBuildArch) + ", " +
                       std::string(kToolchain) + ")\n";
    std::fputs(line.c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  struct sigaction sa {};
  sa.sa_handler = ForwardSignal;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART makes calls interrupted by a forwarded signal resume after the handler runs.
  sa.sa_flags = SA_RESTART;
  for (int sig : kForwarded) ::sigaction(sig, &sa, nullptr);

  Run run;
  run.RunUID = NewUUID();
  run.JobName = args.name.empty() ? BaseName(args.command[0]) : args.name;
  run.CWD = WorkingDir();
  // The start time is taken before the command starts, and the end time after it is reaped or
  // fails to start.
  run.StartedAt = FormatRfc3339Local(Now());

  int exec_errno = 0;
  int code;
  pid_t pid = StartCommand(args.command, &exec_errno);
  if (pid < 0) {
    std::fprintf(stderr, "corvane-cron: cannot run %s: %s\n", args.command[0].c_str(),
                 std::strerror(exec_errno));
    code = 127;
  } else {
    code = WaitForExit(pid);
    g_child = 0;
  }
  run.EndedAt = FormatRfc3339Local(Now());
  run.ExitCode = code;

  auto dir = config::Dir();
  // config::Dir creates the agent directory if it is missing. The job's exit code is returned
  // whether or not the run was recorded.
  Status recorded = dir ? Append(*dir, run) : Status(std::unexpected(dir.error()));
  if (!recorded) {
    std::fprintf(stderr, "corvane-cron: cannot record the run: %s\n",
                 recorded.error().message().c_str());
  }
  return code;
}

}  // namespace corvane::cron
