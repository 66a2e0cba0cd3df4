// receiver_bench: what one ingest batch costs the receiver, step by step:
// decompressing the body, decoding and screening it, and storing it in one
// transaction (with a flush to the disk, as every answered batch gets).
//
//   receiver_bench [--benchmark_filter=...]
//
// Batches are made of sessions of 10 turns with 2 tool calls each; 200
// turns is the agent's default batch size, 3200 turns fill about 1.9 MB, just
// under the default max_request_bytes.
#include <benchmark/benchmark.h>

#include <string>

#include "receiver/gunzip.h"
#include "receiver/gzip_for_tests.h"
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

// Every iteration stores fresh turns, so the table grows as it would.
void BM_StoreIngest(benchmark::State& state) {
  TempDir dir;
  auto store = OpenStore(dir.Join("bench.db"));
  if (!store) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  auto machine = (*store)->Enrol({"0.1.0", "amd64", "", "bench", "linux"},
                                 {KeyId("bench-key-0123456789"), "bench"});
  if (!machine) {
    state.SkipWithError(machine.error().message().c_str());
    return;
  }
  const int turns = static_cast<int>(state.range(0));
  int64_t next_key = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = DecodeIngestBatch(BatchBody(turns, next_key));
    next_key += turns;
    state.ResumeTiming();
    auto counts = (*store)->Ingest(*machine, *batch, 0);
    if (!counts || counts->accepted != turns) {
      state.SkipWithError("ingest failed");
      break;
    }
  }
  state.counters["turns/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * turns), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StoreIngest)->Arg(200)->Arg(3200)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::receiver

BENCHMARK_MAIN();
