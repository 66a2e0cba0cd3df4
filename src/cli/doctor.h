// Helpers of the doctor report.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.h"

namespace corvane::cli {

// A byte count for people: "%d B" up to 1 MiB, "%.1f MB" up to 1 GiB,
// "%.1f GB" above.
std::string human(int64_t n);

// The error's message when there is one, otherwise the value.
std::string orErr(const std::string& value, const Error* err);

}  // namespace corvane::cli
