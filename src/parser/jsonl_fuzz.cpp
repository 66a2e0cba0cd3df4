// Fuzz target for ParseStream (libFuzzer). Built and run by
// scripts/fuzz-parser.sh. Besides crashes and sanitizer reports it checks
// what every parse must hand over, whatever the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "parser/jsonl.h"

namespace {

using corvane::parser::ParseOptions;
using corvane::parser::ParseResult;
using corvane::parser::ParseStream;
using corvane::parser::Session;
using corvane::parser::StringReader;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

std::string Json(const ParseResult& r) {
  corvane::json::Writer w;
  w.BeginArray();
  for (const Session& s : r.Sessions) corvane::parser::WriteSession(w, s);
  w.EndArray();
  return w.Take();
}

std::string TurnJson(const corvane::parser::Turn& t) {
  corvane::json::Writer w;
  corvane::parser::WriteTurn(w, t);
  return w.Take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks how many bytes each read returns, so that lines
  // split across reads are explored too.
  size_t max_read = StringReader::kNever;
  if (size > 0) {
    max_read = data[0] == 0 ? StringReader::kNever : data[0];
    ++data;
    --size;
  }
  std::string_view text(reinterpret_cast<const char*>(data), size);
  StringReader in(text, max_read);
  ParseResult r = ParseStream(in, 1000);

  int64_t end = r.EndOffset - 1000;
  Check(end >= 0 && static_cast<size_t>(end) <= size, "end offset within the input");
  Check(end == 0 || text[static_cast<size_t>(end) - 1] == '\n', "end offset after a line feed");
  Check(text.find('\n', static_cast<size_t>(end)) == std::string_view::npos, "every complete line taken");
  int64_t newlines = 0;
  for (size_t i = 0; i < static_cast<size_t>(end); ++i) newlines += text[i] == '\n';
  Check(r.Stats.LinesRead == newlines, "LinesRead counts the lines");
  Check(r.Stats.MalformedLines <= r.Stats.LinesRead, "malformed lines are lines");
  int64_t turns = 0, tools = 0;
  for (const Session& s : r.Sessions) {
    Check(s.Source == corvane::parser::sourceFor(s.Entrypoint), "source agrees with entrypoint");
    Check(s.Turns.empty() == s.StartedAt.empty() || s.Turns.front().OccurredAt.empty(), "started_at");
    for (size_t i = 0; i < s.Turns.size(); ++i) {
      const auto& t = s.Turns[i];
      Check(!t.DedupKey.empty() && t.SourceLines >= 1, "turn has a key and a line");
      Check(i == 0 || s.Turns[i - 1].OccurredAt <= t.OccurredAt, "turns in order");
      for (const auto& tool : t.ToolCalls) {
        Check(!tool.ToolUseID.empty() && tool.DurationMS >= 0 && tool.ResultBytes >= 0, "tool call");
      }
      tools += static_cast<int64_t>(t.ToolCalls.size());
    }
    turns += static_cast<int64_t>(s.Turns.size());
  }
  Check(turns == r.Stats.TurnsEmitted && tools == r.Stats.ToolCallCount, "counters match the records");

  // Decoding each message in a second step gives the same records.
  StringReader again(text, max_read);
  ParseResult slow = ParseStream(again, 1000, ParseOptions{.decode_message_separately = true});
  Check(Json(slow) == Json(r) && slow.EndOffset == r.EndOffset &&
            slow.Stats.MalformedLines == r.Stats.MalformedLines &&
            slow.Stats.AssistantLines == r.Stats.AssistantLines,
        "one-pass and two-step decoding agree");

  // Holding back the open tail hands over a prefix of lines and, of the
  // turns, only ones that the whole read gives exactly so.
  StringReader held_in(text, max_read);
  ParseResult held = ParseStream(held_in, 1000, ParseOptions{.hold_open_tail = true});
  int64_t held_end = held.EndOffset - 1000;
  Check(held_end >= 0 && held_end <= end, "held end within what was read");
  Check(held_end == 0 || text[static_cast<size_t>(held_end) - 1] == '\n', "held end after a line feed");
  Check(held.Stats.LinesRead <= r.Stats.LinesRead && held.Stats.TurnsEmitted <= r.Stats.TurnsEmitted,
        "held counters within the whole read's");
  std::map<std::string, std::string> whole;
  for (const Session& s : r.Sessions) {
    for (const auto& t : s.Turns) whole[t.DedupKey] = TurnJson(t);
  }
  int64_t held_turns = 0;
  for (const Session& s : held.Sessions) {
    for (const auto& t : s.Turns) {
      Check(whole.count(t.DedupKey) == 1 && whole[t.DedupKey] == TurnJson(t), "held turns as read whole");
      ++held_turns;
    }
  }
  Check(held_turns == held.Stats.TurnsEmitted, "held counters match the records");
  return 0;
}
