#include "util/quote.h"

#include <cstdint>
#include "util/strings.h"

namespace corvane {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 if invalid.
size_t DecodeRune(std::string_view s, size_t i, uint32_t* cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF && n >= 2 && cont(i + 1)) {
    *cp = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && n >= 3 && cont(i + 1) && cont(i + 2)) {
    uint32_t v = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
    if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && n >= 4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    uint32_t v = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) |
                 ((b(i + 2) & 0x3Fu) << 6) | (b(i + 3) & 0x3Fu);
    if (v < 0x10000 || v > 0x10FFFF) return 0;
    *cp = v;
    return 4;
  }
  return 0;
}

// Printable: letters, marks, numbers, punctuation, symbols and the ASCII
// space. Without a Unicode table at hand this treats the non-ASCII ranges
// that are not printable in practice: C1 controls, the no-break and other
// special spaces, format characters, surrogates, private use and
// noncharacters.
bool IsPrintable(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  if (cp <= 0x9F) return false;                      // C1 controls
  if (cp == 0xA0 || cp == 0xAD) return false;        // no-break space, soft hyphen
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F)) return false;
  if (cp >= 0x2028 && cp <= 0x202F) return false;
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;    // private use
  if ((cp & 0xFFFE) == 0xFFFE) return false;          // noncharacters
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
  if (cp >= 0xE0000) return false;                   // tags, private use planes
  return true;
}

// Appends `s` with every byte that could move the cursor, recolour a
// terminal or mislead a reader escaped; with `quoted`, also the quote and
// the backslash, so that the text can be put between quotes.
void AppendEscaped(std::string_view s, bool quoted, std::string* result) {
  std::string& out = *result;
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = 0;
    size_t len = DecodeRune(s, i, &cp);
    if (len == 0) {
      out += StrPrintf("\\x%02x", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\':
      case '"':
        if (quoted) out.push_back('\\');
        out.push_back(static_cast<char>(cp));
        break;
      default:
        if (IsPrintable(cp)) {
          out.append(s.substr(i, len));
        } else if (cp < 0x80) {
          out += StrPrintf("\\x%02x", cp);
        } else if (cp < 0x10000) {
          out += StrPrintf("\\u%04x", cp);
        } else {
          out += StrPrintf("\\U%08x", cp);
        }
    }
    i += len;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  AppendEscaped(s, /*quoted=*/true, &out);
  out.push_back('"');
  return out;
}

std::string EscapeUnprintable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(s, /*quoted=*/false, &out);
  return out;
}

}  // namespace corvane
