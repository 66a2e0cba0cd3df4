// Reading on several threads with uploads overlapped changes nothing that
// anyone can see: the same batches, the same summary, the same state.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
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

static const std::regex kBatchID(R"re("batch_id":"[^"]*")re");

std::string WithoutBatchID(const std::string& body) {
  return std::regex_replace(body, kBatchID, "\"batch_id\":\"\"");
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// One `once` over `claude_dir` with a fresh HOME and `--jobs jobs`; the
// service refuses the ingest whose body (without its batch_id) `refuse`
// picks.
Outcome SyncWithJobs(const std::string& claude_dir, int jobs,
                     const std::function<bool(const std::string&)>& refuse) {
  FakeService svc;
  svc.SetHandler([&](const RecordedRequest& r) -> std::optional<FakeResponse> {
    if (r.path == "/api/v1/ingest" && refuse(WithoutBatchID(r.body))) {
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
  for (const RecordedRequest& req : svc.RequestsTo("/api/v1/ingest")) {
    out.batches.push_back(WithoutBatchID(req.body));
  }
  out.state = home.Read(".corvane/state.json");
  return out;
}

// With several jobs, batches go out on more than one connection, so they may
// arrive in another order, and a batch already on its way when an earlier one
// is refused may still arrive; what the cycle counts, commits and prints is
// what one job gives.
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

  auto none = [](const std::string&) { return false; };
  Outcome one = SyncWithJobs(claude.path(), 1, none);
  Outcome four = SyncWithJobs(claude.path(), 4, none);
  ASSERT_GE(one.batches.size(), 4u);
  EXPECT_EQ(Sorted(four.batches), Sorted(one.batches));
  EXPECT_EQ(four.state, one.state);
  EXPECT_EQ(four.out, one.out);
  EXPECT_TRUE(one.out.starts_with("files=")) << one.out;

  // The third batch refused.
  const std::string third = one.batches[2];
  auto refuse_third = [&](const std::string& body) { return body == third; };
  Outcome one_refused = SyncWithJobs(claude.path(), 1, refuse_third);
  Outcome four_refused = SyncWithJobs(claude.path(), 4, refuse_third);
  EXPECT_EQ(one_refused.batches, std::vector<std::string>(one.batches.begin(), one.batches.begin() + 3));
  EXPECT_EQ(one_refused.out, "poll failed: refused: no\n");
  EXPECT_EQ(four_refused.out, one_refused.out);
  EXPECT_EQ(four_refused.state, one_refused.state);
  std::vector<std::string> later(one.batches.begin() + 3, one.batches.end());
  for (const std::string& b : four_refused.batches) {
    bool sent_by_one = std::find(one_refused.batches.begin(), one_refused.batches.end(), b) !=
                       one_refused.batches.end();
    bool later_batch = std::find(later.begin(), later.end(), b) != later.end();
    EXPECT_TRUE(sent_by_one || later_batch) << b.substr(0, 200);
  }
  for (const std::string& b : one_refused.batches) {
    EXPECT_NE(std::find(four_refused.batches.begin(), four_refused.batches.end(), b), four_refused.batches.end());
  }
}

}  // namespace
}  // namespace corvane::e2e
