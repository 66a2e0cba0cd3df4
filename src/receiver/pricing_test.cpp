/*
 * Tests the pricing table: per-kind prices and the split of cache writes, the built-in prices for
 * dated, prefixed and suffixed ids, long-context selection, unknown models counted as unpriced,
 * parse errors and loading a user's file. Each test loops over a table of cases and tags any
 * failure with its case.
 */
#include "receiver/pricing.h"

#include <gtest/gtest.h>

#include "util/file_util.h"
#include "util/temp_dir.h"

namespace corvane::receiver {
namespace {

// Tolerance for USD sums, which come from floating-point per-million divisions.
constexpr double kEps = 1e-9;

TEST(PricingTest, EachTokenKindHasItsOwnPrice) {
  // Prices 1 to 5 in field order let each expected figure be read off directly: a million tokens
  // of a kind cost that kind's position.
  auto p = Pricing::Parse("m-1  1 2 3 4 5\n");
  ASSERT_TRUE(p) << p.error().message();
  struct Case {
    const char* what;
    TokenCounts tokens;
    double usd;
  };
  // In "a split write", 750,000 tokens at 3 plus 250,000 at 4 give 3.25. "all of them" sets fields
  // in declaration order (input, output, cache_write, cache_write_1h, cache_read), so 500,000 of
  // the writes are 1-hour: 0.5 + 1 + 1.5 + 2 + 10.
  const Case cases[] = {
      {"input", {.input = 1'000'000}, 1},
      {"output", {.output = 1'000'000}, 2},
      {"5-minute cache writes", {.cache_write = 1'000'000}, 3},
      {"1-hour cache writes", {.cache_write = 1'000'000, .cache_write_1h = 1'000'000}, 4},
      {"cache reads", {.cache_read = 1'000'000}, 5},
      {"a split write", {.cache_write = 1'000'000, .cache_write_1h = 250'000}, 0.75 * 3 + 0.25 * 4},
      {"a 1-hour count over the total", {.cache_write = 100, .cache_write_1h = 900}, 100 * 4e-6},
      {"all of them", {500'000, 500'000, 1'000'000, 500'000, 2'000'000}, 0.5 + 1 + 1.5 + 2 + 10},
  };
  for (const Case& c : cases) {
    Cost cost = p->Price("m-1", c.tokens);
    EXPECT_NEAR(cost.usd, c.usd, kEps) << c.what;
    EXPECT_EQ(cost.unpriced_tokens, 0) << c.what;
  }
}

TEST(PricingTest, BuiltInTableMatchesListPricesWhateverTheDateSuffix) {
  // Reads the embedded table. Had it been missing or failed to parse, Default would be empty and
  // the first ASSERT_TRUE below would fail.
  const Pricing& p = Pricing::Default();
  struct Case {
    const char* model;
    double input, output, write_5m, write_1h, read;
  };
  const Case cases[] = {
      {"claude-opus-4-20250514", 15, 75, 18.75, 30, 1.5},
      {"claude-opus-4-1-20250805", 15, 75, 18.75, 30, 1.5},
      {"claude-opus-4-5-20251101", 5, 25, 6.25, 10, 0.5},
      {"claude-opus-4-6", 5, 25, 6.25, 10, 0.5},
      {"claude-sonnet-4-5-20250929", 3, 15, 3.75, 6, 0.3},
      {"claude-sonnet-4-20250514", 3, 15, 3.75, 6, 0.3},
      {"claude-sonnet-4-6", 3, 15, 3.75, 6, 0.3},
      {"claude-3-7-sonnet-20250219", 3, 15, 3.75, 6, 0.3},
      {"claude-haiku-4-5-20251001", 1, 5, 1.25, 2, 0.1},
      {"claude-3-5-haiku-20241022", 0.8, 4, 1, 1.6, 0.08},
      {"claude-3-haiku-20240307", 0.25, 1.25, 0.3125, 0.5, 0.025},
      {"us.anthropic.claude-sonnet-4-5-20250929-v1:0", 3, 15, 3.75, 6, 0.3},
      {"claude-sonnet-4-5@20250929", 3, 15, 3.75, 6, 0.3},
  };
  for (const Case& c : cases) {
    auto prices = p.Find(c.model);
    ASSERT_TRUE(prices) << c.model;
    EXPECT_DOUBLE_EQ(prices->input, c.input) << c.model;
    EXPECT_DOUBLE_EQ(prices->output, c.output) << c.model;
    EXPECT_DOUBLE_EQ(prices->cache_write_5m, c.write_5m) << c.model;
    EXPECT_DOUBLE_EQ(prices->cache_write_1h, c.write_1h) << c.model;
    EXPECT_DOUBLE_EQ(prices->cache_read, c.read) << c.model;
  }
  // Versions are not prefixes of each other: opus-4 is not opus-4-1.
  EXPECT_EQ(Pricing::ModelFamily("claude-opus-4-1-20250805"), "claude-opus-4-1");
  EXPECT_EQ(Pricing::ModelFamily("claude-opus-4-20250514"), "claude-opus-4");
}

TEST(PricingTest, LongContextPricesTurnsWithPromptsOverTheThreshold) {
  const Pricing& p = Pricing::Default();
  EXPECT_EQ(p.long_context_threshold(), 200000);
  // 200000 itself is not over the threshold, so this lookup gets normal prices, and the next one,
  // a token more, gets long-context ones.
  EXPECT_DOUBLE_EQ(p.Find("claude-sonnet-4-5-20250929", 200000)->input, 3);
  EXPECT_DOUBLE_EQ(p.Find("claude-sonnet-4-5-20250929", 200001)->input, 6);
  EXPECT_DOUBLE_EQ(p.Find("claude-sonnet-4-20250514", 250000)->output, 22.5);
  // A model without long-context prices keeps its prices.
  EXPECT_DOUBLE_EQ(p.Find("claude-opus-4-5-20251101", 900000)->input, 5);
  TokenCounts t{.input = 1'000'000, .output = 1'000'000};
  EXPECT_NEAR(p.Price("claude-sonnet-4-5", t, true).usd, 6 + 22.5, kEps);
  EXPECT_NEAR(p.Price("claude-sonnet-4-5", t, false).usd, 3 + 15, kEps);
  // Haiku has no long-context line, so true falls back to its normal prices.
  EXPECT_NEAR(p.Price("claude-haiku-4-5", t, true).usd, 1 + 5, kEps);
}

TEST(PricingTest, UnknownModelsAreUnpricedNotFree) {
  TokenCounts t{.input = 10, .output = 20, .cache_write = 30, .cache_write_1h = 5, .cache_read = 40};
  // "claude-sonnet-4-5x" has no suffix that ModelFamily strips, so it matches no entry even though
  // it starts like a known family.
  for (const char* model : {"<synthetic>", "", "claude-opus-9", "gpt-4o", "claude-sonnet-4-5x"}) {
    Cost cost = Pricing::Default().Price(model, t);
    EXPECT_EQ(cost.usd, 0) << model;
    // 10 + 20 + 30 + 40: the 5 one-hour tokens are part of the 30 cache writes and are not counted
    // again.
    EXPECT_EQ(cost.unpriced_tokens, 100) << model;
    EXPECT_FALSE(Pricing::Default().Find(model)) << model;
  }
  Cost sum;
  sum += Pricing::Default().Price("claude-haiku-4-5", {.input = 1'000'000});
  sum += Pricing::Default().Price("mystery", t);
  // Priced and unpriced parts add separately: the million haiku inputs cost 1 USD, while the
  // mystery model adds only its 100 tokens.
  EXPECT_NEAR(sum.usd, 1, kEps);
  EXPECT_EQ(sum.unpriced_tokens, 100);
}

TEST(PricingTest, ParseErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Errors are matched as substrings, so only the cases that include "line N" check the number.
  // "m-20250101" reduces to "m", hence "listed twice", and "-1" fails as a negative price.
  const Case cases[] = {
      {"# prices\nm 1 2 3 4\n", "line 2: expected a model and five prices"},
      {"m 1 2 3 4 x\n", "line 1: a price is a number of USD per million tokens, not \"x\""},
      {"m 1 2 3 4 -1\n", "not \"-1\""},
      {"m 1 2 3 4 5\nm-20250101 1 2 3 4 5\n", "line 2: \"m\" is listed twice"},
      {"m >100 1 2 3 4 5\n", "list \"m\" before its long-context prices"},
      {"m 1 2 3 4 5\nm >abc 1 2 3 4 5\n", "a long-context threshold is >TOKENS"},
      {"m 1 2 3 4 5\nn 1 2 3 4 5\nm >10 1 2 3 4 5\nn >20 1 2 3 4 5\n",
       "line 4: every long-context line must use the same threshold"},
  };
  for (const Case& c : cases) {
    auto p = Pricing::Parse(c.text);
    ASSERT_FALSE(p) << c.text;
    EXPECT_NE(p.error().message().find(c.error), std::string::npos) << p.error().message();
  }
}

TEST(PricingTest, LoadsAUsersFile) {
  TempDir dir;
  // The trailing "# negotiated" is stripped before splitting, which leaves six fields.
  std::string path = dir.Write("prices.txt", "# ours\nclaude-haiku-4-5 2 10 2.5 4 0.2  # negotiated\n");
  auto p = Pricing::Load(path);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_NEAR(p->Price("claude-haiku-4-5-20251001", {.input = 1'000'000}).usd, 2, kEps);
  // A loaded file replaces the built-in table rather than adding to it, so models it leaves out
  // are unknown.
  EXPECT_FALSE(p->Find("claude-sonnet-4-5"));
  auto missing = Pricing::Load(dir.Join("none.txt"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("read pricing table"), std::string::npos);
}

}  // namespace
}  // namespace corvane::receiver
