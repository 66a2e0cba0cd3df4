// receiver_bench: what one ingest batch costs the receiver, step by step:
// decompressing the body, decoding and screening it, and storing it in one
// transaction (with a flush to the disk, as every answered batch gets), in
// either store: an SQLite file, or PostgreSQL on a server that the bench
// starts from Debian's postgresql-15 with durable commits as a production
// server has them (fsync on, synchronous_commit on), in a temporary folder
// of the same machine.
//
//   receiver_bench [--benchmark_filter=...]
//
// BM_StoreIngest/<store>/<turns> is one writer; .../threads:4 are four
// request threads of one receiver writing at once, as the server's workers
// do (the SQLite store takes them one at a time, PostgreSQL's pool four at
// once).
//
// Batches are made of sessions of 10 turns with 2 tool calls each; 200
// turns is the agent's default batch size, 3200 turns fill about 1.9 MB, just
// under the default max_request_bytes.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "receiver/gunzip.h"
#include "receiver/gzip_for_tests.h"
#include "receiver/postgres_for_tests.h"
#include "receiver/store.h"
#include "receiver/wire.h"
#include "util/json_writer.h"
#include "util/strings.h"
#include "util/temp_dir.h"

namespace corvane::receiver {
namespace {

// A batch body of `turns` turns whose dedup keys start at `first_key`.
std::string BatchBody(int turns, int64_t first_key) {
  json::Writer w;
  w.BeginObject();
  w.Member("batch_id", "bench");
  w.Member("machine_id", int64_t{1});
  w.Member("agent_version", "0.1.0");
  w.Key("sessions");
  w.BeginArray();
  for (int s = 0; s < turns / 10; ++s) {
    parser::Session session;
    session.SessionUUID = StrPrintf("session-%lld-%d", static_cast<long long>(first_key), s);
    session.ProjectPath = "/home/dev/src/project";
    session.Source = "interactive";
    for (int t = 0; t < 10; ++t) {
      parser::Turn turn;
      turn.DedupKey = StrPrintf("msg_%lld", static_cast<long long>(first_key + s * 10 + t));
      turn.RequestID = "req_011CXyZ" + std::to_string(t);
      turn.OccurredAt = "2025-03-01T10:00:00.123Z";
      turn.Model = "claude-sonnet-4-5-20250929";
      turn.InputTokens = 3;
      turn.OutputTokens = 420;
      turn.CacheWriteTokens = 1800;
      turn.CacheReadTokens = 48000;
      turn.ServiceTier = "standard";
      turn.SourceLines = 2;
      for (int k = 0; k < 2; ++k) {
        turn.ToolCalls.push_back({turn.DedupKey + "-tool" + std::to_string(k), "Bash",
                                  turn.OccurredAt, 1200, k == 1, 5400});
      }
      session.Turns.push_back(std::move(turn));
    }
    parser::WriteSession(w, session);
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

void BM_Gunzip(benchmark::State& state) {
  std::string body = BatchBody(static_cast<int>(state.range(0)), 0);
  std::string gz = GzipForTests(body);
  std::string out;
  for (auto _ : state) {
    if (Gunzip(gz, body.size(), &out) != GunzipOutcome::kOk) state.SkipWithError("gunzip");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
  state.counters["gzip_bytes"] = static_cast<double>(gz.size());
}
BENCHMARK(BM_Gunzip)->Arg(200)->Arg(3200);

void BM_DecodeAndScreen(benchmark::State& state) {
  std::string body = BatchBody(static_cast<int>(state.range(0)), 0);
  for (auto _ : state) {
    auto batch = DecodeIngestBatch(body);
    if (!batch) {
      state.SkipWithError(batch.error().message().c_str());
      break;
    }
    Rejections r = Screen(&*batch);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["turns/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeAndScreen)->Arg(200)->Arg(3200);

enum StoreKind { kSqlite = 0, kPostgres = 1 };

// The store that every thread of a run writes to, made by thread 0.
std::unique_ptr<Store> g_store;
int64_t g_machine = 0;

Status OpenBenchStore(StoreKind kind) {
  std::string target;
  if (kind == kSqlite) {
    static TempDir dir;
    static int n = 0;
    target = dir.Join("bench" + std::to_string(++n) + ".db");
  } else {
    TestPostgres* pg = TestPostgres::Shared(/*durable=*/true);
    if (pg == nullptr) return Fail("no PostgreSQL: " + TestPostgres::why());
    auto db = pg->CreateDatabase();
    if (!db) return std::unexpected(db.error());
    target = *db;
  }
  auto store = OpenStore(target, StoreOptions{8});
  if (!store) return std::unexpected(store.error());
  auto machine = (*store)->Enrol({"0.1.0", "amd64", "", "bench", "linux"},
                                 {KeyId("bench-key-0123456789"), "bench"});
  if (!machine) return std::unexpected(machine.error());
  g_store = std::move(*store);
  g_machine = *machine;
  return Ok();
}

// Every iteration stores fresh turns, so the tables grow as they would.
void BM_StoreIngest(benchmark::State& state) {
  if (state.thread_index() == 0) {
    if (auto st = OpenBenchStore(static_cast<StoreKind>(state.range(0))); !st) {
      state.SkipWithError(st.error().message().c_str());
      g_store.reset();
    }
  }
  const int turns = static_cast<int>(state.range(1));
  int64_t next_key = int64_t{state.thread_index()} * 1'000'000'000;
  for (auto _ : state) {
    if (!g_store) break;
    state.PauseTiming();
    auto batch = DecodeIngestBatch(BatchBody(turns, next_key));
    next_key += turns;
    state.ResumeTiming();
    auto counts = g_store->Ingest(g_machine, *batch, 0);
    if (!counts || counts->accepted != turns) {
      state.SkipWithError(counts ? "ingest stored too few" : counts.error().message().c_str());
      break;
    }
  }
  state.counters["turns/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * turns), benchmark::Counter::kIsRate);
  if (state.thread_index() == 0) state.SetLabel(state.range(0) == kSqlite ? "sqlite" : "postgres");
}
BENCHMARK(BM_StoreIngest)
    ->ArgNames({"store", "turns"})
    ->Args({kSqlite, 200})
    ->Args({kSqlite, 3200})
    ->Args({kPostgres, 200})
    ->Args({kPostgres, 3200})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_StoreIngest)
    ->ArgNames({"store", "turns"})
    ->Args({kSqlite, 200})
    ->Args({kPostgres, 200})
    ->Threads(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace corvane::receiver

BENCHMARK_MAIN();
