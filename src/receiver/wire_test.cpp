/*
 * Tests the decoders and Screen against batch bodies produced through parser::WriteSession, so
 * decoding is checked against the encoder rather than against hand-written JSON alone.
 * SampleSession supplies one fully populated session. The tests round-trip it, refuse malformed
 * bodies at decode time, and spoil one member at a time to see that Screen drops only the affected
 * record and names it with the expected path.
 */
#include "receiver/wire.h"

#include <gtest/gtest.h>

#include "util/json_writer.h"

namespace corvane::receiver {
namespace {

// Every member gets a non-default value, so a member the decoder forgets shows up as a difference
// in the round-trip test. The cache-write split of 5 + 25 matches CacheWriteTokens of 30, and the
// '&' in ProjectPath exercises escaping.
parser::Session SampleSession() {
  parser::Session s;
  s.SessionUUID = "sess-1";
  s.ProjectPath = "/home/dev/a&b";
  s.StartedAt = "2025-03-01T10:00:00Z";
  s.EndedAt = "2025-03-01T10:05:00.5Z";
  s.Source = "scheduled";
  s.Entrypoint = "sdk-cli";
  parser::Turn t;
  t.DedupKey = "msg_1";
  t.RequestID = "req_1";
  t.OccurredAt = "2025-03-01T10:00:00Z";
  t.Model = "model-a";
  t.InputTokens = 10;
  t.OutputTokens = 20;
  t.CacheWriteTokens = 30;
  t.CacheReadTokens = 40;
  t.CacheWrite1hTokens = 5;
  t.CacheWrite5mTokens = 25;
  t.ThinkingTokens = 7;
  t.ServiceTier = "standard";
  t.SourceLines = 2;
  // The tool call has is_error true and non-zero duration and result size, so none of its members
  // can decode to its default by chance.
  t.ToolCalls.push_back({"tool_1", "Bash", "2025-03-01T10:00:01Z", 1500, true, 321});
  s.Turns.push_back(t);
  return s;
}

// A batch body written the way the agent writes one.
std::string BatchBody(const std::vector<parser::Session>& sessions, bool with_cron_run = false) {
  json::Writer w;
  w.BeginObject();
  w.Member("batch_id", "123-1");
  w.Member("machine_id", int64_t{7});
  w.Member("agent_version", "0.1.0");
  w.Key("sessions");
  // An empty list is written as null rather than [], which makes CronBatchWithNullSessions
  // exercise a null sessions member.
  if (sessions.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& s : sessions) parser::WriteSession(w, s);
    w.EndArray();
  }
  // The cron run leaves out ended_at and gives started_at a UTC offset, so the tests can check
  // that an absent text decodes to "" and that the timestamp text comes through unchanged.
  if (with_cron_run) {
    w.Key("cron_runs");
    w.BeginArray();
    w.BeginObject();
    w.Member("run_uid", "run-1");
    w.Member("job_name", "nightly");
    w.Member("cwd", "/srv");
    w.Member("started_at", "2025-03-01T02:00:00+01:00");
    w.Member("exit_code", int64_t{3});
    w.EndObject();
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

// Scalars are compared one by one. The turn is compared by encoding it again, which covers every
// member WriteTurn emits, tool calls included.
TEST(WireTest, ReadsBackEveryMemberTheAgentWrites) {
  auto b = DecodeIngestBatch(BatchBody({SampleSession()}, true));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->batch_id, "123-1");
  EXPECT_EQ(b->machine_id, 7);
  EXPECT_EQ(b->agent_version, "0.1.0");
  ASSERT_EQ(b->sessions.size(), 1u);
  const parser::Session& s = b->sessions[0];
  parser::Session want = SampleSession();
  EXPECT_EQ(s.SessionUUID, want.SessionUUID);
  EXPECT_EQ(s.ProjectPath, "/home/dev/a&b");  // sent as \u0026
  EXPECT_EQ(s.StartedAt, want.StartedAt);
  EXPECT_EQ(s.EndedAt, want.EndedAt);
  EXPECT_EQ(s.Source, "scheduled");
  EXPECT_EQ(s.Entrypoint, "sdk-cli");
  ASSERT_EQ(s.Turns.size(), 1u);
  const parser::Turn& t = s.Turns[0];
  // Writing the decoded turn again must give the same JSON: nothing lost.
  json::Writer a, b2;
  parser::WriteTurn(a, t);
  parser::WriteTurn(b2, want.Turns[0]);
  EXPECT_EQ(a.str(), b2.str());
  ASSERT_EQ(b->cron_runs.size(), 1u);
  EXPECT_EQ(b->cron_runs[0].run_uid, "run-1");
  EXPECT_EQ(b->cron_runs[0].started_at, "2025-03-01T02:00:00+01:00");
  EXPECT_EQ(b->cron_runs[0].ended_at, "");
  EXPECT_EQ(b->cron_runs[0].exit_code, 3);
}

// BatchBody({}) writes "sessions":null; the batch must still decode, with an empty session list,
// so a batch carrying only cron runs is accepted.
TEST(WireTest, CronBatchWithNullSessions) {
  auto b = DecodeIngestBatch(BatchBody({}, true));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_TRUE(b->sessions.empty());
  EXPECT_EQ(b->cron_runs.size(), 1u);
}

// Each body must fail in DecodeIngestBatch itself, before Screen: bodies that are not JSON, a top
// level that is not an object, trailing or truncated input, a missing or empty batch_id, and wrong
// types at any depth. machine_id must be a JSON integer that fits in int64_t, so a string, a
// fraction, an exponent form and a 20-digit number are all refused.
TEST(WireTest, RefusesMalformedBatches) {
  const char* cases[] = {
      "",
      "not json",
      "[]",
      "\"text\"",
      "{\"batch_id\":\"b\"} trailing",
      "{\"batch_id\":\"b\",",
      "null",                                   // no batch_id
      "{\"batch_id\":\"\"}",                    // empty batch_id
      "{\"batch_id\":7}",                       // number for text
      "{\"batch_id\":\"b\",\"machine_id\":\"7\"}",
      "{\"batch_id\":\"b\",\"machine_id\":1.5}",
      "{\"batch_id\":\"b\",\"machine_id\":1e3}",
      "{\"batch_id\":\"b\",\"machine_id\":99999999999999999999}",
      "{\"batch_id\":\"b\",\"sessions\":{}}",
      "{\"batch_id\":\"b\",\"sessions\":[1]}",
      "{\"batch_id\":\"b\",\"sessions\":[{\"turns\":\"x\"}]}",
      "{\"batch_id\":\"b\",\"sessions\":[{\"turns\":[{\"input_tokens\":\"12\"}]}]}",
      "{\"batch_id\":\"b\",\"sessions\":[{\"path_redacted\":\"yes\"}]}",
      "{\"batch_id\":\"b\",\"sessions\":[{\"turns\":[{\"tool_calls\":[{\"is_error\":1}]}]}]}",
      "{\"batch_id\":\"b\",\"cron_runs\":[{\"run_uid\":\"r\",\"exit_code\":\"0\"}]}",
      "{\"batch_id\":\"b\",\"unknown\":[1,}",     // ignored members must still be valid
  };
  for (const char* body : cases) {
    EXPECT_FALSE(DecodeIngestBatch(body)) << body;
  }
}

// Empty optional texts pass. A missing required member, a number where text is due, a hostname of
// kMaxTextBytes + 1 bytes (optional but still length-limited) and a negative files_done are
// refused.
TEST(WireTest, OtherBodiesNeedTheirMembers) {
  EXPECT_TRUE(DecodeEnrolRequest(
      R"({"agent_version":"0.1.0","arch":"amd64","claude_code_version":"","hostname":"","os":"linux"})"));
  EXPECT_FALSE(DecodeEnrolRequest(R"({"agent_version":"0.1.0","arch":"amd64"})"));
  EXPECT_FALSE(DecodeEnrolRequest(R"({"agent_version":"0.1.0","arch":"amd64","os":3})"));
  EXPECT_FALSE(DecodeEnrolRequest(
      "{\"agent_version\":\"0.1.0\",\"arch\":\"amd64\",\"os\":\"linux\",\"hostname\":\"" +
      std::string(kMaxTextBytes + 1, 'h') + "\"}"));

  auto status = DecodeBackfillReport(R"({"files_done":2,"files_total":5,"status":"running"})");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->files_done, 2);
  EXPECT_EQ(status->status, "running");
  EXPECT_FALSE(DecodeBackfillReport(R"({"files_done":2,"files_total":5})"));
  EXPECT_FALSE(DecodeBackfillReport(R"({"files_done":-1,"files_total":5,"status":"x"})"));

  EXPECT_TRUE(DecodeHeartbeat(R"({"agent_version":"0.1.0","claude_code_version":"2.0.1"})"));
  EXPECT_FALSE(DecodeHeartbeat(R"({"claude_code_version":"2.0.1"})"));
}

// Each case spoils one member of the first of two sessions; the second, sess-2 with its own
// dedup_key, must come through untouched. Each rejection costs exactly one turn: a bad session
// takes its single turn along, and a bad turn or tool call costs that one turn.
TEST(WireTest, ScreenDropsExactlyTheRecordsThatBreakARule) {
  struct Case {
    const char* name;
    void (*spoil)(parser::Session&);
    const char* error;  // "" when the session passes
  } cases[] = {
      {"valid", [](parser::Session&) {}, ""},
      {"empty session_uuid", [](parser::Session& s) { s.SessionUUID.clear(); },
       "sessions[0]: session_uuid is missing or empty"},
      {"long project_path", [](parser::Session& s) { s.ProjectPath.assign(kMaxTextBytes + 1, 'p'); },
       "sessions[0]: project_path is longer than 4096 bytes"},
      {"empty dedup_key", [](parser::Session& s) { s.Turns[0].DedupKey.clear(); },
       "sessions[0].turns[0]: dedup_key is missing or empty"},
      {"negative tokens", [](parser::Session& s) { s.Turns[0].OutputTokens = -1; },
       "sessions[0].turns[0]: output_tokens is -1, outside 0 to 1099511627776"},
      {"huge tokens", [](parser::Session& s) { s.Turns[0].InputTokens = kMaxFigure + 1; },
       "sessions[0].turns[0]: input_tokens is 1099511627777, outside 0 to 1099511627776"},
      {"long model", [](parser::Session& s) { s.Turns[0].Model.assign(kMaxTextBytes + 1, 'm'); },
       "sessions[0].turns[0]: model is longer than 4096 bytes"},
      {"empty tool_use_id", [](parser::Session& s) { s.Turns[0].ToolCalls[0].ToolUseID.clear(); },
       "sessions[0].turns[0].tool_calls[0]: tool_use_id is missing or empty"},
      {"negative duration", [](parser::Session& s) { s.Turns[0].ToolCalls[0].DurationMS = -5; },
       "sessions[0].turns[0].tool_calls[0]: duration_ms is -5, outside 0 to 1099511627776"},
  };
  for (const Case& c : cases) {
    parser::Session bad = SampleSession();
    c.spoil(bad);
    parser::Session second = SampleSession();
    second.SessionUUID = "sess-2";
    second.Turns[0].DedupKey = "msg_2";
    auto batch = DecodeIngestBatch(BatchBody({bad, second}));
    ASSERT_TRUE(batch) << c.name << ": " << batch.error().message();
    Rejections r = Screen(&*batch);
    if (std::string(c.error).empty()) {
      EXPECT_EQ(r.count, 0) << c.name;
      EXPECT_TRUE(r.errors.empty()) << c.name;
      EXPECT_EQ(batch->sessions.size(), 2u) << c.name;
      continue;
    }
    EXPECT_EQ(r.count, 1) << c.name;
    ASSERT_EQ(r.errors.size(), 1u) << c.name;
    EXPECT_EQ(r.errors[0], c.error) << c.name;
    // The good session always survives whole.
    ASSERT_FALSE(batch->sessions.empty()) << c.name;
    // The last session is checked rather than the session count: when only a turn or a tool call
    // breaks a rule, the first session stays with no turns, so there may be one session left or
    // two.
    EXPECT_EQ(batch->sessions.back().SessionUUID, "sess-2") << c.name;
    EXPECT_EQ(batch->sessions.back().Turns.size(), 1u) << c.name;
    // Counting turns over all sessions gives 1 in both cases, which shows the spoiled turn is
    // gone.
    size_t kept_turns = 0;
    for (const auto& s : batch->sessions) kept_turns += s.Turns.size();
    EXPECT_EQ(kept_turns, 1u) << c.name;
  }
}

// The batch is built directly, without decoding: 120 cron runs without a run_uid, then one good
// run. All 120 count as rejected, and the texts stop at kMaxErrorTexts (50) with the summary in
// the last slot: 120 - 50 + 1 = 71, since the summary takes the place of a 50th text. The good
// run, listed last, is the only one kept.
TEST(WireTest, ScreenCountsRejectedCronRunsAndCapsErrorTexts) {
  IngestBatch batch;
  batch.batch_id = "b";
  for (int i = 0; i < 120; ++i) batch.cron_runs.push_back(CronRun{});  // no run_uid
  batch.cron_runs.push_back(CronRun{"ok", "job", "/", "", "", 0});
  Rejections r = Screen(&batch);
  EXPECT_EQ(r.count, 120);
  ASSERT_EQ(r.errors.size(), kMaxErrorTexts);
  EXPECT_EQ(r.errors[0], "cron_runs[0]: run_uid is missing or empty");
  EXPECT_EQ(r.errors.back(), "... and 71 more");
  ASSERT_EQ(batch.cron_runs.size(), 1u);
  EXPECT_EQ(batch.cron_runs[0].run_uid, "ok");
}

}  // namespace
}  // namespace corvane::receiver
