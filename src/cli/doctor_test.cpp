/*
 * Table tests of the doctor helpers: human's unit boundaries at exactly 1 MiB and 1 GiB, and orErr
 * choosing the error's message over the value whenever an error is passed.
 */
#include "cli/doctor.h"

#include <gtest/gtest.h>

namespace corvane::cli {

TEST(HumanTest, Table) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {{0, "0 B"},           {3, "3 B"},          {1048576, "1048576 B"},
               {1048577, "1.0 MB"},  {1572864, "1.5 MB"},  {1073741824, "1024.0 MB"},
               {1073741825, "1.0 GB"}, {3221225472, "3.0 GB"}};
  for (const auto& c : cases) EXPECT_EQ(human(c.n), c.want) << c.n;
}

TEST(OrErrTest, PicksTheMessage) {
  Error e("boom");
  EXPECT_EQ(orErr("value", nullptr), "value");
  EXPECT_EQ(orErr("value", &e), "boom");
}

}  // namespace corvane::cli
