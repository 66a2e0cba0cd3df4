/*
 * Pins the exact JSON text that the record writers produce, member order included, and the mapping
 * from entrypoint to source.
 */
#include "parser/records.h"

#include <gtest/gtest.h>

namespace corvane::parser {
namespace {

// Runs one writer function on a fresh json::Writer and returns its text, so each test can compare
// whole strings.
template <typename T, typename F>
std::string Json(const T& record, F write) {
  json::Writer w;
  write(w, record);
  return w.Take();
}

TEST(RecordsTest, TurnLeavesOutEmptyOptionalMembersButAlwaysHasModel) {
  Turn t;
  t.DedupKey = "msg_1";
  t.OccurredAt = "2025-01-01T00:00:00Z";
  t.SourceLines = 1;
  // With only the never-empty fields set, model and the four main token counts still appear as ""
  // and 0, while request_id, the split cache counts, thinking_tokens, service_tier and tool_calls
  // are absent.
  EXPECT_EQ(Json(t, WriteTurn),
            R"({"dedup_key":"msg_1","occurred_at":"2025-01-01T00:00:00Z","model":"",)"
            R"("input_tokens":0,"output_tokens":0,"cache_write_tokens":0,"cache_read_tokens":0,)"
            R"("source_lines":1})");

  t.RequestID = "req_1";
  t.Model = "claude-x";
  t.InputTokens = 1;
  t.OutputTokens = 2;
  t.CacheWriteTokens = 3;
  t.CacheReadTokens = 4;
  t.CacheWrite1hTokens = 5;
  t.CacheWrite5mTokens = 6;
  t.ThinkingTokens = 7;
  t.ServiceTier = "standard";
  t.SourceLines = 3;
  // The first call has duration 0, so its duration_ms is omitted, yet is_error false and
  // result_bytes 0 are still written.
  t.ToolCalls.push_back({"toolu_1", "Bash", "2025-01-01T00:00:01Z", 0, false, 0});
  t.ToolCalls.push_back({"toolu_2", "Read", "2025-01-01T00:00:02Z", 1500, true, 42});
  EXPECT_EQ(Json(t, WriteTurn),
            R"({"dedup_key":"msg_1","request_id":"req_1","occurred_at":"2025-01-01T00:00:00Z",)"
            R"("model":"claude-x","input_tokens":1,"output_tokens":2,"cache_write_tokens":3,)"
            R"("cache_read_tokens":4,"cache_write_1h_tokens":5,"cache_write_5m_tokens":6,)"
            R"("thinking_tokens":7,"service_tier":"standard","source_lines":3,"tool_calls":[)"
            R"({"tool_use_id":"toolu_1","tool_name":"Bash","occurred_at":"2025-01-01T00:00:01Z",)"
            R"("is_error":false,"result_bytes":0},)"
            R"({"tool_use_id":"toolu_2","tool_name":"Read","occurred_at":"2025-01-01T00:00:02Z",)"
            R"("duration_ms":1500,"is_error":true,"result_bytes":42}]})");
}

TEST(RecordsTest, SessionMembersAndSource) {
  Session s;
  s.SessionUUID = "s1";
  s.Source = sourceFor("");
  s.ProjectPath = "";
  s.CronJobName = "";
  Turn t;
  t.DedupKey = "m";
  t.SourceLines = 1;
  s.Turns.push_back(t);
  std::string out = Json(s, WriteSession);
  // Only the text before the turns key is compared. path_redacted false and the empty timestamps
  // and entrypoint are left out, while an empty project_path is kept.
  EXPECT_EQ(out.substr(0, out.find("\"turns\"")),
            R"({"session_uuid":"s1","project_path":"","source":"interactive",)");

  s.Entrypoint = "sdk-cli";
  s.Source = sourceFor(s.Entrypoint);
  s.ProjectPath = "/a&b<c>";
  s.StartedAt = "2025-01-01T00:00:00Z";
  s.EndedAt = "2025-01-01T00:00:09Z";
  s.PathRedacted = true;
  out = Json(s, WriteSession);
  EXPECT_EQ(out.substr(0, out.find("\"turns\"")),
            R"({"session_uuid":"s1","project_path":"/a\u0026b\u003cc\u003e","path_redacted":true,)"
            R"("started_at":"2025-01-01T00:00:00Z","ended_at":"2025-01-01T00:00:09Z",)"
            R"("source":"scheduled","entrypoint":"sdk-cli",)");
  EXPECT_EQ(out.find("cron_job_name"), std::string::npos);
}

TEST(RecordsTest, SourceForIsExactAndCaseSensitive) {
  EXPECT_EQ(sourceFor("sdk-cli"), "scheduled");
  for (const char* e : {"", "cli", "SDK-CLI", "sdk-cli ", "sdk-ts"}) {
    EXPECT_EQ(sourceFor(e), "interactive") << e;
  }
}

}  // namespace
}  // namespace corvane::parser
