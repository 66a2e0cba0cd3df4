/*
 * Checks ParseStream end to end by building transcript lines as JSON text, feeding them through an
 * in-memory StringReader and comparing the sessions, turns, tool calls, end offset and counters
 * that come back. The helpers near the top build assistant lines, user lines, usage objects,
 * tool_use blocks and tool_result blocks, so a test only states the fields it cares about. Most
 * tests go through Parse, which runs every input twice, once with the one-pass decode and once
 * with decode_message_separately, and fails if the two differ. The tests that call ParseStream
 * directly do so to control the reader, the size of the input or the options.
 */
#include "parser/jsonl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace corvane::parser {
namespace {

// Serializes every session with WriteSession into one JSON array, so that two parses can be
// compared as a single string covering every field WriteSession writes.
std::string SessionsJson(const std::vector<Session>& sessions) {
  json::Writer w;
  w.BeginArray();
  for (const Session& s : sessions) WriteSession(w, s);
  w.EndArray();
  return w.Take();
}

// Compares all five counters, so that Parse also requires the two decode paths to count lines,
// malformed lines, turns and tool calls identically.
void ExpectSameStats(const ParseStats& a, const ParseStats& b) {
  EXPECT_EQ(a.LinesRead, b.LinesRead);
  EXPECT_EQ(a.AssistantLines, b.AssistantLines);
  EXPECT_EQ(a.MalformedLines, b.MalformedLines);
  EXPECT_EQ(a.TurnsEmitted, b.TurnsEmitted);
  EXPECT_EQ(a.ToolCallCount, b.ToolCallCount);
}

// Parses `text` in one pass and again with every message decoded in a second
// step, and checks that both give the same; returns the first.
ParseResult Parse(std::string_view text, int64_t start = 0,
                  size_t max_read = StringReader::kNever) {
  // Each parse gets its own reader over the same text and with the same read size, so both decode
  // paths see identical reads.
  StringReader a(text, max_read);
  ParseResult r = ParseStream(a, start);
  StringReader b(text, max_read);
  ParseResult slow = ParseStream(b, start, ParseOptions{.decode_message_separately = true});
  // On a mismatch the first 300 bytes of the input are printed, which is usually enough to tell
  // which case diverged.
  EXPECT_EQ(SessionsJson(r.Sessions), SessionsJson(slow.Sessions)) << text.substr(0, 300);
  EXPECT_EQ(r.EndOffset, slow.EndOffset);
  ExpectSameStats(r.Stats, slow.Stats);
  return r;
}

// The expected counters in ParseStats order (lines, assistant, malformed, turns, tools), so that a
// test can write its expectation as, for example, {5, 2, 1, 1, 1}.
struct Counts {
  int64_t lines, assistant, malformed, turns, tools;
};
void ExpectCounts(const ParseResult& r, Counts c) {
  EXPECT_EQ(r.Stats.LinesRead, c.lines);
  EXPECT_EQ(r.Stats.AssistantLines, c.assistant);
  EXPECT_EQ(r.Stats.MalformedLines, c.malformed);
  EXPECT_EQ(r.Stats.TurnsEmitted, c.turns);
  EXPECT_EQ(r.Stats.ToolCallCount, c.tools);
}

// An assistant line. `usage` and `content` are JSON texts; an empty usage
// leaves the member out.
std::string Assistant(std::string_view id, std::string_view ts, std::string_view usage,
                      std::string_view content = "[]", std::string_view session = "s1",
                      std::string_view extra = "") {
  // The message always carries the fixed model "claude-test"; usage is appended only when it is
  // non-empty, which gives tests a line with no usage member at all.
  std::string msg = R"({"id":")" + std::string(id) + R"(","model":"claude-test","role":"assistant","content":)" +
                    std::string(content);
  if (!usage.empty()) msg += R"(,"usage":)" + std::string(usage);
  msg += "}";
  // `extra` is spliced in just before "message", so it must end with a comma. requestId is "req_"
  // plus the message id, which is why a turn of m1 has RequestID "req_m1". The trailing line feed
  // makes every helper's output one complete line.
  return R"({"parentUuid":null,"isSidechain":false,"cwd":"/work/p","sessionId":")" + std::string(session) +
         R"(","version":"2.0.55",)" + std::string(extra) + R"("message":)" + msg +
         R"(,"requestId":"req_)" + std::string(id) + R"(","type":"assistant","timestamp":")" + std::string(ts) +
         "\"}\n";
}

// Only the input tokens, output tokens and tier vary; cache creation is always 10 and cache read
// is always 20. For example, Usage(1, 2) gives input 1 and output 2.
std::string Usage(int64_t in, int64_t out, std::string_view tier = "standard") {
  return R"({"input_tokens":)" + std::to_string(in) + R"(,"cache_creation_input_tokens":10,)" +
         R"("cache_read_input_tokens":20,"output_tokens":)" + std::to_string(out) +
         R"(,"service_tier":")" + std::string(tier) + "\"}";
}

// The `input` object is there only to be skipped, since the records take just the block's type, id
// and name.
std::string ToolUse(std::string_view id, std::string_view name = "Bash") {
  return R"({"type":"tool_use","id":")" + std::string(id) + R"(","name":")" + std::string(name) +
         R"(","input":{"command":"ls"}})";
}

// `content` is raw JSON, so it can be an array of blocks or a plain string prompt. The
// toolUseResult stdout holds an escaped \n, not a raw line feed, so it must not split the line.
std::string User(std::string_view ts, std::string_view content, std::string_view session = "s1") {
  return R"({"parentUuid":"x","isSidechain":false,"type":"user","sessionId":")" + std::string(session) +
         R"(","message":{"role":"user","content":)" + std::string(content) + R"(},"timestamp":")" +
         std::string(ts) + R"(","toolUseResult":{"stdout":"a\nb","interrupted":false}})" + "\n";
}

// An empty content_json leaves `content` out entirely; is_error is written only when true, so
// every other result leaves it absent.
std::string ToolResult(std::string_view id, std::string_view content_json, bool is_error = false) {
  std::string r = R"({"type":"tool_result","tool_use_id":")" + std::string(id) + "\"";
  if (!content_json.empty()) r += R"(,"content":)" + std::string(content_json);
  if (is_error) r += R"(,"is_error":true)";
  return r + "}";
}

// Uses at() after the EXPECTs, so a wrong count fails the test through an exception instead of
// reading out of range.
const Turn& OnlyTurn(const ParseResult& r) {
  EXPECT_EQ(r.Sessions.size(), 1u);
  EXPECT_EQ(r.Sessions.at(0).Turns.size(), 1u);
  return r.Sessions.at(0).Turns.at(0);
}

// None of these texts has a line feed, so there is no complete line: EndOffset stays at the start
// offset of 1234 and every counter stays at 0.
TEST(ParseStreamTest, EmptyOrPartialStreamReadsNothing) {
  for (std::string_view text : {"", R"({"type":"assistant")", "no line feed at all"}) {
    ParseResult r = Parse(text, 1234);
    EXPECT_TRUE(r.Sessions.empty());
    EXPECT_EQ(r.EndOffset, 1234);
    ExpectCounts(r, {0, 0, 0, 0, 0});
  }
}

TEST(ParseStreamTest, UnfinishedLastLineIsReadNextTime) {
  std::string first = Assistant("m1", "2025-01-01T00:00:00Z", Usage(1, 2));
  std::string second = Assistant("m2", "2025-01-01T00:00:05Z", Usage(3, 4));
  // Dropping the final line feed leaves this line incomplete, so the parse must stop before it.
  second.pop_back();  // Claude Code has not finished writing it
  ParseResult r = Parse(first + second, 100);
  // EndOffset stops right after the first line: 100 plus the first line's size, so the next read
  // begins at the start of the unfinished line.
  EXPECT_EQ(r.EndOffset, 100 + static_cast<int64_t>(first.size()));
  ExpectCounts(r, {1, 1, 0, 1, 0});

  // The next read starts at the returned offset with the now-finished line, just as a caller would
  // resume on a transcript that keeps growing.
  ParseResult next = Parse(second + "\n", r.EndOffset);
  // The offset advances by the line plus its line feed, and only m2 is read, so m1 is not produced
  // twice.
  EXPECT_EQ(next.EndOffset, r.EndOffset + static_cast<int64_t>(second.size()) + 1);
  EXPECT_EQ(OnlyTurn(next).DedupKey, "m2");
}

TEST(ParseStreamTest, ReadFailureEndsTheStreamAtTheLastCompleteLine) {
  std::string text = Assistant("m1", "2025-01-01T00:00:00Z", Usage(1, 2)) +
                     Assistant("m2", "2025-01-01T00:00:05Z", Usage(3, 4));
  // Reads return at most 5 bytes. Whatever the reader does from the point given by its third
  // argument, the parse must keep only the first complete line and return the offset just past its
  // line feed.
  StringReader in(text, 5, text.size() - 10);
  ParseResult r = ParseStream(in, 0);
  EXPECT_EQ(r.EndOffset, static_cast<int64_t>(text.find('\n') + 1));
  EXPECT_EQ(OnlyTurn(r).DedupKey, "m1");
}

TEST(ParseStreamTest, LinesSplitAcrossReadsGiveTheSameResult) {
  // Five lines: an assistant line with a tool call, an empty line (the extra "\n"), a user line
  // with its result, a second line of the same response m1, and a summary line. That explains {5,
  // 2, 1, 1, 1}: the empty line is malformed, and the two m1 lines make one turn.
  std::string text = Assistant("m1", "2025-01-01T00:00:00Z", Usage(1, 2), "[" + ToolUse("t1") + "]") +
                     "\n" + User("2025-01-01T00:00:01Z", "[" + ToolResult("t1", "\"ok\"") + "]") +
                     Assistant("m1", "2025-01-01T00:00:02Z", Usage(1, 9)) + "{\"type\":\"summary\"}\n";
  ParseResult whole = Parse(text);
  // Reads of 1, 2, 7 and 64 bytes split every line across many reads; the records, the offset and
  // the counters must match the single-read parse.
  for (size_t max_read : {1, 2, 7, 64}) {
    ParseResult r = Parse(text, 0, max_read);
    EXPECT_EQ(SessionsJson(r.Sessions), SessionsJson(whole.Sessions)) << max_read;
    EXPECT_EQ(r.EndOffset, static_cast<int64_t>(text.size()));
    ExpectCounts(r, {5, 2, 1, 1, 1});
  }
}

TEST(ParseStreamTest, BlankLinesCrlfAndNull) {
  // A lone line feed is a complete line that is not JSON, so it is counted as read and as
  // malformed.
  ParseResult blank = Parse("\n");
  EXPECT_EQ(blank.EndOffset, 1);
  ExpectCounts(blank, {1, 0, 1, 0, 0});

  std::string line = Assistant("m1", "2025-01-01T00:00:00Z", Usage(1, 2));
  // The carriage return goes before the final line feed, which places it after the closing brace,
  // where JSON allows whitespace, so the line still decodes.
  line.insert(line.size() - 1, "\r");
  ParseResult crlf = Parse(line);
  // The carriage return is part of the line, so EndOffset includes it.
  EXPECT_EQ(crlf.EndOffset, static_cast<int64_t>(line.size()));
  EXPECT_EQ(OnlyTurn(crlf).OutputTokens, 2);

  // A bare null, even with surrounding spaces, is expected to be neither malformed nor a record,
  // unlike the strings and numbers in MalformedAndHostileLines.
  ParseResult null = Parse("null\n  null \n");
  EXPECT_TRUE(null.Sessions.empty());
  ExpectCounts(null, {2, 0, 0, 0, 0});

  // Summary and system lines make nothing. "Assistant" with a capital A is not the assistant type
  // either: the type value is matched exactly, although member names are matched without regard to
  // case.
  ParseResult other = Parse(R"({"type":"summary","summary":"x","leafUuid":"u"})" "\n"
                            R"({"type":"system","content":"c","sessionId":"s9"})" "\n"
                            R"({"type":"Assistant","sessionId":"s9","message":{"id":"m","usage":{}}})" "\n");
  EXPECT_TRUE(other.Sessions.empty());
  ExpectCounts(other, {3, 0, 0, 0, 0});
}

// A line of exactly `length` bytes, line feed included, that is a valid
// assistant line.
std::string LineOfLength(size_t length) {
  // The x padding fills the "pad" member so that head, padding and tail add up to exactly
  // `length`; `length` must be larger than head and tail together.
  std::string head = R"({"type":"assistant","sessionId":"big","message":{"id":"mbig","usage":{"output_tokens":7}},"pad":")";
  std::string tail = "\"}\n";
  std::string line = head;
  line.append(length - head.size() - tail.size(), 'x');
  line += tail;
  return line;
}

TEST(ParseStreamTest, LineBoundIs32MiBIncludingTheLineFeed) {
  std::string after = Assistant("m2", "2025-01-01T00:00:00Z", Usage(1, 2));
  std::string exact = LineOfLength(kMaxLineBytes);
  // 33554432 is 32 × 1024 × 1024, so this line sits exactly at the bound with its line feed
  // included, and it still decodes: 2 assistant lines and 2 turns.
  ASSERT_EQ(exact.size(), 33554432u);
  std::string text1 = exact + after;
  StringReader in1(text1);
  ParseResult r = ParseStream(in1, 0);
  ExpectCounts(r, {2, 2, 0, 2, 0});
  EXPECT_EQ(r.EndOffset, static_cast<int64_t>(exact.size() + after.size()));

  // One byte over the bound: the line is counted as read and malformed, but not as an assistant
  // line, and its line feed is still consumed so the next line is parsed.
  std::string over = LineOfLength(kMaxLineBytes + 1);
  std::string text2 = over + after;
  StringReader in2(text2);
  r = ParseStream(in2, 0);
  ExpectCounts(r, {2, 1, 1, 1, 0});
  EXPECT_EQ(r.EndOffset, static_cast<int64_t>(over.size() + after.size()));
  EXPECT_EQ(OnlyTurn(r).DedupKey, "m2");

  // An over-long line that the stream never finishes is not consumed.
  over.pop_back();
  StringReader in3(over);
  r = ParseStream(in3, 10);
  ExpectCounts(r, {0, 0, 0, 0, 0});
  EXPECT_EQ(r.EndOffset, 10);
}

// Produces a line of `length` bytes on the fly followed by `rest`, so that a
// test can feed the parser far more than it may hold.
class HugeLineReader : public ByteReader {
 public:
  // left_ starts at length minus 1 because one byte of the line is its line feed, so the whole
  // line is exactly `length` bytes.
  HugeLineReader(size_t length, std::string rest) : left_(length - 1), rest_(std::move(rest)) {}
  // Gives out x bytes until left_ runs out, then a single line feed, then copies `rest`; once
  // `rest` is used up it returns 0, which ends the stream.
  Result<size_t> Read(char* buf, size_t n) override {
    if (left_ > 0) {
      size_t k = std::min(n, left_);
      std::memset(buf, 'x', k);
      left_ -= k;
      return k;
    }
    if (!newline_done_) {
      newline_done_ = true;
      // Writes one byte, which is enough for any read asking for at least one byte.
      buf[0] = '\n';
      return 1;
    }
    // k is 0 once pos_ reaches the end of rest_, which signals end of stream.
    size_t k = std::min(n, rest_.size() - pos_);
    std::memcpy(buf, rest_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  size_t left_;
  bool newline_done_ = false;
  std::string rest_;
  size_t pos_ = 0;
};

// The 200 MiB line is generated as it is read, so the test never allocates it; the parser has to
// skip past it without holding more than its bound.
TEST(ParseStreamTest, HugeLineIsSkippedWhileStreaming) {
  std::string after = Assistant("m2", "2025-01-01T00:00:00Z", Usage(1, 2));
  const size_t huge = 200u * 1024 * 1024;
  HugeLineReader in(huge, after);
  ParseResult r = ParseStream(in, 5);
  ExpectCounts(r, {2, 1, 1, 1, 0});
  // The skipped line's bytes still count toward EndOffset: 5 plus 200 MiB plus the following line.
  EXPECT_EQ(r.EndOffset, static_cast<int64_t>(5 + huge + after.size()));
}

TEST(ParseStreamTest, MalformedAndHostileLines) {
  // The members of a usable assistant line, written without braces, so each case can wrap them and
  // add one bad or unusual member.
  const std::string ok = R"("type":"assistant","sessionId":"s","message":{"id":"m","usage":{"output_tokens":1}})";
  struct Case {
    std::string name;
    std::string line;
    int64_t malformed;
    int64_t turns;
  };
  // The cases show that JSON syntax is checked on every line, while value types are checked only
  // where the records read them: a wrong type inside an assistant message is malformed, but the
  // same type inside a summary or user message counts for nothing.
  std::vector<Case> cases = {
      {"not JSON", "{", 1, 0},
      {"nested 100,000 deep in an ignored member",
       "{" + ok + R"(,"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}", 1, 0},
      {"nested 100,000 deep inside the message",
       R"({"type":"assistant","message":{"id":"m","usage":{},"content":[{"input":)" +
           std::string(100000, '[') + std::string(100000, ']') + "}]}}",
       1, 0},
      {"truncated", "{" + ok, 1, 0},
      {"array", "[{" + ok + "}]", 1, 0},
      {"string", "\"x\"", 1, 0},
      {"number", "42", 1, 0},
      {"trailing text", "{" + ok + "} x", 1, 0},
      {"two objects", "{" + ok + "}{}", 1, 0},
      {"stray colon and an extra brace", R"({"type":"assistant","message":{"id":"m":1,"usage":{}}}})", 1, 0},
      {"missing comma in an ignored list", "{" + ok + R"(,"x":[1 2]}})", 1, 0},
      {"bad literal in ignored member", "{" + ok + ",\"x\":tru}", 1, 0},
      {"bad escape in ignored member", "{" + ok + ",\"x\":\"a\\qb\"}", 1, 0},
      {"leading zero in ignored member", "{" + ok + ",\"x\":[01]}", 1, 0},
      {"raw control character", "{" + ok + ",\"x\":\"a\tb\"}", 1, 0},
      {"invalid UTF-8", "{" + ok + ",\"x\":\"\xff\xfe\"}", 1, 0},
      {"NUL byte", std::string("{") + ok + ",\"x\":\"a" + std::string(1, '\0') + "\"}", 1, 0},
      {"type is a number", R"({"type":1})", 1, 0},
      {"version is a number", "{" + ok + R"(,"version":2})", 1, 0},
      {"isSidechain is text", "{" + ok + R"(,"isSidechain":"true"})", 1, 0},
      {"sessionId is an object", "{" + ok + R"(,"sessionId":{}})", 1, 0},
      {"timestamp is a number", "{" + ok + R"(,"timestamp":1})", 1, 0},
      {"message id is a number",
       R"({"type":"assistant","message":{"id":5,"usage":{}}})", 1, 0},
      {"message role is a number",
       R"({"type":"assistant","message":{"id":"m","role":1,"usage":{}}})", 1, 0},
      {"fraction where an integer belongs",
       R"({"type":"assistant","message":{"id":"m","usage":{"input_tokens":1.5}}})", 1, 0},
      {"exponent where an integer belongs",
       R"({"type":"assistant","message":{"id":"m","usage":{"input_tokens":1e3}}})", 1, 0},
      {"integer out of range",
       R"({"type":"assistant","message":{"id":"m","usage":{"input_tokens":9223372036854775808}}})", 1, 0},
      {"usage is a list", R"({"type":"assistant","message":{"id":"m","usage":[]}})", 1, 0},
      {"assistant content is text",
       R"({"type":"assistant","message":{"id":"m","content":"hi","usage":{}}})", 1, 0},
      {"block is text", R"({"type":"assistant","message":{"id":"m","content":["x"],"usage":{}}})", 1, 0},
      {"message is a number", R"({"type":"assistant","message":5})", 1, 0},
      {"message absent", R"({"type":"assistant","sessionId":"s"})", 1, 0},
      {"message null", R"({"type":"assistant","message":null})", 1, 0},
      {"empty id", R"({"type":"assistant","message":{"id":"","usage":{}}})", 1, 0},
      {"bad JSON inside a message of another type", R"({"type":"summary","message":{"id":01}})", 1, 0},
      {"a wrong type inside a message of another type counts for nothing",
       R"({"type":"summary","message":{"id":5,"content":"x"}})", 0, 0},
      {"user message that does not decode is no fault",
       R"({"type":"user","message":{"content":"plain prompt","role":7}})", 0, 0},
      {"names in other letter case",
       R"({"TYPE":"assistant","SessionID":"s","Message":{"ID":"m","Usage":{"OUTPUT_TOKENS":3}}})", 0, 1},
      {"repeated members: the later wins",
       R"({"type":"summary","message":{"id":5},"type":"assistant","message":{"id":"m","usage":{}}})", 0, 1},
      {"null members leave fields empty",
       R"({"type":"assistant","sessionId":null,"cwd":null,"message":{"id":"m","model":null,"content":null,"usage":{"input_tokens":null,"cache_creation":null}}})",
       0, 1},
      {"lone surrogate escapes decode", R"({"type":"assistant","cwd":"\ud800x\udc00","message":{"id":"m","usage":{}}})",
       0, 1},
      {"unknown members of every kind are skipped",
       "{" + ok + R"(,"a":[1,-2.5e-3,true,false,null,{"b":[]}],"c":"\u00e9\n\"","d":{}})", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is a single line; even a malformed line must be consumed together with its line
    // feed.
    ParseResult r = Parse(c.line + "\n");
    EXPECT_EQ(r.Stats.LinesRead, 1);
    EXPECT_EQ(r.Stats.MalformedLines, c.malformed);
    EXPECT_EQ(r.Stats.TurnsEmitted, c.turns);
    EXPECT_EQ(r.EndOffset, static_cast<int64_t>(c.line.size() + 1));
  }

  // Relies on the order of `cases`: the lone-surrogate case is second from the end and the
  // null-members case third from the end, so any case added at the end must be added with these
  // indices in mind.
  ParseResult surrogate = Parse(cases[cases.size() - 2].line + "\n");
  // Each lone surrogate escape decodes to U+FFFD, which is the three bytes EF BF BD in UTF-8, so
  // the path becomes replacement character, x, replacement character.
  EXPECT_EQ(surrogate.Sessions.at(0).ProjectPath, "\xef\xbf\xbdx\xef\xbf\xbd");
  ParseResult nulls = Parse(cases[cases.size() - 3].line + "\n");
  // A null sessionId leaves the session id empty, and a null model leaves Model empty, without
  // making the line malformed.
  EXPECT_EQ(nulls.Sessions.at(0).SessionUUID, "");
  EXPECT_EQ(OnlyTurn(nulls).Model, "");
}

TEST(ParseStreamTest, FanOutLinesMakeOneTurnWithTheFinalUsage) {
  // As Claude Code streams a response: one line per content block, each with
  // a usage snapshot whose output_tokens grows until the last.
  std::string text =
      Assistant("m1", "2025-01-01T00:00:00Z", Usage(5, 3, "standard"), R"([{"type":"text","text":"hi"}])") +
      Assistant("m1", "2025-01-01T00:00:01Z", Usage(5, 3), "[" + ToolUse("t1") + "]") +
      Assistant("m1", "2025-01-01T00:00:02Z", Usage(6, 278, "priority"), "[" + ToolUse("t2", "Read") + "]") +
      Assistant("m1", "2025-01-01T00:00:03Z", Usage(7, 100), "[" + ToolUse("t3") + "]") +
      Assistant("m1", "2025-01-01T00:00:04Z", "", "[]") +
      Assistant("m1", "2025-01-01T00:00:05Z", Usage(8, 278, "batch"), "[]");
  ParseResult r = Parse(text);
  // Six lines of one message id make a single turn with three tool calls; the line without usage
  // still counts toward SourceLines.
  ExpectCounts(r, {6, 6, 0, 1, 3});
  const Turn& t = OnlyTurn(r);
  EXPECT_EQ(t.SourceLines, 6);
  // Two lines reach the highest output count of 278: the third line (input 6, tier "priority") and
  // the last (input 8, tier "batch"). The earlier one wins, so the turn gets input 6 and
  // "priority".
  EXPECT_EQ(t.OutputTokens, 278);
  EXPECT_EQ(t.InputTokens, 6);  // from the line with the highest count, the earliest of equals
  EXPECT_EQ(t.ServiceTier, "priority");
  EXPECT_EQ(t.OccurredAt, "2025-01-01T00:00:00Z");  // the rest from the line that created the turn
  EXPECT_EQ(t.RequestID, "req_m1");
  ASSERT_EQ(t.ToolCalls.size(), 3u);
  EXPECT_EQ(t.ToolCalls[1].ToolUseID, "t2");
  EXPECT_EQ(t.ToolCalls[1].ToolName, "Read");
  // Each tool call takes the timestamp of the line that carried its block, not the timestamp of
  // the turn.
  EXPECT_EQ(t.ToolCalls[1].OccurredAt, "2025-01-01T00:00:02Z");
}

TEST(ParseStreamTest, UsageDetailsBecomeTurnFigures) {
  // Members that have no Turn field (speed, server_tool_use, iterations) must be skipped without
  // harm; the nested cache_creation and output_tokens_details supply the 5m, 1h and thinking
  // figures.
  std::string usage =
      R"({"input_tokens":1,"output_tokens":2,"cache_creation_input_tokens":3,"cache_read_input_tokens":4,)"
      R"("cache_creation":{"ephemeral_5m_input_tokens":5,"ephemeral_1h_input_tokens":6},)"
      R"("output_tokens_details":{"thinking_tokens":7},"service_tier":"standard","speed":"standard",)"
      R"("server_tool_use":{"web_search_requests":0},"iterations":[{"type":"message"}]})";
  ParseResult r = Parse(Assistant("m", "2025-01-01T00:00:00Z", usage));
  const Turn& t = OnlyTurn(r);
  EXPECT_EQ(t.InputTokens, 1);
  EXPECT_EQ(t.OutputTokens, 2);
  EXPECT_EQ(t.CacheWriteTokens, 3);
  EXPECT_EQ(t.CacheReadTokens, 4);
  EXPECT_EQ(t.CacheWrite5mTokens, 5);
  EXPECT_EQ(t.CacheWrite1hTokens, 6);
  EXPECT_EQ(t.ThinkingTokens, 7);
  EXPECT_EQ(t.ServiceTier, "standard");
  EXPECT_EQ(t.Model, "claude-test");
}

TEST(ParseStreamTest, InterleavedResponsesKeepTheirOwnLines) {
  // Lines are grouped by message id, not by whether they are next to each other, so A and B each
  // collect their own two tool calls even though their lines alternate.
  std::string text = Assistant("A", "2025-01-01T00:00:00Z", Usage(1, 1), "[" + ToolUse("ta1") + "]") +
                     Assistant("B", "2025-01-01T00:00:01Z", Usage(1, 1), "[" + ToolUse("tb1") + "]") +
                     Assistant("A", "2025-01-01T00:00:02Z", Usage(1, 1), "[" + ToolUse("ta2") + "]") +
                     Assistant("B", "2025-01-01T00:00:03Z", Usage(1, 1), "[" + ToolUse("tb2") + "]");
  ParseResult r = Parse(text);
  ASSERT_EQ(r.Sessions.size(), 1u);
  const auto& turns = r.Sessions[0].Turns;
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].DedupKey, "A");
  EXPECT_EQ(turns[0].SourceLines, 2);
  EXPECT_EQ(turns[0].ToolCalls[1].ToolUseID, "ta2");
  EXPECT_EQ(turns[1].ToolCalls[1].ToolUseID, "tb2");
}

TEST(ParseStreamTest, MessageWithoutUsageMakesASessionButNoTurn) {
  std::string first = Assistant("m", "2025-01-01T00:00:00Z", "", "[" + ToolUse("t0") + "]", "s1");
  ParseResult r = Parse(first);
  // A message without usage still creates the session, but it makes no turn, so StartedAt stays
  // empty.
  ExpectCounts(r, {1, 1, 0, 0, 0});
  ASSERT_EQ(r.Sessions.size(), 1u);
  EXPECT_TRUE(r.Sessions[0].Turns.empty());
  EXPECT_EQ(r.Sessions[0].StartedAt, "");

  // A later line of that message with usage starts the turn.
  r = Parse(first + Assistant("m", "2025-01-01T00:00:01Z", Usage(1, 2), "[" + ToolUse("t1") + "]"));
  const Turn& t = OnlyTurn(r);
  EXPECT_EQ(t.SourceLines, 1);
  EXPECT_EQ(t.OccurredAt, "2025-01-01T00:00:01Z");
  ASSERT_EQ(t.ToolCalls.size(), 1u);
  EXPECT_EQ(t.ToolCalls[0].ToolUseID, "t1");
}

TEST(ParseStreamTest, SessionsTakeTheirFirstNonEmptyPathAndEntrypoint) {
  // Lines in order: m0 has no sessionId; m1 has an empty cwd; m2 has cwd "/a" but no usage; m3 has
  // cwd "/b" with entrypoint "sdk-cli"; m4 has entrypoint "cli"; the last is a user line for
  // session "u" with cwd "/c".
  std::string text =
      R"({"type":"assistant","message":{"id":"m0","usage":{}},"timestamp":"2025-01-01T00:00:00Z"})" "\n"
      R"({"type":"assistant","sessionId":"s","cwd":"","message":{"id":"m1","usage":{}}})" "\n"
      R"({"type":"assistant","sessionId":"s","cwd":"/a","message":{"id":"m2"}})" "\n"
      R"({"type":"assistant","sessionId":"s","cwd":"/b","entrypoint":"sdk-cli","message":{"id":"m3","usage":{}}})" "\n"
      R"({"type":"assistant","sessionId":"s","entrypoint":"cli","message":{"id":"m4","usage":{}}})" "\n"
      R"({"type":"user","sessionId":"u","cwd":"/c","message":{"content":[]}})" "\n";
  ParseResult r = Parse(text);
  // Only two sessions: the user line for session "u" creates none, so sessions here come from
  // assistant lines only.
  ASSERT_EQ(r.Sessions.size(), 2u);
  EXPECT_EQ(r.Sessions[0].SessionUUID, "");  // no sessionId: the empty id
  EXPECT_EQ(r.Sessions[0].Source, "interactive");
  const Session& s = r.Sessions[1];
  EXPECT_EQ(s.SessionUUID, "s");
  // The empty cwd is passed over, and "/a" is taken from m2 even though m2 makes no turn; "/b"
  // then comes too late. Likewise the first entrypoint, "sdk-cli", sticks, and the expected Source
  // follows from it.
  EXPECT_EQ(s.ProjectPath, "/a");
  EXPECT_EQ(s.Entrypoint, "sdk-cli");
  EXPECT_EQ(s.Source, "scheduled");
  // m1, m3 and m4 carry usage, so they make three turns; m2 does not.
  EXPECT_EQ(s.Turns.size(), 3u);
}

TEST(ParseStreamTest, ToolResultsJoinTheirCalls) {
  // The tool_use block with an empty id is left out, so the turn holds six calls, not seven.
  std::string calls = "[" + ToolUse("t_ok") + "," + ToolUse("t_none") + "," + ToolUse("t_abs") + "," +
                      ToolUse("t_null") + "," + ToolUse("t_list") + "," + ToolUse("t_err") + "," +
                      R"({"type":"tool_use","id":"","name":"NoId"})" + "]";
  std::string text =
      Assistant("m", "2025-01-01T00:00:00Z", Usage(1, 1), calls) +
      User("2025-01-01T00:00:01Z", "[" + ToolResult("t_ok", "\"ok\"") + "," + ToolResult("t_abs", "") + "," +
                                       ToolResult("t_null", "null") + "," +
                                       ToolResult("t_list", R"([{"type":"text","text":"a\"b"}])") + "," +
                                       ToolResult("t_err", "\"old\"") + "]") +
      User("2025-01-01T00:00:02Z", "[" + ToolResult("t_err", "\"boom\"", true) + R"(,{"type":"tool_result","tool_use_id":"","content":"x"}])") +
      User("2025-01-01T00:00:03Z", R"("a plain prompt")");
  ParseResult r = Parse(text);
  ExpectCounts(r, {4, 1, 0, 1, 6});
  const auto& tools = OnlyTurn(r).ToolCalls;
  ASSERT_EQ(tools.size(), 6u);
  struct Want {
    const char* id;
    int64_t bytes;
    bool err;
    int64_t ms;
  };
  // ResultBytes is the length of the raw content JSON text: "ok" with its quotes is 4 bytes, the
  // null literal is 4, and the list is 31 bytes including its escaping backslash. A result without
  // content still sets the duration, and a call without any result keeps 0 bytes and 0 ms. For
  // t_err the later, failing result wins, giving 6 bytes for "boom" and 2000 ms.
  Want want[] = {{"t_ok", 4, false, 1000},  {"t_none", 0, false, 0},  {"t_abs", 0, false, 1000},
                 {"t_null", 4, false, 1000}, {"t_list", 31, false, 1000}, {"t_err", 6, true, 2000}};
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(tools[i].ToolUseID, want[i].id);
    EXPECT_EQ(tools[i].ResultBytes, want[i].bytes);
    EXPECT_EQ(tools[i].IsError, want[i].err);
    EXPECT_EQ(tools[i].DurationMS, want[i].ms);
  }
}

TEST(ParseStreamTest, ResultsJoinAcrossSessionsAndBeforeTheirCalls) {
  std::string text = User("2025-01-01T00:00:09Z", "[" + ToolResult("t1", "\"early\"") + "]", "other") +
                     Assistant("m", "2025-01-01T00:00:00Z", Usage(1, 1), "[" + ToolUse("t1") + "]", "s1");
  ParseResult r = Parse(text);
  const Tool& tool = OnlyTurn(r).ToolCalls.at(0);
  // The result comes first in the stream and under another session, yet it still joins: 7 bytes
  // for "early" with its quotes, and 9000 ms from 00:00 to 00:09.
  EXPECT_EQ(tool.ResultBytes, 7);
  EXPECT_EQ(tool.DurationMS, 9000);
}

TEST(ParseStreamTest, DurationsAreTruncatedAndNeedTwoInstantsInOrder) {
  struct Case {
    const char* call;
    const char* result;
    int64_t ms;
  };
  Case cases[] = {
      {"2025-01-01T00:00:00Z", "2025-01-01T00:00:00.0025Z", 2},
      {"2025-01-01T00:00:00.000Z", "2025-01-01T00:00:00.0004Z", 0},
      {"2025-01-01T00:00:00Z", "2025-01-01T00:00:00Z", 0},
      {"2025-01-01T00:00:05Z", "2025-01-01T00:00:00Z", 0},
      {"2025-01-01T01:00:00+01:00", "2025-01-01T00:00:01Z", 1000},
      {"yesterday", "2025-01-01T00:00:00Z", 0},
      {"2025-01-01T00:00:00Z", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " -> " + c.result);
    std::string text = Assistant("m", c.call, Usage(1, 1), "[" + ToolUse("t") + "]") +
                       User(c.result, "[" + ToolResult("t", "\"ok\"", true) + "]");
    ParseResult r = Parse(text);
    const Tool& tool = OnlyTurn(r).ToolCalls.at(0);
    EXPECT_EQ(tool.DurationMS, c.ms);
    EXPECT_EQ(tool.ResultBytes, 4);
    EXPECT_TRUE(tool.IsError);
    // The call's OccurredAt keeps the timestamp text exactly as written, even when it cannot be
    // parsed.
    EXPECT_EQ(tool.OccurredAt, c.call);
  }
}

TEST(ParseStreamTest, RepeatedToolIdsAreNotMerged) {
  // Both calls take the start of the later one and the one result.
  std::string text = Assistant("m1", "2025-01-01T00:00:00Z", Usage(1, 1), "[" + ToolUse("t") + "]") +
                     Assistant("m2", "2025-01-01T00:00:04Z", Usage(1, 1), "[" + ToolUse("t") + "]") +
                     User("2025-01-01T00:00:05Z", "[" + ToolResult("t", "\"ok\"") + "]");
  ParseResult r = Parse(text);
  ExpectCounts(r, {3, 2, 0, 2, 2});
  // Both calls share the id "t": each takes the later start at 00:04 and the single result at
  // 00:05, so each lasts 1000 ms.
  for (const Turn& t : r.Sessions.at(0).Turns) EXPECT_EQ(t.ToolCalls.at(0).DurationMS, 1000);
}

TEST(ParseStreamTest, TurnsAreOrderedByTheirTimestampText) {
  // Ordering compares the text of the timestamps, not the instants. "…T00:00:00" is a prefix of
  // "…T00:00:00.5Z" and sorts first, while "…T23:00:00-05:00", which is 04:00 UTC on the 2nd,
  // still sorts before "late".
  std::string text = Assistant("late", "2025-01-02T00:00:00Z", Usage(1, 1)) +
                     Assistant("early-text", "2025-01-01T23:00:00-05:00", Usage(1, 1)) +
                     Assistant("prefix-long", "2025-01-01T00:00:00.5Z", Usage(1, 1)) +
                     Assistant("prefix", "2025-01-01T00:00:00", Usage(1, 1));
  ParseResult r = Parse(text);
  const Session& s = r.Sessions.at(0);
  std::vector<std::string> order;
  for (const Turn& t : s.Turns) order.push_back(t.DedupKey);
  EXPECT_EQ(order, (std::vector<std::string>{"prefix", "prefix-long", "early-text", "late"}));
  // StartedAt and EndedAt are the timestamp texts of the first and last turns after sorting.
  EXPECT_EQ(s.StartedAt, "2025-01-01T00:00:00");
  EXPECT_EQ(s.EndedAt, "2025-01-02T00:00:00Z");
}

// What a cycle hands over while Claude Code may still be writing: every turn
// before the first one that may still change, and the offset of that one.
TEST(ParseStreamTest, HoldingBackTheOpenTail) {
  auto line = [](std::string_view id, std::string_view content, std::string_view stop = "") {
    // stop_reason sits in the message, beside usage.
    std::string l = Assistant(id, "2025-01-01T00:00:0" + std::string(1, id.back()) + "Z", Usage(1, 2), content);
    if (!stop.empty()) {
      // stop_reason is inserted inside the message, just before "content", because the parser
      // reads it from the message, beside usage.
      size_t at = l.find(R"("content":)");
      l.insert(at, R"("stop_reason":")" + std::string(stop) + R"(",)");
    }
    return l;
  };
  const std::string a = line("m1", "[]");
  const std::string a_done = line("m1", "[]", "end_turn");
  const std::string a_tool = line("m1", "[" + ToolUse("t1") + "]", "tool_use");
  const std::string result = User("2025-01-01T00:00:05Z", "[" + ToolResult("t1", R"("ok")") + "]");
  const std::string prompt = User("2025-01-01T00:00:06Z", R"("next question")");
  const std::string b = line("m2", "[]");
  const std::string b_done = line("m2", "[]", "max_tokens");
  const std::string system = R"({"type":"system","subtype":"turn_duration"})" "\n";
  // sent_lines is how many leading lines fall before the held tail, and sent is the dedup keys of
  // the turns handed over, in session and turn order.
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    size_t sent_lines;  // lines before the tail
    std::vector<std::string> sent;
  } cases[] = {
      {"a last response still streaming", {a}, 0, {}},
      {"a last response that says it ended may still have blocks to come", {a_done, a_done}, 0, {}},
      {"until a line of something else follows", {a_done, a_done, system}, 3, {"m1"}},
      {"stop_sequence and max_tokens end it too", {b_done, system}, 2, {"m2"}},
      {"a later prompt ends it", {a, prompt}, 2, {"m1"}},
      {"a tool call waiting for its result", {a_tool}, 0, {}},
      {"answered, but the next response has not begun", {a_tool, result}, 0, {}},
      {"answered and followed by the next response", {a_tool, result, b}, 2, {"m1"}},
      {"an unanswered call holds every later turn", {a_tool, b_done, system}, 0, {}},
      {"malformed lines before the tail are still passed", {a_done, "oops\n", b}, 2, {"m1"}},
      {"the result may come after the next response began", {a_tool, b, result, prompt}, 4, {"m1", "m2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    for (const std::string& l : c.lines) text += l;
    int64_t tail = 0;
    // The expected offset is the total size of the lines before the tail; for example, the three
    // lines a_done, a_done and system give their summed size.
    for (size_t i = 0; i < c.sent_lines; ++i) tail += static_cast<int64_t>(c.lines[i].size());
    StringReader in(text);
    ParseResult r = ParseStream(in, 100, ParseOptions{.hold_open_tail = true});
    EXPECT_EQ(r.EndOffset, 100 + tail);
    EXPECT_EQ(r.Stats.LinesRead, static_cast<int64_t>(c.sent_lines));
    std::vector<std::string> sent;
    int64_t tools = 0;
    for (const Session& s : r.Sessions) {
      for (const Turn& t : s.Turns) {
        sent.push_back(t.DedupKey);
        tools += static_cast<int64_t>(t.ToolCalls.size());
        // Every call handed over already has its result joined (4 bytes for "ok" with its quotes),
        // as a single read of the finished file would give.
        for (const Tool& tool : t.ToolCalls) EXPECT_EQ(tool.ResultBytes, 4);
      }
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(r.Stats.TurnsEmitted, static_cast<int64_t>(c.sent.size()));
    EXPECT_EQ(r.Stats.ToolCallCount, tools);
    // Without holding back, everything read is handed over.
    StringReader all(text);
    // The same text read without holding back always ends after its last line, which shows that
    // the shorter offsets above come from the option alone.
    EXPECT_EQ(ParseStream(all, 100).EndOffset, 100 + static_cast<int64_t>(text.size()));
  }
}

TEST(ParseStreamTest, ReadsFromAFileDescriptor) {
  std::string text = Assistant("m1", "2025-01-01T00:00:00Z", Usage(1, 2));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The whole line is written and the write end closed before parsing, so the read from the pipe
  // sees the line followed by end of stream.
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  ParseResult r = ParseStream(fds[0], 7);
  ::close(fds[0]);
  // The start offset of 7 is only the base of EndOffset; the descriptor itself is read from its
  // current position.
  EXPECT_EQ(r.EndOffset, 7 + static_cast<int64_t>(text.size()));
  EXPECT_EQ(OnlyTurn(r).DedupKey, "m1");
}

}  // namespace
}  // namespace corvane::parser
