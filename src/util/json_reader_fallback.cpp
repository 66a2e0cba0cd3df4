// The JSON reading layer's portable kernel, for processors without AVX2.
#include <simdjson.h>

#include "util/json_reader_internal.h"

#define CORVANE_JSON_KERNEL fallback
#include "util/json_reader_impl.inc"

namespace corvane::json::internal {
std::unique_ptr<Kernel> NewFallbackKernel() { return fallback::NewKernel(); }
}  // namespace corvane::json::internal
