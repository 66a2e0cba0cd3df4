// The transcript parser: reads a Claude Code transcript from a byte offset to
// the end of its last complete line and turns what it finds into usage
// records, one Session per conversation, one Turn per model response and one
// Tool per tool call, each call joined to its result. It returns the offset
// where the next read of the same file must begin, so a transcript that
// Claude Code keeps appending to is read incrementally.
//
// The parse is the agent's hot path (a first sync reads a user's whole
// history), so it runs in one pass over 256 KiB reads, decodes each line in
// place with one reusable decoder, and never holds more of a line than the
// 32 MiB bound. Every line is still checked as strictly as any other JSON the
// agent reads: a line that is not valid JSON anywhere is malformed.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "parser/byte_reader.h"
#include "parser/id_index.h"
#include "parser/records.h"
#include "util/time.h"

namespace corvane::parser {

// The parser's counters; all start at 0 in every call.
struct ParseStats {
  int64_t LinesRead = 0;       // complete lines taken, whatever they hold
  int64_t AssistantLines = 0;  // decoded lines of type "assistant"
  int64_t MalformedLines = 0;  // over-long, undecodable, or unusable assistant lines
  int64_t TurnsEmitted = 0;
  int64_t ToolCallCount = 0;
};

// What one call hands over. Sessions come in the order in which the parse
// first met them; those without turns are included.
struct ParseResult {
  std::vector<Session> Sessions;
  int64_t EndOffset = 0;  // startOffset + bytes of every complete line taken
  ParseStats Stats;
};

inline constexpr size_t kReadChunkBytes = 256 * 1024;
// The longest line, line feed included, that is decoded.
inline constexpr size_t kMaxLineBytes = 32 * 1024 * 1024;

struct ParseOptions {
  // Decode each line's `message` in a second step from its captured text,
  // exactly as the record layout reads, instead of in the same pass. Both
  // give the same records; the two-step form is kept to cross-check the
  // one-pass decode in tests and to measure it in the benchmark.
  bool decode_message_separately = false;

  // Leave out the open tail of a transcript that Claude Code may still be
  // writing: everything from the first line of the earliest turn that may
  // still change to the end of what was read. A turn may still change while
  // one of its tool calls has no result yet, and while it is the last turn
  // read with no later prompt after it, unless one of its lines ended the
  // response (stop_reason "end_turn", "stop_sequence" or "max_tokens") and
  // a line of something else came after it.
  // EndOffset is then the start of that tail, so the next read takes it
  // again, and the stats count only the lines before it and the turns and
  // tool calls handed over. The turns handed over are those that a single
  // read of the finished file gives, tool results included.
  bool hold_open_tail = false;
};

// Parses `in`, which the caller has positioned at byte `startOffset` of the
// transcript; the offset is used only as the base of EndOffset. Never fails:
// bad lines are counted and skipped, and a read failure ends the stream.
ParseResult ParseStream(ByteReader& in, int64_t startOffset, const ParseOptions& options = {});
// The same over an open file descriptor, read from its current position.
ParseResult ParseStream(int fd, int64_t startOffset, const ParseOptions& options = {});

// ---- The steps of a parse, exposed for tests ----

// A content block of a message as read; only the members the records use.
struct RawBlock {
  std::string_view Type;
  std::string_view ID;         // of a "tool_use" block
  std::string_view Name;       // of a "tool_use" block
  std::string_view ToolUseID;  // of a "tool_result" block
  bool IsError = false;        // of a "tool_result" block
  int64_t ContentBytes = 0;    // length of a "tool_result" block's raw `content`
};

// A tool result as read from a user line.
struct ResultInfo {
  int64_t bytes = 0;
  bool isErr = false;
  Instant at;  // the instant of the line that carried it
};

using ResultIndex = IdIndex<ResultInfo>;  // tool_use_id -> its latest result
using StartIndex = IdIndex<Instant>;      // tool_use_id -> instant of its latest call

// The sessions of one parse, keyed by session id.
struct SessionSet {
  std::vector<Session> list;
  IdIndex<uint32_t> byID;  // session id -> place in list
};

// The place in sessions.list of the session `sessionID`, created when new;
// fills in the project path and entrypoint (and so the source) that the
// session still lacks.
size_t ensureSession(SessionSet& sessions, std::string_view sessionID, std::string_view cwd,
                     std::string_view entrypoint);

// Appends to `turn` a Tool for every "tool_use" block with an id, and
// notes the instant of `timestamp` as the call's start.
void collectTools(Turn& turn, std::span<const RawBlock> blocks, std::string_view timestamp,
                  StartIndex& starts, ParseStats& stats);

// Joins tool calls to their results (across all sessions, whichever came
// first in the stream), orders each session's turns by the bytes of
// occurred_at and sets started_at and ended_at.
void finish(std::vector<Session>& sessions, const ResultIndex& results, const StartIndex& starts);

}  // namespace corvane::parser
