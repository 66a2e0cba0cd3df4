// The agent's one JSON reading layer. Every record that the agent reads
// (config.json, state.json, cron-run lines, service answers, transcript
// lines) is decoded through it, so the reading conventions live here:
//
//  - the input must be valid JSON as a whole, including members that the
//    record ignores, and nothing may follow the top-level value;
//  - callers match member names case-insensitively with KeyIs; members the
//    record lacks are skipped (and still validated);
//  - a repeated member simply arrives twice, so the later one overrides;
//  - `null` leaves a member empty (empty text, 0, false, no list);
//  - a member of the wrong JSON type fails the decode: a number where text
//    belongs, text where a number belongs, a fraction, an exponent or an
//    out-of-range number where an integer belongs;
//  - a member's raw text can be captured exactly as written;
//  - nesting deeper than kMaxDepth objects and arrays is invalid, and no
//    input, however deep, can exhaust the stack.
//
// Values are visited in document order through callbacks. A Value is only
// valid inside the callback that receives it, and the callback must consume
// it with exactly one Read*/Skip call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/function_ref.h"

namespace corvane::json {

// The deepest nesting of objects and arrays that is valid JSON here (the
// top-level object counts as 1).
inline constexpr int64_t kMaxDepth = 10000;

class Value;
using MemberFn = FunctionRef<Status(std::string_view key, Value& value)>;
using ElementFn = FunctionRef<Status(Value& value)>;

// ASCII case-insensitive comparison of a member name with a field's key.
bool KeyIs(std::string_view key, std::string_view field);

class Value {
 public:
  // Text; null gives "".
  Status ReadString(std::string* out);
  // Text without copying when it holds no escapes: *out then points into the
  // input; otherwise it points into *scratch.
  Status ReadStringView(std::string_view* out, std::string* scratch);
  // A signed 64-bit integer; null gives 0.
  Status ReadInt(int64_t* out);
  // A boolean; null gives false.
  Status ReadBool(bool* out);
  // The value's JSON text exactly as written (null included), after checking
  // that it is valid. Points into the input.
  Status ReadRaw(std::string_view* out);
  // An object, member by member; null calls nothing. *was_null, when given,
  // tells whether the value was null.
  Status ReadObject(MemberFn fn, bool* was_null = nullptr);
  // An array, element by element; null calls nothing.
  Status ReadArray(ElementFn fn, bool* was_null = nullptr);
  // Checks and passes over a value that the record does not use.
  Status Skip();
  // Whether the value is the literal null (does not consume it).
  bool IsNull();

  std::string_view key() const { return key_; }

  // Internal: built by the reading layer only.
  struct Ops;
  Value(void* impl, const Ops* ops, std::string_view key, const char* input_end)
      : impl_(impl), ops_(ops), key_(key), input_end_(input_end) {}
  void* impl() const { return impl_; }
  const char* input_end() const { return input_end_; }

 private:
  void* impl_;
  const Ops* ops_;
  std::string_view key_;
  const char* input_end_;
};

// Decodes `text` as one JSON object (or null, which calls nothing).
Status DecodeObject(std::string_view text, MemberFn fn);

// A reusable decoder for callers on a hot path that own a buffer with at
// least kPadding readable bytes after the text (the transcript parser).
class Decoder {
 public:
  static constexpr size_t kPadding = 64;
  Decoder();
  // With `portable`, the kernel for processors without AVX2 even where AVX2
  // is available (for tests that hold the two kernels to the same results).
  explicit Decoder(bool portable);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  Status DecodeObject(const char* data, size_t len, MemberFn fn);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;

 public:
  // Which simdjson kernel this machine runs ("haswell" or "fallback").
  static std::string_view Kernel();
};

// Unescapes the body of a JSON string literal (without its quotes). Lone
// surrogate escapes become U+FFFD. Fails on a bad escape or a raw control
// character.
Status UnescapeString(std::string_view body, std::string* out);

}  // namespace corvane::json
