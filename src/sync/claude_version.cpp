/*
 * Asks the installed claude program for its version and reduces the output to its first word.
 */
#include "sync/claude_version.h"

#include "util/process.h"

namespace corvane::sync {

namespace {
constexpr double kVersionTimeoutSeconds = 10;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
}  // namespace

std::string VersionFromOutput(const std::string& output) {
  size_t b = 0, e = output.size();
  while (b < e && IsSpace(output[b])) ++b;
  while (e > b && IsSpace(output[e - 1])) --e;
  std::string trimmed = output.substr(b, e - b);
  // For "2.1.114 (Claude Code)" plus a newline, trimming removes the newline and cutting at the
  // space leaves "2.1.114"; output with no space is returned whole.
  size_t space = trimmed.find(' ');
  return space == std::string::npos ? trimmed : trimmed.substr(0, space);
}

std::string claudeCodeVersion() {
  auto out = RunAndCapture({"claude", "--version"}, kVersionTimeoutSeconds);
  if (!out) return "";
  return VersionFromOutput(*out);
}

}  // namespace corvane::sync
