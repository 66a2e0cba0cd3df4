// Reading on several threads with uploads overlapped changes nothing that
// anyone can see: the same batches, the same summary, the same state.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <regex>

#include "agent_runner.h"
#include "parser/sample.h"
#include "uploader/fake_service.h"
#include "util/temp_dir.h"

namespace corvane::e2e {
namespace {

using uploader::testing::FakeResponse;
using uploader::testing::FakeService;
using uploader::testing::RecordedRequest;

struct Outcome {
  std::string out;
  std::vector<std::string> batches;  // ingest bodies without their batch_id
  std::string state;
};

// One `once` over `claude_dir` with a fresh HOME and `--jobs jobs`; the
// service refuses the ingest numbered `fail_at` (1 for the first; 0: none).
Outcome SyncWithJobs(const std::string& claude_dir, int jobs, int fail_at) {
  FakeService svc;
  std::atomic<int> ingests{0};
  svc.SetHandler([&](const RecordedRequest& r) -> std::optional<FakeResponse> {
    if (r.path == "/api/v1/ingest" && ++ingests == fail_at) {
      return FakeResponse(400, R"({"ok":false,"error":{"code":"refused","message":"no"}})");
    }
    return std::nullopt;
  });
  TempDir home;
  home.Write(".corvane/config.json",
             R"({"api_key":"ck_test_key_123456","endpoint":")" + svc.BaseURL() +
                 R"(","machine_id":42,"batch_max":40,"max_request_bytes":60000,"claude_dir":")" + claude_dir + "\"}");
  RunOptions o;
  o.env["HOME"] = home.path();
  o.env["PATH"] = "/usr/bin:/bin";
  o.env["CORVANE_TEST_NO_BACKOFF"] = "1";
  RunResult r = RunAgent({"once", "--quiet-period", "0", "--jobs", std::to_string(jobs)}, o);
  Outcome out;
  out.out = r.out + r.err;
  static const std::regex kBatchID(R"re("batch_id":"[^"]*")re");
  for (const RecordedRequest& req : svc.RequestsTo("/api/v1/ingest")) {
    out.batches.push_back(std::regex_replace(req.body, kBatchID, "\"batch_id\":\"\""));
  }
  out.state = home.Read(".corvane/state.json");
  return out;
}

TEST(ParallelSyncTest, AnyNumberOfJobsSendsTheSameBatchesAndLeavesTheSameState) {
  TempDir claude;
  // A few large transcripts among many small ones, and sessions large
  // enough to be split between requests.
  parser::SampleOptions sample;
  sample.seed = 5;
  sample.total_bytes = 3 << 20;
  sample.projects = 3;
  sample.largest_file_bytes = 1 << 20;
  ASSERT_TRUE(parser::WriteSampleClaudeDir(claude.path(), sample));
  for (int i = 0; i < 60; ++i) {
    std::string session = "small-" + std::to_string(i);
    std::string line = R"({"type":"assistant","sessionId":")" + session +
                       R"(","timestamp":"2025-01-01T00:00:00Z","message":{"id":"msg_)" + session +
                       R"(","usage":{"output_tokens":)" + std::to_string(i) + "}}}\n";
    claude.Write("projects/-small/" + session + ".jsonl", i % 7 == 0 ? std::string() : line);
  }

  for (int fail_at : {0, 3}) {
    SCOPED_TRACE(fail_at == 0 ? "every batch accepted" : "the third batch refused");
    Outcome one = SyncWithJobs(claude.path(), 1, fail_at);
    Outcome four = SyncWithJobs(claude.path(), 4, fail_at);
    EXPECT_GE(one.batches.size(), fail_at == 0 ? 4u : 3u);
    EXPECT_EQ(four.batches, one.batches);
    EXPECT_EQ(four.state, one.state);
    EXPECT_EQ(four.out, one.out);
    if (fail_at == 0) {
      EXPECT_TRUE(one.out.starts_with("files=")) << one.out;
    } else {
      EXPECT_EQ(one.batches.size(), 3u);
      EXPECT_EQ(one.out, "poll failed: refused: no\n");
    }
  }
}

}  // namespace
}  // namespace corvane::e2e
