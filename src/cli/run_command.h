// `once` and `run`: load the configuration, apply the per-run overrides and
// drive the sync cycle once or forever.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace corvane::cli {

// `loop` false for `once`, true for `run` (which returns only on an error
// found before the first cycle). A failed cycle is printed as
// "poll failed: ..." on standard error and is no failure of the command.
[[nodiscard]] Status cmdRun(const std::vector<std::string>& words, bool loop);

}  // namespace corvane::cli
