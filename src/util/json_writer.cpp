#include "util/json_writer.h"

#include <array>
#include <bit>
#include <charconv>

namespace corvane::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string* out, unsigned cp) {
  char buf[6] = {'\\', 'u', kHex[(cp >> 12) & 0xF], kHex[(cp >> 8) & 0xF],
                 kHex[(cp >> 4) & 0xF], kHex[cp & 0xF]};
  out->append(buf, 6);
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes
// there are not one (overlong forms and surrogates count as invalid).
size_t ValidUtf8Length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they only begin overlong two-byte forms.
  if (c >= 0xC2 && c <= 0xDF) {
    return (n >= 2 && (b(i + 1) & 0xC0) == 0x80) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3) return 0;
    unsigned char c1 = b(i + 1);
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
    // For example, E0 9F BF would encode U+07FF, which fits in two bytes.
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4) return 0;
    unsigned char c1 = b(i + 1);
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 ||
        (b(i + 3) & 0xC0) != 0x80)
      return 0;
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// A table: every text written goes through it byte by byte.
constexpr auto kNeedsEscape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    // Bytes from 0x80 up are flagged so that they go through UTF-8 validation; 0x7F is not flagged
    // and is copied as is.
    t[c] = c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
  }
  return t;
}();

bool NeedsEscape(unsigned char c) { return kNeedsEscape[c]; }

}  // namespace

void AppendQuoted(std::string* out, std::string_view s) {
  out->push_back('"');
  size_t i = 0;
  size_t plain_start = 0;
  // plain_start marks where the run of unflagged bytes waiting to be copied begins; that run is
  // flushed before each escape and once more after the loop.
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!NeedsEscape(c)) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t len = ValidUtf8Length(s, i);
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9; they are valid UTF-8 but are still escaped.
      if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
           static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
        out->append(s.substr(plain_start, i - plain_start));
        AppendUnicodeEscape(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
        i += 3;
        plain_start = i;
      } else if (len == 0) {
        out->append(s.substr(plain_start, i - plain_start));
        out->append("\\ufffd");
        ++i;
        plain_start = i;
      } else {
        i += len;
      }
      continue;
    }
    out->append(s.substr(plain_start, i - plain_start));
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      case '\b': out->append("\\b"); break;
      case '\f': out->append("\\f"); break;
      default: AppendUnicodeEscape(out, c); break;
    }
    ++i;
    plain_start = i;
  }
  out->append(s.substr(plain_start));
  out->push_back('"');
}

void Writer::Newline() {
  out_.push_back('\n');
  // Two spaces of indent per container still open.
  out_.append(empty_.size() * 2, ' ');
}

// A value that follows a key goes straight after the colon; at top level nothing is added;
// otherwise a comma is written unless this is the container's first element.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (empty_.empty()) return;
  if (!empty_.back()) out_.push_back(',');
  empty_.back() = false;
  if (indent_) Newline();
}

void Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  empty_.push_back(true);
}

// The closing brace moves to its own line only when the container held an element, so an empty
// container stays as {} even in indented style.
void Writer::EndObject() {
  bool was_empty = empty_.back();
  empty_.pop_back();
  if (indent_ && !was_empty) Newline();
  out_.push_back('}');
}

void Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  empty_.push_back(true);
}

void Writer::EndArray() {
  bool was_empty = empty_.back();
  empty_.pop_back();
  if (indent_ && !was_empty) Newline();
  out_.push_back(']');
}

void Writer::Key(std::string_view key) {
  BeforeValue();
  AppendQuoted(&out_, key);
  out_.push_back(':');
  // Indented style writes "key": value.
  if (indent_) out_.push_back(' ');
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(&out_, s);
}

void Writer::Int(int64_t v) {
  BeforeValue();
  // 24 bytes hold the longest int64 text, the 20 characters of INT64_MIN.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Number(double v, int max_decimals) {
  // JSON has no NaN or infinity: an exponent of all ones. Tested on the
  // bits, since the parser's fuzz build links this file with coverage hooks
  // for integer comparisons only.
  if ((std::bit_cast<uint64_t>(v) >> 52 & 0x7ff) == 0x7ff) {
    Null();
    return;
  }
  BeforeValue();
  // The largest double has 309 digits before the point.
  char buf[330 + 20];
  // The precision is clamped to the range 0 to 17.
  max_decimals = max_decimals < 0 ? 0 : max_decimals > 17 ? 17 : max_decimals;
  // Rounds in fixed notation; with 6 places, 1234.5678912 becomes 1234.567891.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, max_decimals);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  // Trailing zeros say nothing: 1.500000 is 1.5, 2.000000 is 2.
  if (text.find('.') != std::string_view::npos) {
    while (text.back() == '0') text.remove_suffix(1);
    if (text.back() == '.') text.remove_suffix(1);
  }
  // Negative values that round to zero, such as -0.0 or -1e-7, come out as "-0" after the zeros
  // and the point are stripped.
  if (text == "-0") text = "0";
  out_.append(text);
}

void Writer::Bool(bool v) {
  BeforeValue();
  out_.append(v ? "true" : "false");
}

void Writer::Null() {
  BeforeValue();
  out_.append("null");
}

}  // namespace corvane::json
