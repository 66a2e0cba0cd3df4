#include "util/json_reader.h"

#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdint>

#include "util/json_reader_internal.h"

namespace corvane::json {

namespace internal {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsJsonSpace(s.back())) s.remove_suffix(1);
  return s;
}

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

namespace {

// Where the next byte that needs a look lies: a backslash or a control
// character. String bodies are most of a transcript's bytes (tool output
// repeated in two members), so they are scanned 16 bytes at a time; SSE2 is
// part of every x86-64 processor.
// Inlined: a body is scanned from one escape to the next, and escapes come
// every few dozen bytes, so a call per escape would cost more than the scan.
inline __attribute__((always_inline)) size_t FindEscapeOrControl(const char* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1f);
  for (; i + 16 <= n; i += 16) {
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i is_control = _mm_cmpeq_epi8(_mm_min_epu8(c, last_control), c);
    int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(c, backslash), is_control));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == '\\') return i;
  }
  return n;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

namespace {

// Length of the escape sequence at body[i] (a backslash), or 0 when it is
// not one.
inline size_t EscapeLength(std::string_view body, size_t i) {
  if (i + 1 >= body.size()) return 0;
  switch (body[i + 1]) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      return 2;
    case 'u':
      if (i + 6 > body.size() || !IsHexDigit(body[i + 2]) || !IsHexDigit(body[i + 3]) ||
          !IsHexDigit(body[i + 4]) || !IsHexDigit(body[i + 5])) {
        return 0;
      }
      return 6;
    default:
      return 0;
  }
}

#if defined(__SSE2__)
// Bit k of *backslashes / *controls tells whether p[k] is a backslash / a
// control character, for the 64 bytes at p.
inline void Classify64(const char* p, uint64_t* backslashes, uint64_t* controls) {
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1f);
  uint64_t b = 0, c = 0;
  for (int k = 0; k < 4; ++k) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    b |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, backslash)))) << (16 * k);
    c |= static_cast<uint64_t>(static_cast<uint16_t>(
             _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v))))
         << (16 * k);
  }
  *backslashes = b;
  *controls = c;
}
#endif

}  // namespace

// Tool output and model text make up most of a transcript, with an escape
// every few dozen bytes. Long bodies are therefore taken 64 bytes at a time:
// one pass finds every backslash in the block and the escapes are checked
// from the bit mask, instead of restarting a scan after each of them.
Result<bool> CheckStringBody(std::string_view body) {
  const char* p = body.data();
  const size_t n = body.size();
  bool escaped = false;
  size_t i = 0;
#if defined(__SSE2__)
  while (i + 64 <= n) {
    uint64_t backslashes, controls;
    Classify64(p + i, &backslashes, &controls);
    if (controls != 0) return Fail("invalid JSON: control character in string");
    size_t next = i + 64;
    while (backslashes != 0) {
      escaped = true;
      size_t at = i + static_cast<size_t>(__builtin_ctzll(backslashes));
      size_t len = EscapeLength(body, at);
      if (len == 0) return Fail("invalid JSON: bad escape in string");
      size_t end = at + len;
      if (end - i >= 64) {  // the escape runs into the next block
        next = end;
        break;
      }
      backslashes &= ~uint64_t{0} << (end - i);  // backslashes inside it were escaped
    }
    i = next;
  }
#endif
  for (i += FindEscapeOrControl(p + i, n - i); i < n; i += FindEscapeOrControl(p + i, n - i)) {
    if (static_cast<unsigned char>(p[i]) < 0x20) return Fail("invalid JSON: control character in string");
    escaped = true;
    size_t len = EscapeLength(body, i);
    if (len == 0) {
      if (i + 1 < n && p[i + 1] == 'u') return Fail("invalid JSON: bad \\u escape in string");
      return Fail("invalid JSON: bad escape in string");
    }
    i += len;
  }
  return escaped;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view t, bool* is_integer) {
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

Error TypeError(std::string_view key, std::string_view expected, std::string_view found) {
  std::string msg = "cannot decode ";
  if (!key.empty()) msg += "\"" + std::string(key) + "\": ";
  msg += "expected " + std::string(expected) + ", found ";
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

bool HaswellSupported() {
  // Asked once: the parser builds a decoder for every transcript it reads.
  static const bool supported = [] {
    const auto* impl = simdjson::get_available_implementations()["haswell"];
    return impl != nullptr && impl->supported_by_runtime_system();
  }();
  return supported;
}

}  // namespace internal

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
Decoder::~Decoder() = default;

std::string_view Decoder::Kernel() {
  return internal::HaswellSupported() ? "haswell" : "fallback";
}

Status Decoder::DecodeObject(const char* data, size_t len, MemberFn fn) {
  return impl_->kernel->DecodeObject(data, len, len + kPadding, fn);
}

Status DecodeObject(std::string_view text, MemberFn fn) {
  thread_local Decoder decoder;
  std::string padded;
  padded.reserve(text.size() + Decoder::kPadding);
  padded.assign(text);
  padded.append(Decoder::kPadding, ' ');
  return decoder.DecodeObject(padded.data(), text.size(), fn);
}

}  // namespace corvane::json
