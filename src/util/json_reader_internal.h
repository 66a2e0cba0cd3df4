// Internal to the JSON reading layer: the pieces that do not depend on which
// simdjson kernel runs, and the table through which a Value reaches the
// kernel-specific code. The On-Demand API is only compiled for the kernel
// that the compiler flags select, so json_reader_impl.inc is compiled twice,
// once with AVX2 enabled, and the faster one is chosen at run time.
#pragma once

#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <immintrin.h>
#endif
#include <string_view>
#include <vector>

#include "util/json_reader.h"

namespace corvane::json::internal {

bool IsJsonSpace(char c);
std::string_view TrimRight(std::string_view s);
std::string_view KindOf(std::string_view token);
// Checks a string body; returns whether it holds any escape.
Result<bool> CheckStringBody(std::string_view body);
bool IsJsonNumber(std::string_view t, bool* is_integer);
Status CheckScalar(std::string_view token);
Error TypeError(std::string_view key, std::string_view expected, std::string_view found);
Error InvalidJson(std::string_view key, const char* simdjson_message);
Error TooDeep(std::string_view key);

class Kernel {
 public:
  virtual ~Kernel() = default;
  virtual Status DecodeObject(const char* data, size_t len, size_t capacity, MemberFn fn) = 0;
};

std::unique_ptr<Kernel> NewHaswellKernel();
std::unique_ptr<Kernel> NewFallbackKernel();
bool HaswellSupported();
bool ReadHex4(std::string_view s, size_t i, unsigned* out);
void AppendUtf8(std::string* out, unsigned cp);

}  // namespace corvane::json::internal

namespace corvane::json {

struct Value::Ops {
  Status (*read_string_view)(Value&, std::string_view*, std::string*);
  Status (*read_int)(Value&, int64_t*);
  Status (*read_bool)(Value&, bool*);
  Status (*read_raw)(Value&, std::string_view*);
  Status (*read_object)(Value&, MemberFn, bool*);
  Status (*read_array)(Value&, ElementFn, bool*);
  Status (*skip)(Value&);
  bool (*is_null)(Value&);
};

}  // namespace corvane::json
