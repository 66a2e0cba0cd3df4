// The JSON reading layer's AVX2 kernel; this file is compiled with the AVX2
// flags so that simdjson's On-Demand API uses its haswell implementation.
#include <simdjson.h>

#include "util/json_reader_internal.h"
#include "util/json_string_check_avx512.h"

#define CORVANE_JSON_KERNEL haswell
#include "util/json_reader_impl.inc"

namespace corvane::json::internal {
std::unique_ptr<Kernel> NewHaswellKernel() { return haswell::NewKernel(); }
}  // namespace corvane::json::internal
