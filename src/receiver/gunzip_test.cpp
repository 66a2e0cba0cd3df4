#include "receiver/gunzip.h"

#include <gtest/gtest.h>

#include "receiver/gzip_for_tests.h"

namespace corvane::receiver {
namespace {

TEST(GunzipTest, DecompressesOneMemberAndConcatenatedMembers) {
  std::string out;
  ASSERT_EQ(Gunzip(GzipForTests("{\"a\":1}"), 100, &out), GunzipOutcome::kOk);
  EXPECT_EQ(out, "{\"a\":1}");

  // RFC 1952 allows several members; the text is their concatenation.
  ASSERT_EQ(Gunzip(GzipForTests("hello, ") + GzipForTests("world"), 100, &out),
            GunzipOutcome::kOk);
  EXPECT_EQ(out, "hello, world");

  ASSERT_EQ(Gunzip(GzipForTests(""), 100, &out), GunzipOutcome::kOk);
  EXPECT_EQ(out, "");
}

TEST(GunzipTest, BoundIsInclusive) {
  std::string text(1000, 'x');
  std::string out;
  EXPECT_EQ(Gunzip(GzipForTests(text), 1000, &out), GunzipOutcome::kOk);
  EXPECT_EQ(out.size(), 1000u);
  EXPECT_EQ(Gunzip(GzipForTests(text), 999, &out), GunzipOutcome::kTooLarge);
  EXPECT_TRUE(out.empty());
  // The second member pushes the total over the bound.
  EXPECT_EQ(Gunzip(GzipForTests(text) + GzipForTests("y"), 1000, &out), GunzipOutcome::kTooLarge);
}

TEST(GunzipTest, BombStopsAtTheBound) {
  // 64 MiB of zeros compress to about 64 KiB.
  std::string bomb = GzipForTests(std::string(64 << 20, '\0'));
  ASSERT_LT(bomb.size(), 1u << 20);
  std::string out;
  EXPECT_EQ(Gunzip(bomb, 2 << 20, &out), GunzipOutcome::kTooLarge);
  EXPECT_LE(out.capacity(), size_t{2 << 20} + 64);
}

TEST(GunzipTest, RefusesCorruptStreams) {
  std::string good = GzipForTests("{\"sessions\":null,\"batch_id\":\"b\"}");
  std::string bad_crc = good;
  bad_crc[bad_crc.size() - 8] ^= 1;
  std::string bad_size = good;
  bad_size[bad_size.size() - 4] ^= 1;  // the trailer's length no longer matches
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"plain JSON", "{\"a\":1}"},
      {"cut short", good.substr(0, good.size() - 5)},
      {"header only", good.substr(0, 10)},
      {"bad checksum", bad_crc},
      {"bad length", bad_size},
      {"trailing garbage", good + "xyz"},
      {"trailing zero padding", good + std::string(8, '\0')},
  };
  for (const Case& c : cases) {
    std::string out = "stale";
    EXPECT_EQ(Gunzip(c.data, 1 << 20, &out), GunzipOutcome::kCorrupt) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }
}

TEST(GunzipTest, TrailerThatUnderstatesTheSizeStillDecompresses) {
  // The announced size only sizes the first buffer; a member whose true size
  // is larger (only possible past 4 GiB, as the field wraps) must not fail for
  // that alone. Simulate it with two members, where the announced size is the
  // last member's.
  std::string out;
  ASSERT_EQ(Gunzip(GzipForTests(std::string(5000, 'a')) + GzipForTests("b"), 10000, &out),
            GunzipOutcome::kOk);
  EXPECT_EQ(out.size(), 5001u);
}

}  // namespace
}  // namespace corvane::receiver
