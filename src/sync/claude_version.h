// The version of the installed Claude Code, as `claude --version` reports it.
#pragma once

#include <string>

namespace corvane::sync {

// Runs `claude --version` from the search path (no shell, 10-second limit)
// and returns its output trimmed and cut before its first space; the empty
// text when it cannot be run or fails.
std::string claudeCodeVersion();

// The same rule applied to a captured output (exposed for tests).
std::string VersionFromOutput(const std::string& output);

}  // namespace corvane::sync
