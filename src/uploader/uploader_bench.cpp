// The cost of one ingest batch of 200 turns: writing its JSON, compressing
// it (libdeflate, and zlib at the same level for comparison), and a whole
// Ingest against a local fake service.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include "uploader/client.h"
#include "uploader/fake_service.h"
#include "uploader/gzip.h"
#include "util/strings.h"

namespace corvane::uploader {
namespace {

// 20 sessions of 10 turns, about half of them with a tool call, with the
// ids, timestamps and figures that real transcripts give.
Batch SampleBatch() {
  Batch b;
  b.BatchID = "1700000000123456789-20";
  // 20 sessions times 10 turns gives 200 turns. Tool calls go on the even turns, which makes 5 per
  // session and 100 in all.
  for (int s = 0; s < 20; ++s) {
    parser::Session session;
    session.SessionUUID = StrPrintf("5f0c6a1e-%04d-4c8e-9a5b-1d2e3f4a5b6c", s);
    // s % 4 gives only four distinct paths, repeated across the sessions.
    session.ProjectPath = StrPrintf("/home/developer/src/project-%d/services/api", s % 4);
    session.Source = "interactive";
    session.Entrypoint = "cli";
    for (int t = 0; t < 10; ++t) {
      parser::Turn turn;
      turn.DedupKey = StrPrintf("msg_01%08dA%08dXyZ", s, t);
      turn.RequestID = StrPrintf("req_011C%08dB%08dQw", s, t);
      // Every field stays in range. For s=19, t=9 it gives day 20, 09:45:19.333Z, since minutes
      // reach at most 45, seconds at most 19 and milliseconds at most 333.
      turn.OccurredAt = StrPrintf("2025-06-%02dT%02d:%02d:%02d.%03dZ", 1 + s % 28, t, t * 5, s, t * 37);
      // t = 0, 3, 6 and 9 use the first model, so 4 of each 10 turns.
      turn.Model = t % 3 == 0 ? "claude-opus-4-1-20250805" : "claude-sonnet-4-5-20250929";
      turn.InputTokens = 3 + t;
      turn.OutputTokens = 120 + 17 * t;
      turn.CacheWriteTokens = 1500 + 101 * t;
      turn.CacheReadTokens = 24000 + 997 * t;
      turn.CacheWrite5mTokens = turn.CacheWriteTokens;
      turn.ServiceTier = "standard";
      turn.SourceLines = 1 + t % 3;
      if (t % 2 == 0) {
        parser::Tool tool;
        tool.ToolUseID = StrPrintf("toolu_01%08dC%08dAb", s, t);
        // Among the even turns, t = 0, 4 and 8 are Bash, and t = 2 and 6 are Read.
        tool.ToolName = t % 4 == 0 ? "Bash" : "Read";
        tool.OccurredAt = turn.OccurredAt;
        tool.DurationMS = 250 + 13 * t;
        tool.ResultBytes = 4096 + 100 * t;
        turn.ToolCalls.push_back(tool);
      }
      session.Turns.push_back(std::move(turn));
    }
    // Set only after all turns exist, from the first and the last.
    session.StartedAt = session.Turns.front().OccurredAt;
    session.EndedAt = session.Turns.back().OccurredAt;
    b.Sessions.push_back(std::move(session));
  }
  return b;
}

// Fixed identity 42 and "0.1.0", the same as the timed loops use, so every benchmark compresses
// the same bytes.
std::string BatchJSON(const Batch& b) {
  json::Writer w;
  WriteBatch(w, b, 42, "0.1.0");
  return w.Take();
}

void BM_BuildBatch(benchmark::State& state) {
  Batch b = SampleBatch();
  size_t bytes = 0;
  for (auto _ : state) {
    json::Writer w;
    WriteBatch(w, b, 42, "0.1.0");
    // Every iteration writes the same batch, so the size from the last iteration stands for all.
    bytes = w.str().size();
    benchmark::DoNotOptimize(w.str().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildBatch);

void BM_CompressBatch(benchmark::State& state) {
  const std::string json = BatchJSON(SampleBatch());
  GzipCompressor gz;
  std::string out;
  for (auto _ : state) {
    // The same output string is reused across iterations, and its final size feeds the counters.
    if (!gz.Compress(json, &out)) state.SkipWithError("compress failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
  state.counters["gzip_bytes"] = static_cast<double>(out.size());
  // JSON bytes per compressed byte; e.g. 100000 bytes compressed to 10000 gives 10.
  state.counters["ratio"] = static_cast<double>(json.size()) / static_cast<double>(out.size());
}
BENCHMARK(BM_CompressBatch);

// The same stream with zlib, for comparison only.
void BM_CompressBatchZlib(benchmark::State& state) {
  const std::string json = BatchJSON(SampleBatch());
  std::string out;
  for (auto _ : state) {
    z_stream zs{};
    // Level 6. Window bits 16 + MAX_WBITS ask for a gzip wrapper rather than a raw zlib one, and
    // memLevel 8 is zlib's default. Setup and teardown sit inside the timed loop.
    deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound sizes the buffer so that one Z_FINISH call can finish the whole stream.
    out.resize(deflateBound(&zs, json.size()));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(json.data()));
    zs.avail_in = static_cast<uInt>(json.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) state.SkipWithError("deflate failed");
    // Trims the buffer to the bytes deflate actually produced.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
  state.counters["gzip_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_CompressBatchZlib);

void BM_BuildAndCompressBatch(benchmark::State& state) {
  Batch b = SampleBatch();
  GzipCompressor gz;
  std::string out;
  size_t json_bytes = 0;
  for (auto _ : state) {
    json::Writer w;
    WriteBatch(w, b, 42, "0.1.0");
    json_bytes = w.str().size();
    if (!gz.Compress(w.str(), &out)) state.SkipWithError("compress failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json_bytes));
  state.counters["turns"] = 200;
  state.counters["json_bytes"] = static_cast<double>(json_bytes);
  state.counters["gzip_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_BuildAndCompressBatch);

// A whole Ingest over one reused local connection; the fake service answers
// without looking at the batch, but still decompresses it.
void BM_IngestLocal(benchmark::State& state) {
  // Only the uppercase variable is set here.
  testing::ScopedEnv no_proxy("NO_PROXY", "127.0.0.1");
  testing::FakeService service;
  service.SetHandler([](const testing::RecordedRequest&) -> std::optional<testing::FakeResponse> {
    return testing::FakeResponse(200, R"({"ok":true,"data":{"accepted":200}})");
  });
  Batch b = SampleBatch();
  // One Client across all iterations, so its connection is reused.
  Client client = New(service.BaseURL(), "cvk_bench_key_0123456789", 42, "0.1.0");
  for (auto _ : state) {
    Result<IngestResult> r = client.Ingest(b);
    if (!r) state.SkipWithError(r.error().message().c_str());
    // Cleared each iteration so that the service's record of requests does not grow through the
    // run.
    service.ClearRequests();
  }
  state.counters["turns"] = 200;
}
BENCHMARK(BM_IngestLocal)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane::uploader

BENCHMARK_MAIN();
