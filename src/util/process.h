// Starting another program without a shell and capturing what it prints.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace corvane {

// Runs argv[0], found on the search path, with the given arguments and
// returns its standard output. Its standard error goes to /dev/null so that
// nothing it says reaches the agent's own. Fails when it cannot be started,
// exits with a non-zero status or a signal, or runs longer than
// `timeout_seconds` (it is then killed).
[[nodiscard]] Result<std::string> RunAndCapture(const std::vector<std::string>& argv,
                                                double timeout_seconds);

}  // namespace corvane
