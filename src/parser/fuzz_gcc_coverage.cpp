// Edge coverage for the parser's fuzz target when it is built with g++ (whose
// -fsanitize-coverage=trace-pc calls this for every basic block) and linked
// with the libFuzzer runtime, which no longer reads that callback itself: the
// caller's address is hashed into 8-bit counters that libFuzzer is given at
// start. Only used when clang cannot build the code (scripts/fuzz-parser.sh).
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);

namespace {
uint8_t counters[1 << 16];
}

extern "C" __attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  uintptr_t pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  ++counters[(pc ^ (pc >> 15)) & 0xffff];
}

__attribute__((constructor)) static void RegisterCounters() {
  __sanitizer_cov_8bit_counters_init(counters, counters + sizeof counters);
}
