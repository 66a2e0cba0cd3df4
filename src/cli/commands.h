// The commands of the front end. Each returns success or the error that the
// dispatcher prints as "error: ..." with exit code 1.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace corvane::cli {

using Words = std::vector<std::string>;

[[nodiscard]] Status cmdEnroll(const Words& words);
[[nodiscard]] Status cmdStatus();
[[nodiscard]] Status cmdDoctor(const Words& words);

}  // namespace corvane::cli
