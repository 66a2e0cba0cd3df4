/*
 * Exercises the usage report against a real store in a temporary directory. SetUp enrols three
 * machines for two key owners and ingests five turns in three sessions. Build then loads rows with
 * the default pricing's long-context threshold and builds the report at a fixed instant. The tests
 * check sums, sort orders, filters, the CSV and text views, and FormatUsd. Build depends on
 * store_, which only SetUp creates.
 */
#include "receiver/usage_report.h"

#include <gtest/gtest.h>

#include "receiver/store.h"
#include "util/temp_dir.h"

namespace corvane::receiver {
namespace {

// Every turn counts one source line. cache_write and cache_write_1h are set independently, so a
// caller can pass the same amount for both, as alice-mac's turn does.
parser::Turn Turn(std::string key, std::string at, std::string model, int64_t input,
                  int64_t output, int64_t cache_write = 0, int64_t cache_read = 0,
                  int64_t cache_write_1h = 0) {
  parser::Turn t;
  t.DedupKey = std::move(key);
  t.OccurredAt = std::move(at);
  t.Model = std::move(model);
  t.InputTokens = input;
  t.OutputTokens = output;
  t.CacheWriteTokens = cache_write;
  t.CacheWrite1hTokens = cache_write_1h;
  t.CacheReadTokens = cache_read;
  t.SourceLines = 1;
  return t;
}

// Source defaults to "interactive", so bob's session is the only one marked "scheduled".
parser::Session Session(std::string uuid, std::string project, std::vector<parser::Turn> turns,
                        std::string source = "interactive") {
  parser::Session s;
  s.SessionUUID = std::move(uuid);
  s.ProjectPath = std::move(project);
  s.Source = std::move(source);
  s.Turns = std::move(turns);
  return s;
}

// Two people: alice with two machines, bob with one. Prices: haiku-4-5 at
// $1/$5, sonnet-4-5 at $3/$15 ($6/$22.50 over 200K tokens of prompt).
class UsageReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = OpenStore(dir_.Join("r.db"));
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    const KeyOwner alice{KeyId("alice-key-0123456789"), "alice"};
    // Bob's owner name is empty, so the report labels him "key " followed by his KeyId rather than
    // a name.
    const KeyOwner bob{KeyId("bob-key-0123456789ab"), ""};
    alice1_ = *store_->Enrol({"0.1.0", "amd64", "", "alice-laptop", "linux"}, alice);
    alice2_ = *store_->Enrol({"0.1.0", "arm64", "", "alice-mac", "darwin"}, alice);
    bob_ = *store_->Enrol({"0.1.0", "amd64", "", "bob-box", "linux"}, bob);

    // The two turns fall at 10:00 on March 1 and 10:30 on March 2, which gives session s1 a
    // duration of 24h30m.
    Ingest(alice1_, {Session("s1", "/src/app",
                             {Turn("1", "2025-03-01T10:00:00Z", "claude-haiku-4-5-20251001",
                                   1'000'000, 100'000),
                              Turn("2", "2025-03-02T10:30:00Z", "claude-sonnet-4-5-20250929",
                                   250'000, 0)})});
    Ingest(alice2_, {Session("s2", "/src/app",
                             {Turn("3", "2025-03-02T09:00:00Z", "claude-sonnet-4-5-20250929",
                                   100'000, 10'000, 100'000, 0, 100'000)})});
    // The "<synthetic>" turn has 70 + 30 = 100 tokens. No price is known for it, so they count as
    // unpriced tokens, not as cost.
    Ingest(bob_, {Session("s3", "0123abcd",
                          {Turn("4", "2025-03-03T08:00:00Z", "claude-haiku-4-5-20251001", 0,
                                200'000),
                           Turn("5", "2025-03-03T08:10:00Z", "<synthetic>", 70, 30)},
                          "scheduled")});
  }

  void Ingest(int64_t machine, std::vector<parser::Session> sessions) {
    IngestBatch batch;
    batch.batch_id = "b";
    batch.sessions = std::move(sessions);
    auto counts = store_->Ingest(machine, batch, 0);
    ASSERT_TRUE(counts) << counts.error().message();
  }

  UsageReport Build(const UsageFilter& filter) {
    const Pricing& pricing = Pricing::Default();
    // The store needs the threshold when loading rows. With it, the 250K-token sonnet prompt is
    // priced at long-context rates and the exactly-200K prompt is not.
    auto rows = store_->LoadUsage(filter, pricing.long_context_threshold());
    EXPECT_TRUE(rows) << rows.error().message();
    // The instant is fixed rather than read from the clock, so the silent and backfill flags are
    // checked against a known time.
    return BuildUsageReport(*rows, filter, pricing, ParseRfc3339("2025-03-03T12:00:00Z"));
  }

  TempDir dir_;
  std::unique_ptr<Store> store_;
  int64_t alice1_ = 0, alice2_ = 0, bob_ = 0;
};

// haiku 1M in + 100K out = 1.50; sonnet long context 250K in = 1.50;
// sonnet 100K in + 10K out + 100K 1-hour writes, a prompt of exactly 200K
// and so not long context = 0.30 + 0.15 + 0.60 = 1.05; haiku 200K out =
// 1.00; the synthetic turn is unpriced.
TEST_F(UsageReportTest, PricesEveryGroupAndCountsUnpricedTokens) {
  UsageReport r = Build({});
  // The four priced turns sum to $5.05.
  EXPECT_NEAR(r.total.cost.usd, 1.5 + 1.5 + 1.05 + 1.0, 1e-9);
  EXPECT_EQ(r.total.cost.unpriced_tokens, 100);
  EXPECT_EQ(r.unpriced_models, std::vector<std::string>{"<synthetic>"});
  EXPECT_EQ(r.total.sessions, 3);
  EXPECT_EQ(r.total.turns, 5);

  ASSERT_EQ(r.persons.size(), 2u);
  EXPECT_EQ(r.persons[0].person, "alice");
  EXPECT_EQ(r.persons[0].machines, 2);
  EXPECT_NEAR(r.persons[0].figures.cost.usd, 4.05, 1e-9);
  EXPECT_EQ(r.persons[1].person, "key " + KeyId("bob-key-0123456789ab"));

  ASSERT_EQ(r.machines.size(), 3u);
  // Alice's laptop costs 1.50 + 1.50 = 3.00, ahead of alice-mac at 1.05 and bob-box at 1.00.
  EXPECT_EQ(r.machines[0].machine.hostname, "alice-laptop");  // most cost first
  EXPECT_NEAR(r.machines[0].figures.cost.usd, 3.0, 1e-9);
  EXPECT_EQ(r.machines[0].figures.sessions, 1);
  EXPECT_EQ(r.machines[0].figures.turns, 2);
  EXPECT_FALSE(r.machines[0].silent);

  ASSERT_EQ(r.projects.size(), 2u);
  EXPECT_EQ(r.projects[0].project, "/src/app");
  EXPECT_EQ(r.projects[0].machines, 2);
  EXPECT_EQ(r.projects[0].figures.sessions, 2);

  // The three days are March 1, 2 and 3. March 2 holds only sonnet turns, from s1 and s2, so its
  // single model entry counts two sessions.
  ASSERT_EQ(r.days.size(), 3u);
  EXPECT_EQ(r.days[1].day, "2025-03-02");
  EXPECT_NEAR(r.days[1].total.cost.usd, 1.5 + 1.05, 1e-9);
  ASSERT_EQ(r.days[1].models.size(), 1u);
  EXPECT_EQ(r.days[1].models[0].second.sessions, 2);

  ASSERT_EQ(r.sessions.size(), 3u);
  EXPECT_EQ(r.sessions[0].session.session_uuid, "s1");
  EXPECT_EQ(r.sessions[1].session.session_uuid, "s2");
  // From 2025-03-01T10:00 to 2025-03-02T10:30 is 86400 + 1800 seconds.
  EXPECT_EQ(r.sessions[0].duration_seconds, 24 * 3600 + 1800);
  ASSERT_EQ(r.sessions[0].model_tokens.size(), 2u);
  // Haiku's 1.1M tokens in s1 outweigh sonnet's 250K, so it comes first.
  EXPECT_EQ(r.sessions[0].model_tokens[0].first, "claude-haiku-4-5-20251001");

  ASSERT_EQ(r.sources.size(), 2u);
  // "interactive" sorts before "scheduled".
  EXPECT_EQ(r.sources[1].source, "scheduled");
  EXPECT_EQ(r.sources[1].figures.sessions, 1);
}

TEST_F(UsageReportTest, FilterNarrowsByDaysMachineAndModel) {
  struct Case {
    UsageFilter filter;
    int64_t turns;
    int64_t sessions;
  };
  // The filter fields are from_day, to_day, machine and model. From March 2 keeps turns 2 to 5
  // (s1, s2, s3). Up to March 2 keeps turns 1 to 3. Both bounds on March 2 keep turns 2 and 3.
  // alice1_ keeps s1's two turns. Sonnet keeps turns 2 and 3. April matches nothing.
  const Case cases[] = {
      {{"2025-03-02", "", 0, ""}, 4, 3},
      {{"", "2025-03-02", 0, ""}, 3, 2},
      {{"2025-03-02", "2025-03-02", 0, ""}, 2, 2},
      {{"", "", alice1_, ""}, 2, 1},
      {{"", "", 0, "claude-sonnet-4-5-20250929"}, 2, 2},
      {{"2025-04-01", "", 0, ""}, 0, 0},
  };
  for (const Case& c : cases) {
    UsageReport r = Build(c.filter);
    EXPECT_EQ(r.total.turns, c.turns) << c.filter.from_day << ".." << c.filter.to_day;
    EXPECT_EQ(r.total.sessions, c.sessions) << c.filter.from_day << ".." << c.filter.to_day;
  }
  UsageReport one = Build({"", "", alice1_, ""});
  ASSERT_EQ(one.machines.size(), 1u);
  EXPECT_EQ(one.machines[0].machine.hostname, "alice-laptop");
  // The models to choose from ignore the chosen model.
  EXPECT_EQ(Build({"", "", 0, "claude-haiku-4-5-20251001"}).all_models.size(), 3u);
}

TEST_F(UsageReportTest, CsvAndTextViews) {
  // Only bob's two March 3 turns fall in range.
  UsageReport r = Build({"2025-03-03", "2025-03-03", 0, ""});
  // Rows end in CRLF and cost has six decimals. The unpriced row reports $0 cost with its 100
  // tokens under unpriced_tokens.
  EXPECT_EQ(ViewCsv(r, ReportView::kModel),
            "model,priced,sessions,turns,input_tokens,output_tokens,cache_write_tokens,"
            "cache_read_tokens,total_tokens,cost_usd,unpriced_tokens\r\n"
            "claude-haiku-4-5-20251001,yes,1,1,0,200000,0,0,200000,1.000000,0\r\n"
            "<synthetic>,no,1,1,70,30,0,0,100,0.000000,100\r\n");
  std::string text = ViewText(r, ReportView::kDay);
  EXPECT_NE(text.find("DAY         SESSIONS  TURNS"), std::string::npos) << text;
  EXPECT_NE(text.find("$1.00"), std::string::npos) << text;
  // The overview covers the full range, so it shows the $5.05 total and names the unpriced model.
  std::string overview = OverviewText(Build({}), "r.db");
  EXPECT_NE(overview.find("\nturns       5\n"), std::string::npos) << overview;
  EXPECT_NE(overview.find("\nTokens by day (UTC) and model\n"), std::string::npos) << overview;
  EXPECT_NE(overview.find("$5.05 (an estimate at list prices; 100 tokens unpriced: <synthetic>)"),
            std::string::npos)
      << overview;
}

// 999.999 rounds to 1,000.00 before thousands are grouped. Amounts under a cent keep enough
// decimals to stay visible, as 0.0042 does.
TEST(FormatUsdTest, GroupsThousandsAndShowsSmallAmounts) {
  EXPECT_EQ(FormatUsd(0), "$0.00");
  EXPECT_EQ(FormatUsd(1234567.891), "$1,234,567.89");
  EXPECT_EQ(FormatUsd(0.0042), "$0.0042");
  EXPECT_EQ(FormatUsd(999.999), "$1,000.00");
}

}  // namespace
}  // namespace corvane::receiver
