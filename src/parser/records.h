// The usage records: what the agent learns from a transcript and uploads
// about a conversation. The parser builds them; the sync cycle may redact a
// session's path; an ingest batch carries them in the JSON form written by
// WriteSession.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/json_writer.h"

namespace corvane::parser {

// One tool call that a response started, with the size and error flag of its
// result. The result itself is never kept.
struct Tool {
  std::string ToolUseID;
  std::string ToolName;
  std::string OccurredAt;  // timestamp text of the line that carried the call
  int64_t DurationMS = 0;
  bool IsError = false;
  int64_t ResultBytes = 0;
};

// One model API response, possibly written as several transcript lines.
struct Turn {
  std::string DedupKey;  // the API message id, never empty
  std::string RequestID;
  std::string OccurredAt;
  std::string Model;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheWriteTokens = 0;
  int64_t CacheReadTokens = 0;
  int64_t CacheWrite1hTokens = 0;
  int64_t CacheWrite5mTokens = 0;
  int64_t ThinkingTokens = 0;
  std::string ServiceTier;
  int64_t SourceLines = 0;
  std::vector<Tool> ToolCalls;
};

// One conversation, identified by Claude Code's session id.
struct Session {
  std::string SessionUUID;
  std::string ProjectPath;
  bool PathRedacted = false;
  std::string StartedAt;
  std::string EndedAt;
  std::string Source;  // "scheduled" or "interactive"
  std::string Entrypoint;
  std::string CronJobName;  // never filled by the agent
  std::vector<Turn> Turns;
};

// "scheduled" for the entrypoint "sdk-cli", otherwise "interactive".
std::string sourceFor(std::string_view entrypoint);

void WriteTool(json::Writer& w, const Tool& t);
void WriteTurn(json::Writer& w, const Turn& t);
void WriteSession(json::Writer& w, const Session& s);

}  // namespace corvane::parser
