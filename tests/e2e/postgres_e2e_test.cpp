// corvane-receiver on PostgreSQL as a company runs it: two receivers in
// front of one database, real agents uploading through both at once, and
// the database connection ended in the middle of a batch.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "agent_runner.h"
#include "background_receiver.h"
#include "parser/sample.h"
#include "receiver/postgres.h"
#include "receiver/postgres_for_tests.h"
#include "util/temp_dir.h"

namespace corvane::e2e {
namespace {

constexpr const char* kAliceKey = "alice-key-0123456789abcdef";
constexpr const char* kBobKey = "bob-key-0123456789abcdef01";

RunResult RunReceiver(const std::vector<std::string>& args) {
  RunOptions o;
  o.timeout_seconds = 30;
  return RunBinary(BackgroundReceiver::Binary(), args, o);
}

// The figures of the report's tables that do not depend on when things
// happened or which id a machine got.
std::string Figures(const std::string& db) {
  std::string out;
  for (const char* view : {"day", "person", "project", "model"}) {
    RunResult r = RunReceiver({"report", "--db", db, "--by", view, "--format", "csv"});
    EXPECT_EQ(r.code, 0) << r.err;
    out += r.out;
  }
  return out;
}

// The sum of "accepted=N" over an agent's output.
int64_t Accepted(const std::string& out) {
  int64_t sum = 0;
  std::regex re(R"(accepted=(\d+))");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator();
       ++it) {
    sum += std::stoll((*it)[1]);
  }
  return sum;
}

struct Workstation {
  std::string key;
  std::string claude;
  int64_t turns = 0;
};

// Enrols an agent home for `w` through `url` and returns the options that
// run it.
RunOptions Enrolled(const std::string& home, const Workstation& w, const std::string& url) {
  RunOptions o;
  o.env["HOME"] = home;
  o.env["CORVANE_TEST_NO_BACKOFF"] = "1";
  o.timeout_seconds = 120;
  RunResult r = RunAgent({"enroll", "--key", w.key, "--endpoint", url, "--claude-dir", w.claude}, o);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  return o;
}

// A second agent process for the same enrolment: the same configuration
// (machine id and key) with a sync state of its own.
RunOptions Twin(const RunOptions& original, const std::string& home) {
  std::filesystem::create_directories(home + "/.corvane");
  std::filesystem::copy_file(original.env.at("HOME") + "/.corvane/config.json",
                             home + "/.corvane/config.json");
  RunOptions o = original;
  o.env["HOME"] = home;
  return o;
}

TEST(PostgresReceiversTest, TwoReceiversAndFourAgentsStoreEveryTurnOnce) {
  CORVANE_TEST_DATABASE(conninfo);
  TempDir dir;
  std::string keys = WriteKeysFile(dir.path(), {std::string(kAliceKey) + " alice@example.com",
                                                std::string(kBobKey) + " bob"});
  std::vector<Workstation> stations = {{kAliceKey, dir.Join("claude-a")},
                                       {kBobKey, dir.Join("claude-b")}};
  for (size_t i = 0; i < stations.size(); ++i) {
    parser::SampleOptions sample;
    sample.seed = 11 + i;
    sample.total_bytes = 600 << 10;
    auto summary = parser::WriteSampleClaudeDir(stations[i].claude, sample);
    ASSERT_TRUE(summary) << summary.error().message();
    stations[i].turns = summary->turns;
  }

  // Small batches, so that the two receivers' transactions interleave.
  const std::vector<std::string> common = {"--listen", "127.0.0.1:0", "--keys-file", keys,
                                           "--batch-max", "20", "--db-connections", "3"};
  std::vector<std::unique_ptr<BackgroundReceiver>> receivers;
  for (int i = 0; i < 2; ++i) {
    std::string out = dir.Join("receiver" + std::to_string(i));
    std::filesystem::create_directories(out);
    std::vector<std::string> args = common;
    args.insert(args.end(), {"--db", conninfo});
    receivers.push_back(std::make_unique<BackgroundReceiver>());
    ASSERT_TRUE(receivers.back()->Start(args, out)) << receivers.back()->error();
    EXPECT_NE(receivers.back()->Output().find("database: postgres: user=postgres dbname=test_"),
              std::string::npos)
        << receivers.back()->Output();
  }

  // Each workstation enrols once; two agent processes per enrolment send
  // the same transcripts, one through each receiver, all four at once.
  std::vector<RunOptions> agents;
  std::vector<std::string> endpoints;
  for (size_t i = 0; i < stations.size(); ++i) {
    std::string home = dir.Join("home" + std::to_string(i));
    RunOptions first = Enrolled(home, stations[i], receivers[i]->url());
    agents.push_back(first);
    endpoints.push_back(receivers[0]->url());
    agents.push_back(Twin(first, home + "-twin"));
    endpoints.push_back(receivers[1]->url());
  }
  std::vector<RunResult> results(agents.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < agents.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = RunAgent({"once", "--endpoint", endpoints[i]}, agents[i]); });
  }
  for (auto& t : threads) t.join();

  auto admin = receiver::PgConnection::Connect(conninfo);
  ASSERT_TRUE(admin) << admin.error().message();
  for (size_t i = 0; i < stations.size(); ++i) {
    const RunResult& a = results[2 * i];
    const RunResult& b = results[2 * i + 1];
    EXPECT_EQ(a.code, 0) << a.out << a.err;
    EXPECT_EQ(b.code, 0) << b.out << b.err;
    // Between them the twins stored each turn once; the rest they were
    // told was there already.
    EXPECT_EQ(Accepted(a.out) + Accepted(b.out), stations[i].turns) << a.out << "\n" << b.out;
    auto rows = (*admin)->Query(
        "SELECT count(*), count(DISTINCT t.dedup_key), count(DISTINCT t.machine_id) "
        "FROM turns t JOIN machines m ON m.id = t.machine_id WHERE m.key_label = $1",
        receiver::PgParams{i == 0 ? "alice@example.com" : "bob"});
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(rows->Int(0, 0), stations[i].turns);
    EXPECT_EQ(rows->Int(0, 1), stations[i].turns);
    EXPECT_EQ(rows->Int(0, 2), 1);
  }
  for (auto& r : receivers) EXPECT_EQ(r->Stop(), 0) << r->Log();

  // The same workstations through one receiver on SQLite.
  std::string sqlite_db = dir.Join("single.db");
  BackgroundReceiver single;
  std::vector<std::string> args = common;
  args.insert(args.end(), {"--db", sqlite_db});
  ASSERT_TRUE(single.Start(args, dir.path())) << single.error();
  for (size_t i = 0; i < stations.size(); ++i) {
    RunOptions o = Enrolled(dir.Join("single-home" + std::to_string(i)), stations[i], single.url());
    RunResult r = RunAgent({"once"}, o);
    EXPECT_EQ(Accepted(r.out), stations[i].turns) << r.out << r.err;
  }
  EXPECT_EQ(single.Stop(), 0);

  std::string from_sqlite = Figures(sqlite_db);
  EXPECT_NE(from_sqlite.find("alice@example.com"), std::string::npos) << from_sqlite;
  EXPECT_EQ(Figures(conninfo), from_sqlite);
}

// The receiver's sessions on the database that wait for a lock.
int64_t WaitingReceivers(receiver::PgConnection& admin) {
  auto rows = admin.Query(
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
      "application_name = 'corvane-receiver' AND wait_event_type = 'Lock'");
  return rows ? rows->Int(0, 0) : -1;
}

TEST(PostgresReceiversTest, ABatchWhoseConnectionIsKilledIsRetriedAndStoredWhole) {
  CORVANE_TEST_DATABASE(conninfo);
  TempDir dir;
  std::string keys = WriteKeysFile(dir.path(), {std::string(kAliceKey) + " alice"});
  Workstation w{kAliceKey, dir.Join("claude")};
  parser::SampleOptions sample;
  sample.total_bytes = 100 << 10;
  auto summary = parser::WriteSampleClaudeDir(w.claude, sample);
  ASSERT_TRUE(summary) << summary.error().message();
  w.turns = summary->turns;

  BackgroundReceiver receiver;
  ASSERT_TRUE(receiver.Start({"--listen", "127.0.0.1:0", "--keys-file", keys, "--db", conninfo},
                             dir.path()))
      << receiver.error();
  RunOptions agent = Enrolled(dir.Join("home"), w, receiver.url());

  // An administrator's transaction holds the batch log, so the receiver's
  // first batch stops with its turns written but not committed.
  auto admin = receiver::PgConnection::Connect(conninfo);
  ASSERT_TRUE(admin) << admin.error().message();
  ASSERT_TRUE((*admin)->Exec("BEGIN; LOCK TABLE batches IN EXCLUSIVE MODE"));
  RunResult once;
  std::thread run([&] { once = RunAgent({"once"}, agent); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (WaitingReceivers(**admin) < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(WaitingReceivers(**admin), 1);
  auto killed = (*admin)->Query(
      "SELECT count(*) FILTER (WHERE pg_terminate_backend(pid)) FROM pg_stat_activity "
      "WHERE datname = current_database() AND application_name = 'corvane-receiver' AND "
      "wait_event_type = 'Lock'");
  ASSERT_TRUE(killed) << killed.error().message();
  EXPECT_EQ(killed->Int(0, 0), 1);
  // Nothing of the killed batch is there, whatever its retry is doing.
  auto stored = (*admin)->Query("SELECT count(*) FROM turns");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Int(0, 0), 0);
  ASSERT_TRUE((*admin)->Exec("COMMIT"));
  run.join();

  EXPECT_EQ(once.code, 0) << once.out << once.err;
  EXPECT_EQ(Accepted(once.out), w.turns) << once.out;
  auto turns = (*admin)->Query("SELECT count(*), count(DISTINCT dedup_key) FROM turns");
  ASSERT_TRUE(turns);
  EXPECT_EQ(turns->Int(0, 0), w.turns);
  EXPECT_EQ(turns->Int(0, 1), w.turns);
  // Every batch logged was answered 200; the killed one was answered 503.
  std::string log = receiver.Output();
  EXPECT_NE(log.find("POST /api/v1/ingest 503"), std::string::npos) << log;
  EXPECT_EQ(receiver.Stop(), 0) << receiver.Log();
}

TEST(PostgresReceiversTest, AnUnreachableDatabaseStopsTheStartWithoutShowingThePassword) {
  TempDir dir;
  std::string keys = WriteKeysFile(dir.path(), {std::string(kAliceKey)});
  RunResult r = RunReceiver({"--listen", "127.0.0.1:0", "--keys-file", keys, "--db",
                             "postgresql://corvane:hunter2-secret@127.0.0.1:1/usage"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("error: connect to"), std::string::npos) << r.err;
  EXPECT_EQ((r.out + r.err).find("hunter2"), std::string::npos) << r.out << r.err;
}

}  // namespace
}  // namespace corvane::e2e
