/*
 * Maps the first argument to a command, runs it and turns its Status into the exit code: 0 on
 * success, 1 when the command returns an error (printed as "error: ..." on standard error), and 2
 * for a missing or unknown command word. Before dispatching it ignores SIGPIPE. When
 * CORVANE_TEST_NO_BACKOFF is set and not empty, it also replaces the uploader's sleep with one
 * that returns at once. Help and version only print, and exit 0.
 */
#include "cli/dispatch.h"

#include <cstdio>
#include <string>
#include <string_view>

#include <chrono>
#include <csignal>
#include <cstdlib>

#include "cli/commands.h"
#include "uploader/backoff.h"
#include "cli/run_command.h"
#include "util/build_info.h"
#include "util/quote.h"

namespace corvane::cli {

namespace {

constexpr std::string_view kUsage =
    "corvane-agent \xE2\x80\x94 Claude Code token usage monitoring\n"
    "\n"
    "  corvane-agent enroll --key <API_KEY> [--endpoint URL] [--claude-dir DIR] [--redact-paths]\n"
    "  corvane-agent once                 read new data, upload, exit\n"
    "  corvane-agent run                  the same, on a loop\n"
    "  corvane-agent status               what has been tracked so far\n"
    "  corvane-agent doctor               check everything and explain any problem\n"
    "  corvane-agent version\n"
    "\n"
    "It never writes inside your Claude Code directory, and never uploads the\n"
    "contents of your prompts, your code, or your tool output.\n";

// Writes with fwrite and an explicit size, so the view need not end in a NUL byte.
void Print(std::FILE* f, std::string_view s) { std::fwrite(s.data(), 1, s.size(), f); }

void PrintUsage() { Print(stdout, kUsage); }

void PrintVersion() {
  std::string line = "corvane-agent " + std::string(kAgentVersion) + " (" + std::string(kBuildOS) +
                     "/" + std::string(kBuildArch) + ", " + std::string(kToolchain) + ")\n";
  Print(stdout, line);
}

}  // namespace

int Main(int argc, char** argv) {
  // A service that closes its end mid-request must end that request with an
  // error, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  // End-to-end tests of a service that is down would otherwise wait through
  // every back-off; they ask the binary not to.
  if (const char* v = std::getenv("CORVANE_TEST_NO_BACKOFF"); v != nullptr && *v != '\0') {
    uploader::SetSleepFunctionForTesting([](std::chrono::nanoseconds) {});
  }
  // With no command word, usage is printed and the exit code is 2, as for an unknown word.
  if (argc < 2) {
    PrintUsage();
    return 2;
  }
  std::string command = argv[1];
  // The words after the command word; empty when only the command is given.
  Words words(argv + 2, argv + argc);
  // Stays a success for help and version, which never assign it.
  Status result;
  if (command == "help" || command == "-h" || command == "--help") {
    PrintUsage();
  } else if (command == "version") {
    PrintVersion();
  } else if (command == "enroll") {
    result = cmdEnroll(words);
  } else if (command == "once") {
    result = cmdRun(words, false);
  } else if (command == "run") {
    result = cmdRun(words, true);
  } else if (command == "status") {
    result = cmdStatus();
  } else if (command == "doctor") {
    result = cmdDoctor(words);
  } else {
    // Buffered standard output is flushed first so that it appears before the message when both
    // streams share a terminal.
    std::fflush(stdout);
    Print(stderr, "unknown command " + Quote(command) + "\n");
    PrintUsage();
    return 2;
  }
  // The same flush keeps the command's normal output ahead of a final error line.
  std::fflush(stdout);
  if (!result) {
    Print(stderr, "error: " + result.error().message() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace corvane::cli
