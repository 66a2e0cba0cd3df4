// The four service operations: each body byte for byte and each result.
#include <gtest/gtest.h>

#include "uploader/client.h"
#include "uploader/fake_service.h"
#include "util/build_info.h"

namespace corvane::uploader {
namespace {

using testing::FakeResponse;
using testing::FakeService;

// One session with two turns. The first turn fills every field and has one tool call, and the
// second sets only a few, so the expected JSON shows which empty members are written and which are
// left out.
parser::Session SampleSession() {
  parser::Tool tool;
  tool.ToolUseID = "toolu_1";
  tool.ToolName = "Bash";
  tool.OccurredAt = "2025-01-02T03:04:05.5Z";
  tool.DurationMS = 1500;
  tool.ResultBytes = 42;

  parser::Turn first;
  first.DedupKey = "msg_1";
  first.RequestID = "req_1";
  first.OccurredAt = "2025-01-02T03:04:05.5Z";
  first.Model = "claude-sonnet-4-5";
  first.InputTokens = 10;
  first.OutputTokens = 20;
  first.CacheWriteTokens = 30;
  first.CacheReadTokens = 40;
  first.CacheWrite5mTokens = 30;
  first.ServiceTier = "standard";
  first.SourceLines = 2;
  first.ToolCalls = {tool};

  parser::Turn second;
  second.DedupKey = "msg_2";
  second.OccurredAt = "2025-01-02T03:05:00Z";
  second.SourceLines = 1;

  parser::Session s;
  s.SessionUUID = "sess-1";
  s.ProjectPath = "/home/dev/a&b";
  s.StartedAt = first.OccurredAt;
  s.EndedAt = second.OccurredAt;
  s.Source = "interactive";
  s.Turns = {first, second};
  return s;
}

// For the second turn, model and the token counts are written as "" and 0, while request_id,
// service_tier, cache_write_5m_tokens and tool_calls are left out. The tool's is_error appears as
// false although the session never sets it.
constexpr char kSampleSessionJSON[] =
    R"({"session_uuid":"sess-1","project_path":"/home/dev/a\u0026b",)"
    R"("started_at":"2025-01-02T03:04:05.5Z","ended_at":"2025-01-02T03:05:00Z",)"
    R"("source":"interactive","turns":[)"
    R"({"dedup_key":"msg_1","request_id":"req_1","occurred_at":"2025-01-02T03:04:05.5Z",)"
    R"("model":"claude-sonnet-4-5","input_tokens":10,"output_tokens":20,)"
    R"("cache_write_tokens":30,"cache_read_tokens":40,"cache_write_5m_tokens":30,)"
    R"("service_tier":"standard","source_lines":2,"tool_calls":[)"
    R"({"tool_use_id":"toolu_1","tool_name":"Bash","occurred_at":"2025-01-02T03:04:05.5Z",)"
    R"("duration_ms":1500,"is_error":false,"result_bytes":42}]},)"
    R"({"dedup_key":"msg_2","occurred_at":"2025-01-02T03:05:00Z","model":"",)"
    R"("input_tokens":0,"output_tokens":0,"cache_write_tokens":0,"cache_read_tokens":0,)"
    R"("source_lines":1}]})";

class OperationsTest : public ::testing::Test {
 protected:
  // Both spellings are set so that a proxy in the test environment never carries requests meant
  // for the local fake service.
  testing::ScopedEnv no_proxy_{"NO_PROXY", "127.0.0.1,localhost"};
  testing::ScopedEnv no_proxy_lower_{"no_proxy", "127.0.0.1,localhost"};
  testing::SleepRecorder sleeps_;
  FakeService service_;

  // Each call makes a new Client. Machine id 0 is what a not yet enrolled agent holds.
  Client NewClient(int64_t machine_id) {
    return New(service_.BaseURL(), "cvk_test_key_123456", machine_id, std::string(kAgentVersion));
  }
  // EXPECT rather than ASSERT, so a wrong request count is reported and the test goes on. When no
  // request arrived, an empty request is returned instead of indexing past the end.
  testing::RecordedRequest OnlyRequest() {
    auto reqs = service_.Requests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? testing::RecordedRequest() : reqs[0];
  }
};

TEST_F(OperationsTest, EnrollSendsAllFiveMembersAndDecodesTheAnswer) {
  struct Case {
    const char* hostname;
    const char* claude;
    const char* body;
  } cases[] = {
      {"", "",
       R"({"agent_version":"0.1.0","arch":"amd64","claude_code_version":"","hostname":"","os":"linux"})"},
      {"dev-box", "2.0.14",
       R"({"agent_version":"0.1.0","arch":"amd64","claude_code_version":"2.0.14","hostname":"dev-box","os":"linux"})"},
  };
  for (const Case& c : cases) {
    // Cleared per case so that OnlyRequest sees just this case's enrolment.
    service_.ClearRequests();
    Result<EnrollResult> r = NewClient(0).Enroll(c.hostname, "linux", "amd64", c.claude);
    ASSERT_TRUE(r) << r.error().message();
    // Nothing was enqueued, so these are the fake service's own enrolment answer.
    EXPECT_EQ(r->MachineID, 42);
    EXPECT_EQ(r->PollSeconds, 60);
    EXPECT_EQ(r->BatchMax, 200);
    EXPECT_EQ(r->MaxRequestBytes, 2097152);
    auto req = OnlyRequest();
    EXPECT_EQ(req.path, "/api/v1/machines/enroll");
    EXPECT_EQ(req.body, c.body);
    EXPECT_EQ(req.HeaderCount("Content-Encoding"), 0u);
    EXPECT_EQ(req.HeaderCount("X-Machine-Id"), 0u);
  }
}

TEST_F(OperationsTest, EnrollAnswers) {
  Client client = NewClient(0);
  // An answer without "data" still decodes, and every field keeps its 0.
  service_.Enqueue({200, R"({"ok":true})"});
  Result<EnrollResult> r = client.Enroll("h", "linux", "amd64", "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->MachineID, 0);
  EXPECT_EQ(r->PollSeconds, 0);
  EXPECT_EQ(r->BatchMax, 0);
  EXPECT_EQ(r->MaxRequestBytes, 0);

  // The uppercase key still sets MachineID, the null leaves BatchMax at 0, and the unknown array
  // member is skipped.
  service_.Enqueue({200, R"({"ok":true,"data":{"MACHINE_ID":9,"batch_max":null,"new":[1]}})"});
  r = client.Enroll("h", "linux", "amd64", "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->MachineID, 9);
  EXPECT_EQ(r->BatchMax, 0);

  // A failed answer's error object becomes "code: message".
  service_.Enqueue({403, R"({"ok":false,"error":{"code":"forbidden","message":"key revoked"}})"});
  r = client.Enroll("h", "linux", "amd64", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "forbidden: key revoked");
}

TEST_F(OperationsTest, TranscriptBatchCarriesTheClientsIdentity) {
  Batch batch;
  batch.BatchID = "1700000000123456789-1";
  batch.MachineID = 999;  // Ingest replaces these
  batch.AgentVersion = "9.9.9";
  batch.Sessions = {SampleSession()};

  Result<IngestResult> r = NewClient(7).Ingest(batch);
  ASSERT_TRUE(r) << r.error().message();
  auto req = OnlyRequest();
  EXPECT_EQ(req.path, "/api/v1/ingest");
  EXPECT_EQ(req.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("X-Machine-Id"), "7");
  EXPECT_EQ(req.body, std::string(R"({"batch_id":"1700000000123456789-1","machine_id":7,)"
                                  R"("agent_version":"0.1.0","sessions":[)") +
                          kSampleSessionJSON + "]}");
  // The caller's batch keeps its own values; only the body carries 7 and the Client's version.
  EXPECT_EQ(batch.MachineID, 999);
  EXPECT_EQ(batch.AgentVersion, "9.9.9");

  // The fake service counts turns it has seen before as duplicates.
  EXPECT_EQ(r->Accepted, 2);
  EXPECT_EQ(r->Duplicates, 0);
  EXPECT_EQ(r->Sessions, 1);
  EXPECT_EQ(r->ToolCalls, 1);
  // The same two turns sent again: both are counted as duplicates and none as accepted.
  r = NewClient(7).Ingest(batch);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Accepted, 0);
  EXPECT_EQ(r->Duplicates, 2);
}

TEST_F(OperationsTest, CronBatchHasNullSessions) {
  Batch batch;
  batch.BatchID = "cron-1700000000123456789";
  batch.CronRuns = {
      {"run-1", "nightly <backup>", "/srv", "2025-01-02T03:00:00Z", "2025-01-02T03:10:00Z", 0},
      {"run-2", "hourly", "", "2025-01-02T04:00:00+01:00", "", 2},
  };
  Result<IngestResult> r = NewClient(7).Ingest(batch);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->CronRuns, 2);
  EXPECT_EQ(OnlyRequest().body,
            R"({"batch_id":"cron-1700000000123456789","machine_id":7,"agent_version":"0.1.0",)"
            R"("sessions":null,"cron_runs":[)"
            R"({"run_uid":"run-1","job_name":"nightly \u003cbackup\u003e","cwd":"/srv",)"
            R"("started_at":"2025-01-02T03:00:00Z","ended_at":"2025-01-02T03:10:00Z","exit_code":0},)"
            R"({"run_uid":"run-2","job_name":"hourly","cwd":"","started_at":"2025-01-02T04:00:00+01:00",)"
            R"("exit_code":2}]})");
}

TEST_F(OperationsTest, IngestAnswers) {
  Batch batch;
  batch.BatchID = "b";
  batch.Sessions = {SampleSession()};
  Client client = NewClient(7);

  // The trailing "x":{} is an unknown member and is skipped without an error.
  service_.Enqueue({200, R"({"ok":true,"data":{"accepted":3,"duplicates":1,"rejected":2,)"
                         R"("sessions":1,"tool_calls":4,"cron_runs":0,"errors":["e1","e2"],"x":{}}})"});
  Result<IngestResult> r = client.Ingest(batch);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Accepted, 3);
  EXPECT_EQ(r->Duplicates, 1);
  EXPECT_EQ(r->Rejected, 2);
  EXPECT_EQ(r->Sessions, 1);
  EXPECT_EQ(r->ToolCalls, 4);
  EXPECT_EQ(r->Errors, (std::vector<std::string>{"e1", "e2"}));

  // Errors is empty because each Ingest decodes into a new IngestResult.
  service_.Enqueue({200, R"({"ok":true,"data":{"accepted":3,"surprise":true}})"});
  r = client.Ingest(batch);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Accepted, 3);
  EXPECT_TRUE(r->Errors.empty());

  // A quoted number for an integer field fails the whole call, with the decode error prefixed by
  // "cannot decode data: ".
  service_.Enqueue({200, R"({"ok":true,"data":{"accepted":"3"}})"});
  r = client.Ingest(batch);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("cannot decode data: ")) << r.error().message();
}

TEST_F(OperationsTest, BackfillStatusBody) {
  struct Case {
    const char* status;
    int64_t total, done;
    const char* error;
    const char* body;
  } cases[] = {
      {"running", 12, 0, "", R"({"files_done":0,"files_total":12,"status":"running"})"},
      {"complete", 12, 12, "", R"({"files_done":12,"files_total":12,"status":"complete"})"},
      {"failed", 5, 3, "disk <full> & more",
       R"({"error":"disk \u003cfull\u003e \u0026 more","files_done":3,"files_total":5,"status":"failed"})"},
  };
  for (const Case& c : cases) {
    service_.ClearRequests();
    ASSERT_TRUE(NewClient(7).BackfillStatus(c.status, c.total, c.done, c.error));
    auto req = OnlyRequest();
    EXPECT_EQ(req.path, "/api/v1/backfill/status");
    EXPECT_EQ(req.HeaderCount("Content-Encoding"), 0u);
    EXPECT_EQ(req.body, c.body);
  }
}

TEST_F(OperationsTest, HeartbeatBody) {
  ASSERT_TRUE(NewClient(7).Heartbeat("2.0.14"));
  ASSERT_TRUE(NewClient(7).Heartbeat(""));
  auto reqs = service_.RequestsTo("/api/v1/heartbeat");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, R"({"agent_version":"0.1.0","claude_code_version":"2.0.14"})");
  EXPECT_EQ(reqs[1].body, R"({"agent_version":"0.1.0","claude_code_version":""})");
  EXPECT_EQ(reqs[0].HeaderCount("Content-Encoding"), 0u);
}

TEST_F(OperationsTest, FailuresAreReturnedUnchanged) {
  Client client = NewClient(7);
  // Six 503 answers are queued so that every attempt meets one; the error then names the last
  // status and body.
  service_.Enqueue({503, "down"}, 6);
  Status st = client.BackfillStatus("running", 1, 0, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "server error 503: down");
  // A 200 whose body says ok:false is still a failure, reported as "gone: machine deleted".
  service_.Enqueue({200, R"({"ok":false,"error":{"code":"gone","message":"machine deleted"}})"});
  Result<IngestResult> r = client.Ingest(Batch{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "gone: machine deleted");
}

}  // namespace
}  // namespace corvane::uploader
