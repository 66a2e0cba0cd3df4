// printf-style formatting into a std::string (the toolchain has no
// std::format yet).
#pragma once

#include <string>

namespace corvane {

std::string StrPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace corvane
