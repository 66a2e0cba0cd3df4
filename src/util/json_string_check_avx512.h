// The check of a JSON string body with AVX-512, for processors that have it
// (AVX-512 F and BW). Its object is compiled with AVX-512 enabled and made
// self-contained, so this header declares nothing but plain types: no code
// of the standard library is compiled into it that other callers could end
// up sharing.
#pragma once

#include <cstddef>

namespace corvane::json::internal {

enum class StringCheck : int {
  kPlain,      // valid, with no escape
  kEscaped,    // valid, with at least one escape
  kControl,    // a raw control character
  kBadEscape,  // a backslash not followed by a valid escape
};

// Checks the n bytes at p: escapes valid, no raw control characters.
// Reads nothing past p + n.
StringCheck CheckStringAvx512(const char* p, size_t n);

// Whether CheckStringAvx512 may run on this processor and is not turned
// off; asked by the AVX2 kernel before each string it checks.
bool Avx512StringCheckEnabled();
// Turns the AVX-512 check off (or back on, where the processor has it), so
// that tests reach the AVX2 check on any machine.
void SetAvx512StringCheckForTesting(bool enabled);

}  // namespace corvane::json::internal
