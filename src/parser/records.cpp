/*
 * Turns the usage records into the JSON that an ingest batch carries. WriteSession writes a
 * session and calls WriteTurn for each turn, which calls WriteTool for each tool call, all into
 * the one writer the caller passes in. Members written with Member always appear; MemberOmitEmpty
 * ones are left out when zero, false or empty, as the tests pin down. sourceFor picks a session's
 * source from its entrypoint.
 */
#include "parser/records.h"

namespace corvane::parser {

std::string sourceFor(std::string_view entrypoint) {
  // The comparison is exact and case-sensitive, so "SDK-CLI", or "sdk-cli" with a trailing space,
  // gives "interactive".
  return entrypoint == "sdk-cli" ? "scheduled" : "interactive";
}

void WriteTool(json::Writer& w, const Tool& t) {
  w.BeginObject();
  w.Member("tool_use_id", t.ToolUseID);
  w.Member("tool_name", t.ToolName);
  w.Member("occurred_at", t.OccurredAt);
  w.MemberOmitEmpty("duration_ms", t.DurationMS);
  w.Member("is_error", t.IsError);
  w.Member("result_bytes", t.ResultBytes);
  w.EndObject();
}

void WriteTurn(json::Writer& w, const Turn& t) {
  w.BeginObject();
  w.Member("dedup_key", t.DedupKey);
  w.MemberOmitEmpty("request_id", t.RequestID);
  w.Member("occurred_at", t.OccurredAt);
  w.Member("model", t.Model);
  w.Member("input_tokens", t.InputTokens);
  w.Member("output_tokens", t.OutputTokens);
  w.Member("cache_write_tokens", t.CacheWriteTokens);
  w.Member("cache_read_tokens", t.CacheReadTokens);
  w.MemberOmitEmpty("cache_write_1h_tokens", t.CacheWrite1hTokens);
  w.MemberOmitEmpty("cache_write_5m_tokens", t.CacheWrite5mTokens);
  w.MemberOmitEmpty("thinking_tokens", t.ThinkingTokens);
  w.MemberOmitEmpty("service_tier", t.ServiceTier);
  w.Member("source_lines", t.SourceLines);
  // An empty tool list drops the tool_calls key altogether, whereas a session with no turns still
  // writes its turns key, as null.
  if (!t.ToolCalls.empty()) {
    w.Key("tool_calls");
    w.BeginArray();
    for (const Tool& tool : t.ToolCalls) WriteTool(w, tool);
    w.EndArray();
  }
  w.EndObject();
}

void WriteSession(json::Writer& w, const Session& s) {
  w.BeginObject();
  w.Member("session_uuid", s.SessionUUID);
  w.Member("project_path", s.ProjectPath);
  w.MemberOmitEmpty("path_redacted", s.PathRedacted);
  w.MemberOmitEmpty("started_at", s.StartedAt);
  w.MemberOmitEmpty("ended_at", s.EndedAt);
  w.Member("source", s.Source);
  w.MemberOmitEmpty("entrypoint", s.Entrypoint);
  w.MemberOmitEmpty("cron_job_name", s.CronJobName);
  // A session that was never given turns is written with null, as a list
  // that was never filled; the agent only sends sessions with turns.
  w.Key("turns");
  if (s.Turns.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Turn& t : s.Turns) WriteTurn(w, t);
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace corvane::parser
