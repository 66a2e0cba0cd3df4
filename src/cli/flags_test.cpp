/*
 * Table tests that pin the option parser's behaviour, including its quirks. Values are taken
 * verbatim even when they look like options, and trailing slashes are stripped from --endpoint.
 * Limit reading is lenient and keeps the last accepted value. Parsing stops at the first unknown
 * word but keeps earlier options. The last test checks that only parseEnrollFlags knows
 * --key-file.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

namespace corvane::cli {
namespace {

TEST(ParseFlagsTest, Defaults) {
  auto p = parseFlags({});
  EXPECT_FALSE(p.err);
  // This expectation follows config::defaultEndpoint and must change with it.
  EXPECT_EQ(p.opts.endpoint, "https://ingest.corvane.dev");
  EXPECT_EQ(p.opts.key, "");
  EXPECT_EQ(p.opts.limit, 0);
  EXPECT_FALSE(p.opts.dryRun);
  EXPECT_FALSE(p.opts.redact);
}

TEST(ParseFlagsTest, OptionsAndQuirks) {
  auto p = parseFlags({"--key", "--dry-run", "--endpoint", "https://x.test///", "--claude-dir", "",
                       "--redact-paths", "--limit", "5x", "--key", "k2"});
  EXPECT_FALSE(p.err);
  EXPECT_EQ(p.opts.key, "k2");
  EXPECT_FALSE(p.opts.dryRun);  // it was --key's value
  EXPECT_EQ(p.opts.endpoint, "https://x.test");
  EXPECT_EQ(p.opts.claudeDir, "");
  EXPECT_TRUE(p.opts.redact);
  EXPECT_EQ(p.opts.limit, 5);

  // Every slash is stripped, so an endpoint of only slashes becomes empty.
  EXPECT_EQ(parseFlags({"--endpoint", "///"}).opts.endpoint, "");
}

TEST(ParseFlagsTest, LimitReading) {
  struct Case {
    std::vector<std::string> words;
    int64_t want;
  } cases[] = {
      {{"--limit", "abc"}, 0},
      {{"--limit", "  42"}, 42},
      {{"--limit", "+7"}, 7},
      {{"--limit", "-3"}, -3},
      {{"--limit", "4", "--limit", "x"}, 4},
      {{"--limit", "99999999999999999999"}, 0},
      {{"--limit", "9223372036854775807"}, INT64_MAX},
      {{"--limit", "-9223372036854775808"}, INT64_MIN},
      {{"--limit", ""}, 0},
      {{"--limit", "-"}, 0},
  };
  // Each case expects no error: a value that does not read as an integer, an overflow included,
  // leaves limit at its previous value, which starts at 0.
  for (const auto& c : cases) {
    auto p = parseFlags(c.words);
    EXPECT_FALSE(p.err);
    EXPECT_EQ(p.opts.limit, c.want) << c.words.back();
  }
}

TEST(ParseFlagsTest, Errors) {
  struct Case {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{"--key"}, "--key needs a value"},
      {{"--endpoint"}, "--endpoint needs a value"},
      {{"--claude-dir"}, "--claude-dir needs a value"},
      {{"--limit"}, "--limit needs a value"},
      {{"--key=abc"}, "unexpected argument \"--key=abc\""},
      {{"extra", "--bogus"}, "unexpected argument \"extra\""},
      {{"a\tb\xff"}, "unexpected argument \"a\\tb\\xff\""},
  };
  for (const auto& c : cases) {
    auto p = parseFlags(c.words);
    ASSERT_TRUE(p.err);
    EXPECT_EQ(p.err->message(), c.err);
  }
  // Parsing stops at "oops", so --claude-dir before it is kept and --dry-run after it is not.
  auto partial = parseFlags({"--claude-dir", "/d", "oops", "--dry-run"});
  EXPECT_EQ(partial.opts.claudeDir, "/d");
  EXPECT_FALSE(partial.opts.dryRun);
}

TEST(ParseEnrollFlagsTest, KeyFileIsEnrollsAlone) {
  auto p = parseEnrollFlags({"--key-file", "-", "--endpoint", "https://x.test/", "--key-file", "k"});
  EXPECT_FALSE(p.err);
  // The later --key-file wins, as with any repeated option.
  EXPECT_EQ(p.keyFile, "k");
  EXPECT_EQ(p.opts.endpoint, "https://x.test");

  // A value is taken verbatim, as for the other options.
  EXPECT_EQ(parseEnrollFlags({"--key", "--key-file"}).opts.key, "--key-file");
  // Here --key-file was consumed as --key's value, so no key file is set.
  EXPECT_FALSE(parseEnrollFlags({"--key", "--key-file"}).keyFile);
  EXPECT_EQ(parseEnrollFlags({"--key-file", "--dry-run"}).keyFile, "--dry-run");
  EXPECT_EQ(parseEnrollFlags({"--key-file"}).err->message(), "--key-file needs a value");
  EXPECT_EQ(parseEnrollFlags({"--key-file=k"}).err->message(), "unexpected argument \"--key-file=k\"");
  EXPECT_FALSE(parseEnrollFlags({}).keyFile);

  // once, run and doctor share parseFlags, which does not know it.
  auto shared = parseFlags({"--dry-run", "--key-file", "k"});
  ASSERT_TRUE(shared.err);
  EXPECT_EQ(shared.err->message(), "unexpected argument \"--key-file\"");
  // Options read before the unknown word still apply.
  EXPECT_TRUE(shared.opts.dryRun);
}

}  // namespace
}  // namespace corvane::cli
