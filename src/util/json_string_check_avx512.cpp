// Compiled with AVX-512 F and BW enabled; see json_string_check_avx512.h.
// Only intrinsics are used here, which are always inlined, so the object
// defines nothing but CheckStringAvx512 itself.
#include "util/json_string_check_avx512.h"

#include <immintrin.h>

#include <cstdint>

namespace corvane::json::internal {

// A body is checked 64 bytes at a time from bit masks, as the AVX2 check
// does (see json_string_check.inc for the escape rule), with two
// differences that AVX-512 makes cheap: comparisons give their masks
// directly, and the last, partial block is loaded under a mask, which reads
// zero bytes past the end. A zero byte is neither an escape letter nor a hex
// digit, so an escape cut off by the end shows as bad, and short bodies need
// no path of their own.
StringCheck CheckStringAvx512(const char* p, size_t n) {
  enum : char { kQuoteSlash = 1, kBackslash = 2, kBFN = 4, kRTU = 8, kDigit = 16, kAF = 32, kU = 64 };
  // The tables hold 16 entries for each of the four 128-bit lanes that the
  // byte shuffle looks up within.
  static constexpr char kByHigh[16] = {0, 0, kQuoteSlash, kDigit, kAF, kBackslash, kBFN | kAF, kRTU | kU,
                                       0, 0, 0, 0, 0, 0, 0, 0};
  static constexpr char kByLow[16] = {
      kDigit, kDigit | kAF, kQuoteSlash | kBFN | kRTU | kDigit | kAF, kDigit | kAF, kRTU | kDigit | kAF,
      kRTU | kU | kDigit | kAF, kBFN | kDigit | kAF, kDigit, kDigit, kDigit, 0, 0, kBackslash, 0, kBFN,
      kQuoteSlash};
  alignas(64) static constexpr auto kTables = [] {
    struct {
      char high[64], low[64];
    } t{};
    for (int k = 0; k < 64; ++k) {
      t.high[k] = kByHigh[k % 16];
      t.low[k] = kByLow[k % 16];
    }
    return t;
  }();
  const __m512i by_high = _mm512_load_si512(kTables.high);
  const __m512i by_low = _mm512_load_si512(kTables.low);
  const __m512i nibble = _mm512_set1_epi8(0x0f);
  const __m512i backslash = _mm512_set1_epi8('\\');
  const __m512i last_control = _mm512_set1_epi8(0x1f);
  const __m512i letter_classes = _mm512_set1_epi8(kQuoteSlash | kBackslash | kBFN | kRTU);
  const __m512i hex_classes = _mm512_set1_epi8(kDigit | kAF);
  const __m512i u_class = _mm512_set1_epi8(kU);
  const uint64_t even = 0x5555555555555555ULL;
  const uint64_t odd = ~even;

  uint64_t prev_odd = 0;  // the last block ended in an odd run of backslashes
  uint64_t need_hex = 0;  // hex digits of a \u escape due at the start of the next block
  bool any_escape = false;
  for (size_t i = 0; i < n; i += 64) {
    const size_t left = n - i;
    const __mmask64 valid = left >= 64 ? ~__mmask64{0} : (__mmask64{1} << left) - 1;
    const __m512i c = _mm512_maskz_loadu_epi8(valid, p + i);
    if (_mm512_mask_cmple_epu8_mask(valid, c, last_control) != 0) return StringCheck::kControl;
    const uint64_t bs = _mm512_cmpeq_epi8_mask(c, backslash);
    if ((bs | prev_odd | need_hex) == 0) continue;
    any_escape |= bs != 0;

    // A character is escaped when an odd-length run of backslashes ends
    // just before it; runs may continue from the block before.
    const uint64_t start_edges = bs & ~(bs << 1);
    const uint64_t even_start_mask = even ^ prev_odd;
    const uint64_t even_starts = start_edges & even_start_mask;
    const uint64_t odd_starts = start_edges & ~even_start_mask;
    const uint64_t even_carries = bs + even_starts;
    uint64_t odd_carries;
    const bool ends_odd = __builtin_add_overflow(bs, odd_starts, &odd_carries);
    odd_carries |= prev_odd;
    prev_odd = ends_odd ? 1 : 0;
    const uint64_t escaped = ((even_carries & ~bs) & odd) | ((odd_carries & ~bs) & even);
    if ((escaped | need_hex) == 0) continue;

    // Each byte's class is the product of a lookup by each of its nibbles.
    const __m512i high = _mm512_and_si512(_mm512_srli_epi16(c, 4), nibble);
    const __m512i cls = _mm512_and_si512(_mm512_shuffle_epi8(by_high, high),
                                         _mm512_shuffle_epi8(by_low, _mm512_and_si512(c, nibble)));
    const uint64_t letters = _mm512_test_epi8_mask(cls, letter_classes);
    if ((escaped & ~letters) != 0) return StringCheck::kBadEscape;
    const uint64_t hex = _mm512_test_epi8_mask(cls, hex_classes);
    const unsigned __int128 w = escaped & _mm512_test_epi8_mask(cls, u_class);
    const unsigned __int128 need = (w << 1) | (w << 2) | (w << 3) | (w << 4);
    const uint64_t need_here = static_cast<uint64_t>(need) | need_hex;
    need_hex = static_cast<uint64_t>(need >> 64);
    if ((need_here & ~hex) != 0) return StringCheck::kBadEscape;
  }
  if ((prev_odd | need_hex) != 0) return StringCheck::kBadEscape;
  return any_escape ? StringCheck::kEscaped : StringCheck::kPlain;
}

}  // namespace corvane::json::internal
