/*
 * Tests KeyFromText's trimming and refusals with a table, and ReadKeyFile on a real temporary
 * file: a trailing newline is dropped, and a missing file gives the wrapped open error.
 */
#include "cli/key_file.h"

#include <gtest/gtest.h>

#include "util/temp_dir.h"

namespace corvane::cli {
namespace {

TEST(KeyFromTextTest, Table) {
  struct Case {
    std::string text;
    std::string key;  // empty: refused with `err`
    std::string err;
  } cases[] = {
      {"ck_live_0123456789abcdef", "ck_live_0123456789abcdef", ""},
      {"  ck_live_0123\r\n\n", "ck_live_0123", ""},
      {"\tk\f", "k", ""},
      {"", "", "no API key in f"},
      {" \n\r\n", "", "no API key in f"},
      {"key-one\nkey-two\n", "", "f must hold the API key alone, on one line"},
      {"ck live", "", "f must hold the API key alone, on one line"},
  };
  for (const auto& c : cases) {
    auto key = KeyFromText(c.text, "f");
    if (c.key.empty()) {
      ASSERT_FALSE(key) << c.text;
      EXPECT_EQ(key.error().message(), c.err);
    } else {
      ASSERT_TRUE(key) << c.text;
      EXPECT_EQ(*key, c.key);
    }
  }
}

TEST(ReadKeyFileTest, FileAndMissingFile) {
  TempDir dir;
  EXPECT_EQ(ReadKeyFile(dir.Write("key", "ck_test_abc\n")).value(), "ck_test_abc");
  auto missing = ReadKeyFile(dir.Join("none"));
  ASSERT_FALSE(missing);
  // The message is the key-file prefix followed by the open error, and IsNotExist shows that the
  // wrapping keeps the error's kind.
  EXPECT_EQ(missing.error().message(),
            "cannot read the key file: open " + dir.Join("none") + ": no such file or directory");
  EXPECT_TRUE(missing.error().IsNotExist());
}

}  // namespace
}  // namespace corvane::cli
