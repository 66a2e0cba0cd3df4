// Runs the built corvane-agent binary as a user would, with a chosen
// environment, and captures its standard output, standard error and exit
// code.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::e2e {

struct RunResult {
  std::string out;
  std::string err;
  int code = -1;  // exit code, or 128 + signal
};

struct RunOptions {
  // Variables set for the child (the rest of the environment is dropped,
  // except PATH unless given here).
  std::map<std::string, std::string> env;
  // Kill the child after this many seconds (for `run`, which never ends),
  // with this signal.
  std::optional<double> timeout_seconds;
  int timeout_signal = 15;  // SIGTERM
  std::string stdin_text;
  // Standard error is a pseudo-terminal (read into RunResult::err) instead
  // of a pipe, as when a person runs the program.
  bool stderr_is_terminal = false;
};

// The path of the binary under test (from CORVANE_AGENT_BIN).
std::string AgentBinary();

RunResult RunBinary(const std::string& binary, const std::vector<std::string>& args,
                    const RunOptions& opts);

inline RunResult RunAgent(const std::vector<std::string>& args, const RunOptions& opts) {
  return RunBinary(AgentBinary(), args, opts);
}

}  // namespace corvane::e2e
