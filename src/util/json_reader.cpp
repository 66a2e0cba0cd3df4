/*
 * Holds the kernel-independent parts of the JSON layer: scalar checks, error texts, string
 * unescaping, Value methods that forward each call to the operation table in ops_, and the choice
 * of kernel. A Decoder uses NewHaswellKernel when simdjson reports its haswell implementation
 * usable at run time, otherwise NewFallbackKernel. DecodeObject copies the text into a buffer
 * padded by kPadding spaces and decodes it with one Decoder per thread.
 */
#include "util/json_reader.h"

#include <simdjson.h>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <cstdint>

#include "util/json_reader_internal.h"
#include "util/json_string_check_avx512.h"
#include "util/strings.h"

namespace corvane::json {

namespace internal {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsJsonSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Judges only the first byte, for error messages; anything not matched, including a malformed
// token, is called "a number".
std::string_view KindOf(std::string_view token) {
  if (token.empty()) return "nothing";
  switch (token[0]) {
    case '"': return "text";
    case '{': return "an object";
    case '[': return "an array";
    case 't':
    case 'f': return "a boolean";
    case 'n': return "null";
    default: return "a number";
  }
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Fails, leaving *out untouched, unless four hex digits start at i; "00e9" gives 0xE9.
bool ReadHex4(std::string_view s, size_t i, unsigned* out) {
  if (i + 4 > s.size()) return false;
  unsigned v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = HexValue(s[i + k]);
    if (h < 0) return false;
    v = v * 16 + static_cast<unsigned>(h);
  }
  *out = v;
  return true;
}

// Picks one to four bytes by range: U+00E9 becomes 0xC3 0xA9. From UnescapeString it gets at most
// 0x10FFFF and never a surrogate.
void AppendUtf8(std::string* out, unsigned cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The included code defines its check function under the name this macro gives, here
// CheckStringBody.
#define CORVANE_STRING_CHECK_NAME CheckStringBody
#include "util/json_string_check.inc"
#undef CORVANE_STRING_CHECK_NAME

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view t, bool* is_integer) {
  // The integer part is a lone 0 or starts with 1-9, so "01" stops after the 0 and fails the final
  // length check. *is_integer turns false on a fraction or an exponent: "-0" is an integer, "1e5"
  // is not, and "1." fails for lack of a digit.
  size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  if (i >= t.size()) return false;
  if (t[i] == '0') {
    ++i;
  } else if (t[i] >= '1' && t[i] <= '9') {
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  } else {
    return false;
  }
  *is_integer = true;
  if (i < t.size() && t[i] == '.') {
    *is_integer = false;
    size_t start = ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == start) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    *is_integer = false;
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == start) return false;
  }
  return i == t.size();
}

// Dispatches on the first byte: strings are checked between their quotes by CheckStringBody,
// literals must match exactly, and anything else must be a number. Messages quote at most 16 bytes
// of a bad literal and 32 of a bad number.
Status CheckScalar(std::string_view token) {
  if (token.empty()) return Fail("invalid JSON: missing value");
  char c = token[0];
  if (c == '"') {
    if (token.size() < 2 || token.back() != '"') return Fail("invalid JSON: bad string");
    auto r = CheckStringBody(token.substr(1, token.size() - 2));
    if (!r) return std::unexpected(r.error());
    return Ok();
  }
  if (c == 't' || c == 'f' || c == 'n') {
    if (token == "true" || token == "false" || token == "null") return Ok();
    return Fail("invalid JSON: bad literal " + std::string(token.substr(0, 16)));
  }
  bool is_integer;
  if (!IsJsonNumber(token, &is_integer)) {
    return Fail("invalid JSON: bad number " + std::string(token.substr(0, 32)));
  }
  return Ok();
}

// TypeError("port", "an integer", "\"80\"") gives: cannot decode "port": expected an integer,
// found "80". A found token over 40 bytes is named by KindOf instead.
Error TypeError(std::string_view key, std::string_view expected, std::string_view found) {
  // Appended piece by piece: g++ 12 at -O3 reports a false -Wrestrict
  // overlap for `"\"" + std::string(key)`, which inserts before a temporary.
  std::string msg = "cannot decode ";
  if (!key.empty()) {
    msg += '"';
    msg += key;
    msg += "\": ";
  }
  msg += "expected ";
  msg += expected;
  msg += ", found ";
  msg += found.size() > 40 ? std::string(KindOf(found)) : std::string(found);
  return Error(msg);
}

Error InvalidJson(std::string_view key, const char* simdjson_message) {
  std::string msg = "invalid JSON";
  if (!key.empty()) msg += " in \"" + std::string(key) + "\"";
  msg += ": ";
  msg += simdjson_message;
  return Error(msg);
}

// With an empty key the member part is left out: "invalid JSON: nested deeper than 10000 levels".
Error TooDeep(std::string_view key) {
  std::string msg = "invalid JSON";
  if (!key.empty()) msg += " in \"" + std::string(key) + "\"";
  return Error(msg + StrPrintf(": nested deeper than %lld levels", static_cast<long long>(kMaxDepth)));
}

namespace {
// Read before every string the AVX2 kernel checks, so a plain flag set once:
// at start-up from the processor's features, later only by tests.
bool Avx512Supported() {
  __builtin_cpu_init();  // may run before the runtime's own initialisation
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}
bool avx512_strings = Avx512Supported();
}  // namespace

bool Avx512StringCheckEnabled() { return avx512_strings; }

// Tests can switch the AVX-512 path off; switching it on still needs processor support.
void SetAvx512StringCheckForTesting(bool enabled) { avx512_strings = enabled && Avx512Supported(); }

bool HaswellSupported() {
  // Asked once: the parser builds a decoder for every transcript it reads.
  static const bool supported = [] {
    const auto* impl = simdjson::get_available_implementations()["haswell"];
    return impl != nullptr && impl->supported_by_runtime_system();
  }();
  return supported;
}

}  // namespace internal

// Only ASCII letters fold; other bytes, UTF-8 included, must match exactly, and lengths must
// agree, so "Name" matches "name" but not "names".
bool KeyIs(std::string_view key, std::string_view field) {
  if (key.size() != field.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char a = key[i], b = field[i];
    if (a == b) continue;
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// Bytes other than backslashes and control characters are copied as they are, so UTF-8 in the
// input passes through unchanged.
Status UnescapeString(std::string_view body, std::string* out) {
  using internal::AppendUtf8;
  using internal::ReadHex4;
  out->clear();
  out->reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (c < 0x20) return Fail("invalid JSON: control character in string");
    if (c != '\\') {
      out->push_back(static_cast<char>(c));
      continue;
    }
    if (i + 1 >= body.size()) return Fail("invalid JSON: bad escape in string");
    switch (body[++i]) {
      case '"': out->push_back('"'); break;
      case '\\': out->push_back('\\'); break;
      case '/': out->push_back('/'); break;
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'u': {
        unsigned cp;
        if (!ReadHex4(body, i + 1, &cp)) return Fail("invalid JSON: bad \\u escape in string");
        // i now rests on the last hex digit, so the loop's ++i resumes after the escape.
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          unsigned low;
          if (i + 2 < body.size() && body[i + 1] == '\\' && body[i + 2] == 'u' &&
              ReadHex4(body, i + 3, &low) && low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          } else {
            cp = 0xFFFD;  // a lone surrogate decodes as the replacement character
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        }
        AppendUtf8(out, cp);
        break;
      }
      default:
        return Fail("invalid JSON: bad escape in string");
    }
  }
  return Ok();
}

Status Value::ReadStringView(std::string_view* out, std::string* scratch) {
  return ops_->read_string_view(*this, out, scratch);
}

Status Value::ReadString(std::string* out) {
  std::string_view view;
  std::string scratch;
  if (auto st = ReadStringView(&view, &scratch); !st) return st;
  // scratch holds text only when escapes were decoded; checking that the view points into it
  // before moving it out avoids a second copy.
  if (!scratch.empty() && view.data() == scratch.data()) {
    *out = std::move(scratch);
  } else {
    out->assign(view);
  }
  return Ok();
}

Status Value::ReadInt(int64_t* out) { return ops_->read_int(*this, out); }
Status Value::ReadBool(bool* out) { return ops_->read_bool(*this, out); }
Status Value::ReadRaw(std::string_view* out) { return ops_->read_raw(*this, out); }
Status Value::ReadObject(MemberFn fn, bool* was_null) {
  return ops_->read_object(*this, fn, was_null);
}
Status Value::ReadArray(ElementFn fn, bool* was_null) {
  return ops_->read_array(*this, fn, was_null);
}
Status Value::Skip() { return ops_->skip(*this); }
bool Value::IsNull() { return ops_->is_null(*this); }

struct Decoder::Impl {
  std::unique_ptr<internal::Kernel> kernel;
};

Decoder::Decoder() : impl_(std::make_unique<Impl>()) {
  impl_->kernel = internal::HaswellSupported() ? internal::NewHaswellKernel()
                                               : internal::NewFallbackKernel();
}
Decoder::Decoder(bool portable) : impl_(std::make_unique<Impl>()) {
  impl_->kernel = !portable && internal::HaswellSupported() ? internal::NewHaswellKernel()
                                                            : internal::NewFallbackKernel();
}
Decoder::~Decoder() = default;

// Reports what a default Decoder picks on this machine, not what a Decoder built as portable uses.
std::string_view Decoder::Kernel() {
  return internal::HaswellSupported() ? "haswell" : "fallback";
}

Status Decoder::DecodeObject(const char* data, size_t len, MemberFn fn) {
  // The kernel may read up to len + kPadding bytes, so callers must own that many readable bytes.
  return impl_->kernel->DecodeObject(data, len, len + kPadding, fn);
}

Status DecodeObject(std::string_view text, MemberFn fn) {
  // Built on a thread's first call and reused by it, so the kernel is made once per thread and
  // never shared.
  thread_local Decoder decoder;
  std::string padded;
  padded.reserve(text.size() + Decoder::kPadding);
  padded.assign(text);
  // Spaces are JSON whitespace, and only text.size() is passed as the length.
  padded.append(Decoder::kPadding, ' ');
  return decoder.DecodeObject(padded.data(), text.size(), fn);
}

}  // namespace corvane::json
