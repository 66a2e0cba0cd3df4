#include "parser/redact.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "util/strings.h"

namespace corvane::parser {
namespace {

// FNV-1a 64 with a given initial value, written out independently.
std::string Fnv1aHex(std::string_view text, uint64_t h) {
  for (char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3;
  }
  return StrPrintf("%016llx", static_cast<unsigned long long>(h));
}

TEST(RedactTest, EmptyPathStaysEmpty) { EXPECT_EQ(RedactPath(""), ""); }

TEST(RedactTest, IsFnv1aFromTheProductsOwnInitialValue) {
  // The values are pinned: the service groups redacted paths by this text,
  // across machines and versions.
  EXPECT_EQ(shortHash(""), "6c3a9d2e5b17f480");
  EXPECT_NE(shortHash(""), "cbf29ce484222325");  // not the standard offset basis
  for (std::string_view text : {"a", "/home/u/project", "C:\\Users\\u\\p", "/tmp/caf\xc3\xa9"}) {
    EXPECT_EQ(shortHash(text), Fnv1aHex(text, 0x6c3a9d2e5b17f480)) << text;
    EXPECT_EQ(RedactPath(text), "redacted:" + shortHash(text));
  }
  EXPECT_EQ(RedactPath("/home/u/project"), "redacted:6aaab36bcfa583bc");
}

TEST(RedactTest, EveryByteCounts) {
  // No case folding or separator normalisation: these are different paths.
  EXPECT_NE(shortHash("/a/b"), shortHash("/A/B"));
  EXPECT_NE(shortHash("/a/b"), shortHash("/a/b/"));
  EXPECT_NE(shortHash("/a/b"), shortHash("\\a\\b"));
  std::string h = shortHash("x");
  EXPECT_EQ(h.size(), 16u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace corvane::parser
