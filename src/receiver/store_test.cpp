// The store's behaviour, run from one table of cases against both stores:
// an SQLite file and a database on a real PostgreSQL server. Then what only
// a shared database has to show: receivers writing at once, and a
// connection lost in the middle of a batch.
#include "receiver/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "receiver/postgres.h"
#include "receiver/postgres_for_tests.h"
#include "receiver/sqlite.h"
#include "receiver/usage_report.h"
#include "util/temp_dir.h"
#include "util/time.h"

namespace corvane::receiver {
namespace {

const KeyOwner kAlice{KeyId("alice-key-0123456789"), "alice"};
const KeyOwner kBob{KeyId("bob-key-0123456789ab"), ""};

parser::Turn Turn(std::string key, std::string at, std::string model, int64_t input,
                  int64_t output = 10, std::vector<parser::Tool> tools = {}) {
  parser::Turn t;
  t.DedupKey = std::move(key);
  t.OccurredAt = std::move(at);
  t.Model = std::move(model);
  t.InputTokens = input;
  t.OutputTokens = output;
  t.SourceLines = 1;
  t.ToolCalls = std::move(tools);
  return t;
}

parser::Tool Tool(std::string name, int64_t duration_ms, bool error = false) {
  static std::atomic<int> next{0};
  return {"tool-" + std::to_string(++next), std::move(name), "2025-03-01T10:00:00Z", duration_ms,
          error, 100};
}

parser::Session Session(std::string uuid, std::vector<parser::Turn> turns,
                        std::string project = "/src/app", std::string entrypoint = "cli") {
  parser::Session s;
  s.SessionUUID = std::move(uuid);
  s.ProjectPath = std::move(project);
  s.Source = entrypoint.empty() ? "scheduled" : "interactive";
  s.Entrypoint = std::move(entrypoint);
  s.Turns = std::move(turns);
  return s;
}

IngestBatch Batch(std::vector<parser::Session> sessions, std::vector<CronRun> runs = {}) {
  IngestBatch b;
  b.batch_id = "batch";
  b.agent_version = "0.1.0";
  b.sessions = std::move(sessions);
  b.cron_runs = std::move(runs);
  return b;
}

CronRun Cron(std::string uid, std::string started_at, int64_t exit_code) {
  return {std::move(uid), "nightly", "/srv", started_at, started_at, exit_code};
}

enum class Kind { kSqlite, kPostgres };

// A store of either kind, opened afresh, with a side door for counting rows.
class Backend {
 public:
  Backend(Kind kind, std::string target) : kind_(kind), target_(std::move(target)) {}

  Result<std::unique_ptr<Store>> Open(int connections = 4) const {
    return OpenStore(target_, StoreOptions{connections});
  }

  // One integer from `sql`, on a connection of the test's own.
  int64_t Count(const std::string& sql) const {
    if (kind_ == Kind::kSqlite) {
      auto db = Database::Open(target_, Database::Mode::kReadOnly);
      EXPECT_TRUE(db);
      auto stmt = (*db)->Prepare(sql);
      EXPECT_TRUE(stmt) << sql;
      auto row = stmt->Step();
      EXPECT_TRUE(row && *row) << sql;
      return stmt->ColumnInt(0);
    }
    auto conn = PgConnection::Connect(target_);
    EXPECT_TRUE(conn) << conn.error().message();
    auto rows = (*conn)->Query(sql);
    EXPECT_TRUE(rows) << sql << ": " << rows.error().message();
    return rows->Int(0, 0);
  }

  // Runs `sql` as is, as an administrator of the database would.
  void Exec(const std::string& sql) const {
    if (kind_ == Kind::kSqlite) {
      auto db = Database::Open(target_, Database::Mode::kReadWriteCreate);
      ASSERT_TRUE(db);
      ASSERT_TRUE((*db)->Exec(sql.c_str()));
      return;
    }
    auto conn = PgConnection::Connect(target_);
    ASSERT_TRUE(conn) << conn.error().message();
    auto st = (*conn)->Exec(sql);
    ASSERT_TRUE(st) << st.error().message();
  }

  Kind kind() const { return kind_; }
  const std::string& target() const { return target_; }

 private:
  Kind kind_ = Kind::kSqlite;
  std::string target_;
};

class StoreTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    std::string conninfo;
    if (GetParam() == Kind::kPostgres) {
      CORVANE_TEST_DATABASE(pg);
      conninfo = pg;
    }
    backend_ = std::make_unique<Backend>(
        GetParam(), GetParam() == Kind::kSqlite ? dir_.Join("r.db") : conninfo);
    auto store = backend_->Open();
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
  }

  IngestCounts Ingest(int64_t machine, const IngestBatch& batch) {
    auto counts = store_->Ingest(machine, batch, 0);
    EXPECT_TRUE(counts) << counts.error().message();
    return counts ? *counts : IngestCounts{};
  }

  TempDir dir_;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<Store> store_;
};

TEST_P(StoreTest, EnrolmentGivesOneIdPerKeyAndWorkstation) {
  auto first = store_->Enrol({"0.1.0", "amd64", "2.0", "box", "linux"}, kAlice);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, 1);
  // Again, with new versions: the same machine, refreshed.
  EXPECT_EQ(*store_->Enrol({"0.2.0", "amd64", "2.1", "box", "linux"}, kAlice), 1);
  EXPECT_EQ(*store_->Enrol({"0.1.0", "arm64", "", "box", "linux"}, kAlice), 2);
  EXPECT_EQ(*store_->Enrol({"0.1.0", "amd64", "", "box", "linux"}, kBob), 3);
  EXPECT_EQ(backend_->Count("SELECT count(*) FROM machines"), 3);
  EXPECT_EQ(backend_->Count("SELECT count(*) FROM machines WHERE agent_version = '0.2.0'"), 1);

  EXPECT_EQ(*store_->CheckMachine(1, kAlice), MachineAccess::kOwned);
  EXPECT_EQ(*store_->CheckMachine(1, kBob), MachineAccess::kOtherKey);
  EXPECT_EQ(*store_->CheckMachine(9, kAlice), MachineAccess::kUnknown);
}

TEST_P(StoreTest, TurnsAndCronRunsAreStoredOnceAndDuplicatesCounted) {
  int64_t m = *store_->Enrol({"0.1.0", "amd64", "", "box", "linux"}, kAlice);
  int64_t other = *store_->Enrol({"0.1.0", "amd64", "", "box2", "linux"}, kAlice);
  IngestBatch batch = Batch(
      {Session("s1", {Turn("a", "2025-03-01T10:00:00Z", "m", 100, 10, {Tool("Bash", 40)}),
                      Turn("b", "2025-03-01T11:00:00Z", "m", 200)}),
       Session("s2", {Turn("c", "2025-03-02T10:00:00Z", "m", 300, 10,
                           {Tool("Read", 5), Tool("Bash", 60, true)})})},
      {Cron("r1", "2025-03-01T02:00:00Z", 0)});
  IngestCounts first = Ingest(m, batch);
  EXPECT_EQ(first.accepted, 4);
  EXPECT_EQ(first.duplicates, 0);
  EXPECT_EQ(first.sessions, 2);
  EXPECT_EQ(first.tool_calls, 3);
  EXPECT_EQ(first.cron_runs, 1);

  IngestCounts again = Ingest(m, batch);
  EXPECT_EQ(again.accepted, 0);
  EXPECT_EQ(again.duplicates, 4);
  EXPECT_EQ(again.tool_calls, 0);

  // One new turn beside two old ones, a key repeated inside the batch, and
  // the same keys for another machine, which are its own.
  IngestCounts partly = Ingest(m, Batch({Session("s1", {Turn("a", "2025-03-01T10:00:00Z", "m", 1),
                                                        Turn("d", "2025-03-03T10:00:00Z", "m", 1),
                                                        Turn("d", "2025-03-03T10:00:00Z", "m", 1)})},
                                        {Cron("r1", "x", 0), Cron("r2", "2025-03-02T02:00:00Z", 3)}));
  EXPECT_EQ(partly.accepted, 2);
  EXPECT_EQ(partly.duplicates, 3);
  EXPECT_EQ(Ingest(other, batch).accepted, 4);

  EXPECT_EQ(backend_->Count("SELECT count(*) FROM turns"), 7);
  EXPECT_EQ(backend_->Count("SELECT count(*) FROM tool_calls"), 6);
  EXPECT_EQ(backend_->Count("SELECT count(*) FROM cron_runs"), 3);
  EXPECT_EQ(backend_->Count("SELECT count(*) FROM sessions"), 4);
  EXPECT_EQ(backend_->Count("SELECT count(*) FROM batches"), 4);
  EXPECT_EQ(backend_->Count("SELECT sum(duplicates) FROM batches"), 7);
}

TEST_P(StoreTest, ASessionKeepsTheFirstPathAndEntrypointItWasSent) {
  int64_t m = *store_->Enrol({"0.1.0", "amd64", "", "box", "linux"}, kAlice);
  Ingest(m, Batch({Session("s", {Turn("1", "2025-03-01T10:00:00Z", "m", 1)}, "", "")}));
  Ingest(m, Batch({Session("s", {Turn("2", "2025-03-01T10:00:00Z", "m", 1)}, "/first", "cli")}));
  Ingest(m, Batch({Session("s", {Turn("3", "2025-03-01T10:00:00Z", "m", 1)}, "/second", "sdk")}));
  auto rows = store_->LoadUsage({}, 0);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->sessions.size(), 1u);
  EXPECT_EQ(rows->sessions[0].project_path, "/first");
  EXPECT_EQ(rows->sessions[0].source, "interactive");
  EXPECT_EQ(backend_->Count("SELECT count(*) FROM sessions WHERE entrypoint = 'cli'"), 1);
}

TEST_P(StoreTest, ABatchThatFailsHalfWayLeavesNothingAndCanBeSentAgain) {
  int64_t m = *store_->Enrol({"0.1.0", "amd64", "", "box", "linux"}, kAlice);
  IngestBatch batch = Batch({Session("s1", {Turn("a", "2025-03-01T10:00:00Z", "m", 100, 10,
                                                 {Tool("Bash", 40)}),
                                            Turn("b", "2025-03-01T11:00:00Z", "m", 200)})},
                            {Cron("r1", "2025-03-01T02:00:00Z", 0)});
  store_->SetMidBatchHook([] { return Status(Fail("disk on fire")); });
  auto failed = store_->Ingest(m, batch, 0);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("disk on fire"), std::string::npos);
  EXPECT_FALSE(IsStoreUnavailable(failed.error()));
  for (const char* table : {"sessions", "turns", "tool_calls", "cron_runs", "batches"}) {
    EXPECT_EQ(backend_->Count(std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
  store_->SetMidBatchHook(nullptr);
  EXPECT_EQ(Ingest(m, batch).accepted, 3);
  EXPECT_EQ(backend_->Count("SELECT count(*) FROM tool_calls"), 1);
}

// JSON may carry \u0000, which PostgreSQL text cannot hold.
TEST_P(StoreTest, TextWithANulCharacterIsStored) {
  int64_t m = *store_->Enrol({"0.1.0", "amd64", "", "box", "linux"}, kAlice);
  std::string odd("a\0b\"{}\\,", 8);
  IngestCounts counts = Ingest(
      m, Batch({Session(odd, {Turn(odd, "2025-03-01T10:00:00Z", odd, 1, 1, {Tool(odd, 1)})}, odd)}));
  EXPECT_EQ(counts.accepted, 1);
  EXPECT_EQ(Ingest(m, Batch({Session(odd, {Turn(odd, "2025-03-01T10:00:00Z", odd, 1)})})).duplicates,
            1);
  EXPECT_EQ(backend_->Count("SELECT count(*) FROM tool_calls"), 1);
}

TEST_P(StoreTest, BackfillAndHeartbeatAreRecordedOnTheMachine) {
  int64_t m = *store_->Enrol({"0.1.0", "amd64", "2.0", "box", "linux"}, kBob);
  ASSERT_TRUE(store_->RecordBackfill(m, {"", 3, 7, "running"}));
  ASSERT_TRUE(store_->RecordHeartbeat(m, {"0.1.1", "2.1"}));
  auto rows = store_->LoadUsage({}, 0);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->machines.size(), 1u);
  const MachineRow& row = rows->machines[0];
  EXPECT_EQ(row.owner, "key " + kBob.id);
  EXPECT_EQ(row.backfill_status, "running");
  EXPECT_EQ(row.backfill_files_done, 3);
  EXPECT_EQ(row.backfill_files_total, 7);
  EXPECT_EQ(row.agent_version, "0.1.1");
  EXPECT_EQ(row.claude_code_version, "2.1");
  EXPECT_FALSE(row.heartbeat_at.empty());
}

TEST_P(StoreTest, ADatabaseOfANewerSchemaIsRefused) {
  store_.reset();
  backend_->Exec(GetParam() == Kind::kSqlite ? "PRAGMA user_version = 99"
                                             : "UPDATE corvane_schema SET version = 99");
  for (bool read_only : {false, true}) {
    auto store = read_only ? OpenStoreReadOnly(backend_->target()) : backend_->Open();
    ASSERT_FALSE(store) << read_only;
    EXPECT_NE(store.error().message().find(read_only ? "schema version 2" : "has schema version 99"),
              std::string::npos)
        << store.error().message();
  }
}

TEST_P(StoreTest, AReportStoreReadsWhatTheReceiverStored) {
  int64_t m = *store_->Enrol({"0.1.0", "amd64", "", "box", "linux"}, kAlice);
  Ingest(m, Batch({Session("s", {Turn("1", "2025-03-01T10:00:00Z", "m", 5)})}));
  auto reader = OpenStoreReadOnly(backend_->target());
  ASSERT_TRUE(reader) << reader.error().message();
  auto report = (*reader)->LoadReport();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->usage_total.input_tokens, 5);
  EXPECT_EQ(report->owners.at(0).owner, "alice");
}

INSTANTIATE_TEST_SUITE_P(BothStores, StoreTest,
                         ::testing::Values(Kind::kSqlite, Kind::kPostgres),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           return info.param == Kind::kSqlite ? "Sqlite" : "Postgres";
                         });

// Usage that shows where two databases could disagree: times with offsets
// that move a turn across UTC midnight, a time that does not parse, token
// sums past 2^32, tools tied in their counts, an owner without a label, a
// prompt over the long-context threshold, cron runs of several days.
void FillTrickyCorpus(Store& store) {
  int64_t a = *store.Enrol({"0.1.0", "amd64", "2.0", "alice-box", "linux"}, kAlice);
  int64_t b = *store.Enrol({"0.1.0", "arm64", "", "bob-mac", "darwin"}, kBob);
  const int64_t big = int64_t{3} << 31;
  for (int i = 0; i < 3; ++i) {
    std::string n = std::to_string(i);
    ASSERT_TRUE(store.Ingest(
        a,
        Batch({Session("a" + n,
                       {Turn("t1" + n, "2025-03-01T23:30:00-02:00", "claude-sonnet-4-5", big, big,
                             {Tool("Bash", 40 + i), Tool("Read", 7, i == 1)}),
                        Turn("t2" + n, "2025-03-01T00:30:00.5+01:00", "claude-haiku-4-5", 300'000),
                        Turn("t3" + n, "not a time", "claude-haiku-4-5", 1, 2, {Tool("Edit", 0)})},
                       "/src/app"),
               Session("b" + n, {Turn("t4" + n, "2025-03-02T12:00:00Z", "other-model", 7)}, "h4sh",
                       "")},
              {Cron("r" + n, "2025-03-0" + std::to_string(i + 1) + "T02:00:00Z", i)}),
        0));
    ASSERT_TRUE(store.Ingest(
        b, Batch({Session("c" + n, {Turn("t5" + n, "2025-03-02T00:00:00Z", "claude-haiku-4-5", 9,
                                         9, {Tool("Grep", 3), Tool("Glob", 3)})})}),
        0));
  }
  ASSERT_TRUE(store.RecordBackfill(b, {"", 1, 2, "complete"}));
}

// What a person sees, with the times that depend on the clock taken out.
std::string Everything(Store& store, const UsageFilter& filter) {
  std::string out;
  auto report = store.LoadReport();
  EXPECT_TRUE(report) << report.error().message();
  if (report) out += RenderReport(*report, "db");
  const Pricing& pricing = Pricing::Default();
  auto rows = store.LoadUsage(filter, pricing.long_context_threshold());
  EXPECT_TRUE(rows) << rows.error().message();
  if (!rows) return out;
  for (MachineRow& m : rows->machines) m.enrolled_at = m.last_seen_at = m.heartbeat_at = m.backfill_at = "";
  UsageReport usage = BuildUsageReport(*rows, filter, pricing, ParseRfc3339("2025-03-05T00:00:00Z"));
  out += UsageReportJson(usage, 100);
  for (ReportView view : {ReportView::kDay, ReportView::kPerson, ReportView::kMachine,
                          ReportView::kProject, ReportView::kModel, ReportView::kSession}) {
    out += ViewCsv(usage, view);
  }
  return out;
}

TEST(StoresAgreeTest, BothStoresGiveTheSameFigures) {
  CORVANE_TEST_DATABASE(conninfo);
  TempDir dir;
  auto sqlite = OpenStore(dir.Join("r.db"));
  auto pg = OpenStore(conninfo);
  ASSERT_TRUE(sqlite && pg);
  FillTrickyCorpus(**sqlite);
  FillTrickyCorpus(**pg);
  const UsageFilter filters[] = {
      {}, {"2025-03-02", "2025-03-02", 0, ""}, {"", "", 2, ""}, {"", "2025-03-01", 0, "claude-haiku-4-5"}};
  for (const UsageFilter& f : filters) {
    std::string from_sqlite = Everything(**sqlite, f);
    EXPECT_NE(from_sqlite.find("alice"), std::string::npos);
    EXPECT_EQ(Everything(**pg, f), from_sqlite) << f.from_day << ".." << f.to_day;
  }
}

// Several receivers on one database, each with several workers, storing
// overlapping batches of one machine at once.
TEST(PostgresStoreTest, ReceiversSharingADatabaseStoreEveryTurnOnce) {
  CORVANE_TEST_DATABASE(conninfo);
  constexpr int kReceivers = 2;
  constexpr int kWorkers = 3;
  constexpr int kBatches = 12;
  constexpr int kTurnsPerBatch = 20;
  std::vector<std::unique_ptr<Store>> receivers;
  for (int i = 0; i < kReceivers; ++i) {
    auto store = OpenStore(conninfo, StoreOptions{kWorkers});
    ASSERT_TRUE(store) << store.error().message();
    receivers.push_back(std::move(*store));
  }
  // Every worker of every receiver enrols the workstation: one machine.
  std::vector<std::thread> threads;
  std::vector<int64_t> ids(kReceivers * kWorkers);
  for (int i = 0; i < kReceivers * kWorkers; ++i) {
    threads.emplace_back([&, i] {
      auto id = receivers[i % kReceivers]->Enrol({"0.1.0", "amd64", "", "box", "linux"}, kAlice);
      ids[i] = id ? *id : -1;
    });
  }
  for (auto& t : threads) t.join();
  threads.clear();
  EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.end()), std::set<int64_t>{1});

  // Batch k holds turns k*10 .. k*10+19, so that each overlaps the next;
  // every worker sends every batch, starting at a different one.
  std::atomic<int64_t> accepted{0}, duplicates{0}, failures{0};
  for (int w = 0; w < kReceivers * kWorkers; ++w) {
    threads.emplace_back([&, w] {
      for (int j = 0; j < kBatches; ++j) {
        int k = (j + w * 5) % kBatches;
        std::vector<parser::Turn> turns;
        for (int t = 0; t < kTurnsPerBatch; ++t) {
          int n = k * kTurnsPerBatch / 2 + t;
          turns.push_back(Turn("k" + std::to_string(n), "2025-03-01T10:00:00Z", "m", n, 1,
                               {Tool("Bash", n)}));
        }
        auto counts = receivers[w % kReceivers]->Ingest(
            1, Batch({Session("s" + std::to_string(k % 3), std::move(turns))},
                     {Cron("r" + std::to_string(k), "2025-03-01T02:00:00Z", 0)}),
            0);
        if (!counts) {
          ++failures;
          continue;
        }
        accepted += counts->accepted;
        duplicates += counts->duplicates;
      }
    });
  }
  for (auto& t : threads) t.join();
  const int64_t distinct_turns = (kBatches + 1) * kTurnsPerBatch / 2;
  const int64_t sent = int64_t{kReceivers} * kWorkers * kBatches * (kTurnsPerBatch + 1);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(accepted, distinct_turns + kBatches);
  EXPECT_EQ(accepted + duplicates, sent);
  auto report = receivers[0]->LoadReport();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->usage_total.turns, distinct_turns);
  EXPECT_EQ(report->tools_total.calls, distinct_turns);
  EXPECT_EQ(report->cron_total.runs, kBatches);
  EXPECT_EQ(report->sessions, 3);
}

// The database connection ends (an administrator's pg_terminate_backend)
// while a batch is being written: the batch fails as one the agent may
// send again, nothing of it stays, and the next try, on a new connection,
// stores it whole.
TEST(PostgresStoreTest, AConnectionLostMidBatchLeavesNothingAndTheRetryStoresAll) {
  CORVANE_TEST_DATABASE(conninfo);
  auto store = OpenStore(conninfo, StoreOptions{2});
  ASSERT_TRUE(store) << store.error().message();
  int64_t m = *(*store)->Enrol({"0.1.0", "amd64", "", "box", "linux"}, kAlice);
  IngestBatch batch = Batch({Session("s", {Turn("a", "2025-03-01T10:00:00Z", "m", 1, 1,
                                                {Tool("Bash", 1)}),
                                           Turn("b", "2025-03-01T10:00:00Z", "m", 2)})},
                            {Cron("r", "2025-03-01T02:00:00Z", 0)});
  int terminated = 0;
  (*store)->SetMidBatchHook([&]() -> Status {
    auto n = TestPostgres::Shared()->TerminateReceiverConnections(conninfo);
    if (!n) return std::unexpected(n.error());
    terminated = *n;
    return Ok();
  });
  auto failed = (*store)->Ingest(m, batch, 0);
  ASSERT_FALSE(failed);
  EXPECT_GE(terminated, 1);
  EXPECT_TRUE(IsStoreUnavailable(failed.error())) << failed.error().message();
  EXPECT_EQ(failed.error().message().find("password"), std::string::npos);

  Backend check(Kind::kPostgres, conninfo);
  for (const char* table : {"sessions", "turns", "tool_calls", "cron_runs", "batches"}) {
    EXPECT_EQ(check.Count(std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
  (*store)->SetMidBatchHook(nullptr);
  auto retried = (*store)->Ingest(m, batch, 0);
  ASSERT_TRUE(retried) << retried.error().message();
  EXPECT_EQ(retried->accepted, 3);
  EXPECT_EQ(retried->duplicates, 0);
  EXPECT_EQ(check.Count("SELECT count(*) FROM tool_calls"), 1);
}

TEST(PostgresStoreTest, AnUnreachableServerIsAnErrorWithoutThePassword) {
  auto store = OpenStore("postgres://corvane:s3cret-pw@127.0.0.1:1/nothing?connect_timeout=2");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message().find("s3cret-pw"), std::string::npos)
      << store.error().message();
  EXPECT_NE(store.error().message().find("127.0.0.1"), std::string::npos);
}

TEST(StoreTargetTest, DbValuesNamePostgresOrAFile) {
  struct Case {
    const char* db;
    bool postgres;
    const char* described;  // a piece of DescribeStore's text ("" for the value itself)
  };
  const Case cases[] = {
      {"corvane-receiver.db", false, ""},
      {"/var/lib/corvane/r.db", false, ""},
      {"./host=x.db", false, ""},
      {"postgres://corvane:pw@db.example:5433/usage", true, "host=db.example port=5433"},
      {"postgresql://corvane@db.example/usage?sslmode=require", true, "sslmode=require"},
      {"host=db.example dbname=usage user=corvane password=pw", true, "dbname=usage"},
      {"  dbname = usage", true, "dbname=usage"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPostgresTarget(c.db), c.postgres) << c.db;
    std::string described = DescribeStore(c.db);
    if (*c.described == '\0') {
      EXPECT_EQ(described, c.db);
    } else {
      EXPECT_NE(described.find(c.described), std::string::npos) << described;
    }
    EXPECT_EQ(described.find("pw"), std::string::npos) << described;
  }
  // Text libpq cannot parse still loses its password.
  EXPECT_EQ(RedactConninfo("host=x password=hunter2 'unclosed").find("hunter2"),
            std::string::npos);
  EXPECT_EQ(RedactConninfo("postgres://u:hunter2@h:bad-port/d").find("hunter2"),
            std::string::npos);
}

}  // namespace
}  // namespace corvane::receiver
