/*
 * Formats printf-style into a std::string in two passes: one vsnprintf to measure, one to write.
 */
#include "util/strings.h"

#include <cstdarg>
#include <cstdio>

namespace corvane {

std::string StrPrintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out;
  // A format error (negative n) or empty output returns an empty string.
  if (n > 0) {
    out.resize(static_cast<size_t>(n));
    std::vsnprintf(out.data(), static_cast<size_t>(n) + 1, fmt, ap);
  }
  va_end(ap);
  return out;
}

}  // namespace corvane
