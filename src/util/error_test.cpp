/*
 * Checks that a missing-file error from ReadFile reads as a sentence, and that wrapping it keeps
 * IsNotExist true through the attached cause.
 */
#include "util/error.h"

#include <cerrno>
#include <gtest/gtest.h>

#include "util/file_util.h"

namespace corvane {

TEST(ErrorTest, WrapKeepsCauseTestable) {
  auto missing = ReadFile("/nonexistent/dir/file");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
  EXPECT_EQ(missing.error().message(), "open /nonexistent/dir/file: no such file or directory");

  Error wrapped = Error::Wrap("config.json is corrupt: ", missing.error());
  EXPECT_EQ(wrapped.message(),
            "config.json is corrupt: open /nonexistent/dir/file: no such file or directory");
  EXPECT_TRUE(wrapped.IsNotExist());
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_FALSE(Error("plain").IsNotExist());
  // Only ENOENT counts as not existing: a plain error and a permission failure do not.
  EXPECT_FALSE(Error::FromErrno(EACCES, "open x").IsNotExist());
}

}  // namespace corvane
