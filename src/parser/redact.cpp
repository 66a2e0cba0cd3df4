#include "parser/redact.h"

#include <cstdint>

namespace corvane::parser {

namespace {

// Never change these: the service groups redacted projects by the text they
// give, across every installation and version.
constexpr uint64_t kInitialValue = 0x6c3a9d2e5b17f480;  // not the FNV offset basis
constexpr uint64_t kFnvPrime = 0x100000001b3;

}  // namespace

std::string shortHash(std::string_view text) {
  uint64_t h = kInitialValue;
  for (char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= kFnvPrime;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<size_t>(i)] = kHex[h & 0xF];
  return out;
}

std::string RedactPath(std::string_view path) {
  if (path.empty()) return {};
  return "redacted:" + shortHash(path);
}

}  // namespace corvane::parser
