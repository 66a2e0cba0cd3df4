/*
 * Checks the exact text of rendered reports built from a real store in a temporary folder, as well
 * as how stores are opened and upgraded and how timestamps map to UTC days. Each ReportTest opens
 * a fresh store and enrols one machine under kOwner before its body runs, and Ingest sends batches
 * for that machine. Most expected strings are complete reports, so any change to column widths,
 * alignment, ordering or section notes must show up in them. The StoreOpen tests reach the SQLite
 * file directly through Database to build foreign or older-schema files.
 */
#include "receiver/report.h"

#include <gtest/gtest.h>

#include "receiver/sqlite.h"
#include "receiver/store.h"
#include "util/temp_dir.h"

namespace corvane::receiver {
namespace {

// Every turn gets one source line; fields not passed keep their defaults.
parser::Turn MakeTurn(std::string key, std::string at, std::string model, int64_t input,
                      int64_t output, int64_t cache_write, int64_t cache_read) {
  parser::Turn t;
  t.DedupKey = std::move(key);
  t.OccurredAt = std::move(at);
  t.Model = std::move(model);
  t.InputTokens = input;
  t.OutputTokens = output;
  t.CacheWriteTokens = cache_write;
  t.CacheReadTokens = cache_read;
  t.SourceLines = 1;
  return t;
}

parser::Tool MakeTool(std::string id, std::string name, int64_t duration_ms, bool is_error) {
  return {std::move(id), std::move(name), "2025-03-01T10:00:00Z", duration_ms, is_error, 10};
}

// The label "team-a" is the owner name that the report prints.
const KeyOwner kOwner = {KeyId("team-key-0123456789"), "team-a"};

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp ends the test before its body runs, so store_ and machine_ are set
    // whenever a body runs.
    auto store = OpenStore(path_);
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    auto id = store_->Enrol({"0.1.0", "amd64", "", "box", "linux"}, kOwner);
    ASSERT_TRUE(id);
    machine_ = *id;
  }

  void Ingest(IngestBatch batch) {
    batch.batch_id = "b";
    // The last argument is the screening rejection count, the same value the server passes as
    // rejections.count; 0 means nothing was rejected.
    auto counts = store_->Ingest(machine_, batch, 0);
    ASSERT_TRUE(counts) << counts.error().message();
  }

  TempDir dir_;
  // Members are initialised in declaration order, so dir_ must stay above path_, which is joined
  // from it.
  std::string path_ = dir_.Join("r.db");
  std::unique_ptr<Store> store_;
  int64_t machine_ = 0;
};

// Even with no turns, the enrolled machine's owner gets a row of zeros, while the other sections
// print their notes.
TEST_F(ReportTest, EmptyDatabase) {
  auto report = store_->LoadReport();
  ASSERT_TRUE(report);
  EXPECT_EQ(RenderReport(*report, "r.db"),
            "Receiver report for r.db\n"
            "\n"
            "machines    1\n"
            "sessions    0 (0 interactive, 0 scheduled)\n"
            "turns       0\n"
            "tool calls  0 (0 errors)\n"
            "cron runs   0 (0 failed)\n"
            "\n"
            "Tokens by day (UTC) and model\n"
            "(no turns stored)\n"
            "\n"
            "Tokens by key owner\n"
            "OWNER   MACHINES  SESSIONS  TURNS  INPUT  OUTPUT  CACHE WRITE  CACHE READ\n"
            "team-a         1         0      0      0       0            0           0\n"
            "\n"
            "Tool calls\n"
            "(no tool calls stored)\n"
            "\n"
            "Cron runs\n"
            "(no cron runs stored)\n");
}

TEST_F(ReportTest, TokensByDayAndModelToolsAndCronRuns) {
  IngestBatch batch;
  parser::Session a;
  a.SessionUUID = "a";
  a.Source = "interactive";
  // m1 at 10:00Z and m3 at 12:00Z fall on 2025-03-01, m2 falls on 2025-03-02, and m4's "yesterday"
  // gives day "", which sorts first and prints as "unknown".
  a.Turns.push_back(MakeTurn("m1", "2025-03-01T10:00:00Z", "model-a", 100, 10, 1000, 5000));
  a.Turns.back().ToolCalls = {MakeTool("t1", "Bash", 100, false), MakeTool("t2", "Bash", 300, true),
                              MakeTool("t3", "Read", 0, false)};
  // 23:30 at -02:00 is the next day in UTC.
  a.Turns.push_back(MakeTurn("m2", "2025-03-01T23:30:00-02:00", "model-a", 1, 2, 3, 4));
  a.Turns.back().ToolCalls = {MakeTool("t4", "Bash", 200, false),
                              MakeTool("t5", "Bash", 1000, false)};
  parser::Session b;
  b.SessionUUID = "b";
  b.Source = "scheduled";
  b.Entrypoint = "sdk-cli";
  // The escape byte in this model name must reach the table as "?".
  b.Turns.push_back(MakeTurn("m3", "2025-03-01T12:00:00.123Z", "model-b\x1b[2J", 7, 8, 9, 10));
  b.Turns.push_back(MakeTurn("m4", "yesterday", "model-a", 1, 1, 1, 1));
  batch.sessions = {a, b};
  // The exit codes are 0, 2 and 0, so nightly shows 2 runs with 1 failed; jobs are sorted by name,
  // so backup comes first.
  batch.cron_runs = {{"r1", "nightly", "/", "", "", 0},
                     {"r2", "nightly", "/", "", "", 2},
                     {"r3", "backup", "/", "", "", 0}};
  Ingest(batch);

  auto report = store_->LoadReport();
  ASSERT_TRUE(report) << report.error().message();
  // With four measured durations, the median is the mean of the two middle ones: (200 + 300) / 2.
  EXPECT_EQ(report->tools_total.median_ms, 250);  // of 100, 200, 300, 1000; Read's 0 unmeasured
  // The totals add the four turns, for example input 100 + 1 + 7 + 1 = 109. The error rates are
  // Bash 1/4 = 25.0% and all tools 1/5 = 20.0%.
  EXPECT_EQ(RenderReport(*report, "r.db"),
            "Receiver report for r.db\n"
            "\n"
            "machines    1\n"
            "sessions    2 (1 interactive, 1 scheduled)\n"
            "turns       4\n"
            "tool calls  5 (1 errors)\n"
            "cron runs   3 (1 failed)\n"
            "\n"
            "Tokens by day (UTC) and model\n"
            "DAY         MODEL        SESSIONS  TURNS  INPUT  OUTPUT  CACHE WRITE  CACHE READ\n"
            "unknown     model-a             1      1      1       1            1           1\n"
            "2025-03-01  model-a             1      1    100      10         1000        5000\n"
            "2025-03-01  model-b?[2J         1      1      7       8            9          10\n"
            "2025-03-02  model-a             1      1      1       2            3           4\n"
            "TOTAL                           2      4    109      21         1013        5015\n"
            "\n"
            "Tokens by key owner\n"
            "OWNER   MACHINES  SESSIONS  TURNS  INPUT  OUTPUT  CACHE WRITE  CACHE READ\n"
            "team-a         1         2      4    109      21         1013        5015\n"
            "\n"
            "Tool calls\n"
            "TOOL   CALLS  ERRORS  ERROR RATE  MEDIAN MS\n"
            "Bash       4       1       25.0%        250\n"
            "Read       1       0        0.0%          -\n"
            "TOTAL      5       1       20.0%        250\n"
            "\n"
            "Cron runs\n"
            "JOB      RUNS  FAILED\n"
            "backup      1       0\n"
            "nightly     2       1\n"
            "TOTAL       3       1\n");
}

// All three batches send the same session UUID with new dedup keys, so each turn is stored and one
// session row is updated. Empty path and entrypoint values are filled by the second batch, but its
// "/p" is not replaced by the third. The source does change, to scheduled.
TEST_F(ReportTest, SessionKeepsTheFirstPathAndEntrypointItWasSent) {
  parser::Session s;
  s.SessionUUID = "s";
  s.Source = "interactive";
  s.Turns.push_back(MakeTurn("m1", "2025-03-01T10:00:00Z", "m", 1, 1, 1, 1));
  IngestBatch first;
  first.sessions = {s};
  Ingest(first);
  s.ProjectPath = "/p";
  s.Entrypoint = "sdk-cli";
  s.Source = "scheduled";
  s.Turns[0].DedupKey = "m2";
  IngestBatch second;
  second.sessions = {s};
  Ingest(second);
  s.ProjectPath = "/other";
  s.Turns[0].DedupKey = "m3";
  IngestBatch third;
  third.sessions = {s};
  Ingest(third);
  auto report = store_->LoadReport();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->sessions, 1);
  EXPECT_EQ(report->scheduled_sessions, 1);
  // The store is closed before the file is opened again read-only to inspect the row.
  store_.reset();
  auto db = Database::Open(path_, Database::Mode::kReadOnly);
  ASSERT_TRUE(db);
  auto stmt = (*db)->Prepare("SELECT project_path, entrypoint FROM sessions");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(*stmt->Step());
  EXPECT_EQ(stmt->ColumnText(0), "/p");
  EXPECT_EQ(stmt->ColumnText(1), "sdk-cli");
}

TEST(StoreOpenTest, RefusesWhatIsNotAReceiverDatabase) {
  TempDir dir;
  // A missing file is reported as not existing and is not created.
  auto missing = OpenStoreReadOnly(dir.Join("missing.db"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist()) << missing.error().message();

  // Another program's database is neither reported on nor written to.
  std::string foreign = dir.Join("foreign.db");
  {
    // The scope closes this connection before OpenStore opens the same file.
    auto db = Database::Open(foreign, Database::Mode::kReadWriteCreate);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("CREATE TABLE notes (text TEXT)"));
  }
  auto opened = OpenStore(foreign);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().message().find("not a receiver database"), std::string::npos);
  EXPECT_FALSE(OpenStoreReadOnly(foreign));

  std::string junk = dir.Write("junk.db", "this is not SQLite at all, just some text to be refused");
  EXPECT_FALSE(OpenStore(junk));
  EXPECT_FALSE(OpenStoreReadOnly(junk));
}

// Drops the owner columns and sets user_version to 1 to make the earlier schema. OpenStore must
// then upgrade the file and leave the machine unowned until a key claims it.
TEST(StoreOpenTest, UpgradesADatabaseWhoseMachinesHadNoOwners) {
  TempDir dir;
  std::string path = dir.Join("old.db");
  {
    // The earlier schema: machines without key_id and key_label.
    auto store = OpenStore(path);
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->Enrol({"0.1.0", "amd64", "", "box", "linux"}, kOwner));
    store->reset();
    auto db = Database::Open(path, Database::Mode::kReadWriteCreate);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("DROP INDEX machines_by_owner; ALTER TABLE machines DROP COLUMN key_id;"
                            "ALTER TABLE machines DROP COLUMN key_label; PRAGMA user_version = 1"));
  }
  auto store = OpenStore(path);
  ASSERT_TRUE(store) << store.error().message();
  // The first key to write for the machine claims it; others are refused.
  const KeyOwner other = {KeyId("other-key-0123456789"), "other"};
  // The first key to check a machine claims it, so kOwner, which enrolled the machine, is refused
  // afterwards.
  auto first = (*store)->CheckMachine(1, other);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, MachineAccess::kOwned);
  EXPECT_EQ(*(*store)->CheckMachine(1, kOwner), MachineAccess::kOtherKey);
  EXPECT_EQ(*(*store)->CheckMachine(2, kOwner), MachineAccess::kUnknown);
  auto report = (*store)->LoadReport();
  ASSERT_TRUE(report);
  // The report names the machine's owner by the claiming key's label.
  ASSERT_EQ(report->owners.size(), 1u);
  EXPECT_EQ(report->owners[0].owner, "other");
}

// The offset is applied before the date is taken, so 00:30 at +01:00 is the previous day in UTC. A
// date without a time, or an empty text, gives "".
TEST(UtcDayTest, UsesTheUtcDate) {
  EXPECT_EQ(UtcDay("2025-03-01T10:00:00Z"), "2025-03-01");
  EXPECT_EQ(UtcDay("2025-03-01T23:30:00-02:00"), "2025-03-02");
  EXPECT_EQ(UtcDay("2025-03-01T00:30:00.5+01:00"), "2025-02-28");
  EXPECT_EQ(UtcDay(""), "");
  EXPECT_EQ(UtcDay("2025-03-01"), "");
}

}  // namespace
}  // namespace corvane::receiver
