// Every real transcript in the shared test data parses as the records say:
// the figures below were counted independently of this parser (see the
// data's SOURCES.md).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "discover/paths.h"
#include "parser/jsonl.h"
#include "util/file_util.h"

namespace corvane::parser {
namespace {

// Resolves the shared data relative to CORVANE_SOURCE_DIR, or to the working directory when it is
// unset. It returns an empty string when that directory does not exist, which the macro below
// takes as the signal to skip.
std::string RealClaudeDir() {
  const char* src = std::getenv("CORVANE_SOURCE_DIR");
  std::string dir = std::string(src ? src : ".") + "/../shared/realdata/claude";
  return std::filesystem::is_directory(dir) ? dir : std::string();
}

// Declares a local string under the given name and skips the test when no data was found, so each
// test body can use that name afterwards. Because this is a macro, GTEST_SKIP returns from the
// test function itself.
#define REQUIRE_REAL_DATA(dir)                                                              \
  std::string dir = RealClaudeDir();                                                        \
  if (dir.empty()) GTEST_SKIP() << "no real transcripts at $CORVANE_SOURCE_DIR/../shared/" \
                                   "realdata/claude (set CORVANE_SOURCE_DIR to the repository)"

// Holds one row per transcript: its path under projects/, the session it must yield, its byte size
// (the expected EndOffset), its line count, and its counts of assistant lines, turns, summed
// output tokens, tool calls and tool calls flagged as errors.
struct Expected {
  const char* file;
  std::string session;
  int64_t bytes, lines, assistant_lines, turns, output_tokens, tools, tools_with_error;
};

// Is a function-local static, so the table is built once on first use. Tests index it by position
// (5, 6 and 7), so reordering rows changes what those tests read. Two rows carry another row's
// session, so the session does not follow from a row's own file name.
const std::vector<Expected>& Files() {
  static const std::vector<Expected> files = {
      {"-Users-dain-workspace-claude-code-log-sample/12a546d1-83a7-49a6-abba-5400db340b43.jsonl",
       "12a546d1-83a7-49a6-abba-5400db340b43", 246024, 113, 68, 36, 6064, 35, 1},
      {"-Users-dain-workspace-claude-code-log-sample/fe869ecb-c176-478f-9734-7e4b8ef12cff.jsonl",
       "fe869ecb-c176-478f-9734-7e4b8ef12cff", 460585, 111, 59, 34, 2201, 32, 6},
      {"-experiments-ideas/03eb5929-52b3-4b13-ada3-b93ae35806b8.jsonl",
       "03eb5929-52b3-4b13-ada3-b93ae35806b8", 50956, 61, 22, 9, 88, 2, 0},
      {"-experiments-worktrees/ef958aa1-0e93-49f0-bb71-150f63befcd1.jsonl",
       "ef958aa1-0e93-49f0-bb71-150f63befcd1", 285514, 180, 62, 17, 22901, 40, 0},
      {"-experiments-worktrees/ef958aa1-0e93-49f0-bb71-150f63befcd1/subagents/agent-a6aa8ad077d9ea083.jsonl",
       "ef958aa1-0e93-49f0-bb71-150f63befcd1", 45663, 18, 11, 5, 3122, 6, 0},
      {"-src-deep-manifest/a7da6a22-facc-4fcd-8bab-f83c87862004.jsonl",
       "a7da6a22-facc-4fcd-8bab-f83c87862004", 1046885, 316, 177, 103, 31430, 108, 4},
      {"-src-deep-manifest/agent-c8d9b115.jsonl", "a7da6a22-facc-4fcd-8bab-f83c87862004", 165146, 35,
       20, 6, 840, 15, 1},
      {"sample-project/5c0375b4-57a5-4f26-b12d-d022ee4e51b7.jsonl",
       "5c0375b4-57a5-4f26-b12d-d022ee4e51b7", 125342, 53, 28, 20, 3629, 21, 3},
  };
  return files;
}

// Seeks to offset when resuming and passes the same offset to ParseStream, so the offsets in the
// result stay absolute within the file. A failed open is recorded as a test failure rather than an
// abort.
ParseResult ParseFile(const std::string& path, int64_t offset = 0, ParseOptions options = {}) {
  int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << path;
  if (offset > 0) ::lseek(fd, offset, SEEK_SET);
  ParseResult r = ParseStream(fd, offset, options);
  ::close(fd);
  return r;
}

// Searches every session's turns linearly by dedup key and returns null when the key is absent;
// callers check that with ASSERT_NE before dereferencing.
const Turn* FindTurn(const ParseResult& r, std::string_view id) {
  for (const Session& s : r.Sessions) {
    for (const Turn& t : s.Turns) {
      if (t.DedupKey == id) return &t;
    }
  }
  return nullptr;
}

// Serializes every session into one string, so two parse results can be compared whole with a
// single EXPECT_EQ.
std::string AllJson(const ParseResult& r) {
  json::Writer w;
  for (const Session& s : r.Sessions) WriteSession(w, s);
  return w.Take();
}

TEST(RealDataTest, EveryTranscriptParsesToItsCountedFigures) {
  REQUIRE_REAL_DATA(dir);
  int64_t total_output = 0;
  for (const Expected& e : Files()) {
    SCOPED_TRACE(e.file);
    std::string path = dir + "/projects/" + e.file;
    ParseResult r = ParseFile(path);
    // An EndOffset equal to the file size means the whole file, last line included, was consumed.
    EXPECT_EQ(r.EndOffset, e.bytes);
    EXPECT_EQ(r.Stats.LinesRead, e.lines);
    EXPECT_EQ(r.Stats.MalformedLines, 0);
    EXPECT_EQ(r.Stats.AssistantLines, e.assistant_lines);
    EXPECT_EQ(r.Stats.TurnsEmitted, e.turns);
    EXPECT_EQ(r.Stats.ToolCallCount, e.tools);
    // Uses ASSERT rather than EXPECT because the lines below index Sessions[0] and Turns.front().
    ASSERT_EQ(r.Sessions.size(), 1u);
    const Session& s = r.Sessions[0];
    EXPECT_EQ(s.SessionUUID, e.session);
    EXPECT_EQ(static_cast<int64_t>(s.Turns.size()), e.turns);
    EXPECT_FALSE(s.ProjectPath.empty());
    // Session bounds must equal the first and last turn times; together with the pairwise check
    // below, this means turns come out sorted by OccurredAt.
    EXPECT_EQ(s.StartedAt, s.Turns.front().OccurredAt);
    EXPECT_EQ(s.EndedAt, s.Turns.back().OccurredAt);
    int64_t output = 0, joined = 0, errors = 0;
    for (size_t i = 0; i < s.Turns.size(); ++i) {
      const Turn& t = s.Turns[i];
      if (i > 0) {
        EXPECT_LE(s.Turns[i - 1].OccurredAt, t.OccurredAt);
      }
      EXPECT_FALSE(t.Model.empty());
      EXPECT_TRUE(t.RequestID.starts_with("req_011C")) << t.RequestID;
      output += t.OutputTokens;
      for (const Tool& tool : t.ToolCalls) {
        // Counts a call as joined when its result carried any bytes, and the table expects every
        // call to be joined.
        joined += tool.ResultBytes > 0;
        errors += tool.IsError;
        EXPECT_GE(tool.DurationMS, 0);
      }
    }
    // Output tokens are the highest count per message, not the first line's.
    EXPECT_EQ(output, e.output_tokens);
    EXPECT_EQ(joined, e.tools);  // every call's result is in the same file
    EXPECT_EQ(errors, e.tools_with_error);
    total_output += output;

    // The two ways of decoding a line's message agree on real data.
    EXPECT_EQ(AllJson(r), AllJson(ParseFile(path, 0, {.decode_message_separately = true})));
  }
  // Equals the sum of the output_tokens column: 6064+2201+88+22901+3122+31430+840+3629 = 70275.
  EXPECT_EQ(total_output, 70275);
}

TEST(RealDataTest, StreamedResponsesBecomeOneTurnEach) {
  REQUIRE_REAL_DATA(dir);
  ParseResult r = ParseFile(dir + "/projects/" + Files()[5].file);
  const Turn* t = FindTurn(r, "msg_01LqrBrkjpcFRAhk4oUCjLbF");
  ASSERT_NE(t, nullptr);
  // Checks that four lines of one streamed message merge into a single turn whose token count is
  // the largest seen, 278, not the first line's 3.
  EXPECT_EQ(t->SourceLines, 4);
  EXPECT_EQ(t->OutputTokens, 278);  // the lines say 3, 3, 3, 278
  EXPECT_EQ(t->RequestID, "req_011CVcQPMKDxeBLc3fMrQQTN");
  ASSERT_EQ(t->ToolCalls.size(), 3u);
  for (const Tool& tool : t->ToolCalls) EXPECT_EQ(tool.ToolName, "Bash");

  // Covers a message whose lines never report a larger count: it keeps 3, yet the tool calls from
  // all five of its lines are still collected.
  const Turn* never_final = FindTurn(r, "msg_017wSVRV4d8rvXfyEcAsEKD4");
  ASSERT_NE(never_final, nullptr);
  EXPECT_EQ(never_final->SourceLines, 5);
  EXPECT_EQ(never_final->OutputTokens, 3);
  EXPECT_EQ(never_final->ToolCalls.size(), 4u);

  ParseResult sub = ParseFile(dir + "/projects/" + Files()[6].file);
  const Turn* st = FindTurn(sub, "msg_016kyW6nbDKDLfzrJxcuSEYQ");
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->SourceLines, 5);
  EXPECT_EQ(st->OutputTokens, 302);

  // Checks that in the file at index 7 a message spread over three lines merges in the same way.
  ParseResult sidechains = ParseFile(dir + "/projects/" + Files()[7].file);
  const Turn* inline_side = FindTurn(sidechains, "msg_014fJ8dncc8t7mNss9o1poH3");
  ASSERT_NE(inline_side, nullptr);
  EXPECT_EQ(inline_side->SourceLines, 3);
  EXPECT_EQ(inline_side->OutputTokens, 302);
}

TEST(RealDataTest, ResumingMidResponseGivesASecondTurnForTheRest) {
  REQUIRE_REAL_DATA(dir);
  std::string path = dir + "/projects/" + Files()[5].file;
  auto text = ReadFile(path);
  ASSERT_TRUE(text);
  // Stop after line 14: two of msg_01LqrBrkjpcFRAhk4oUCjLbF's four lines.
  size_t cut = 0;
  // Each pass moves cut just past the next newline, so after 14 passes cut is the byte length of
  // the first 14 lines.
  for (int i = 0; i < 14; ++i) cut = text->find('\n', cut) + 1;
  std::string prefix = text->substr(0, cut);
  StringReader head(prefix);
  // Parsing only the prefix stops at cut; the message's first two lines give 2 source lines and
  // the interim count of 3.
  ParseResult first = ParseStream(head, 0);
  EXPECT_EQ(first.EndOffset, static_cast<int64_t>(cut));
  const Turn* a = FindTurn(first, "msg_01LqrBrkjpcFRAhk4oUCjLbF");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->SourceLines, 2);
  EXPECT_EQ(a->OutputTokens, 3);

  // Resumes at first.EndOffset and reads the remaining 302 lines, where the same dedup key appears
  // again as a second turn holding the other two lines and the final count of 278.
  ParseResult rest = ParseFile(path, first.EndOffset);
  EXPECT_EQ(rest.EndOffset, 1046885);
  EXPECT_EQ(rest.Stats.LinesRead, 316 - 14);
  const Turn* b = FindTurn(rest, "msg_01LqrBrkjpcFRAhk4oUCjLbF");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->SourceLines, 2);
  EXPECT_EQ(b->OutputTokens, 278);
}

// Claude Code appends to a transcript while a sync may read it at any byte.
// Read as a cycle does, holding back the open tail, after every line and in
// the middle of every line, and then once more to the end: the turns the
// service keeps (the first with each dedup key) are exactly those of one
// read of the finished file, tool results and final token counts included.
TEST(RealDataTest, ReadingWhileWrittenSendsWhatOneReadOfTheFinishedFileGives) {
  REQUIRE_REAL_DATA(dir);
  // Compares turns as serialized JSON, so every written field, tool results included, must match.
  auto turn_json = [](const Turn& t) {
    json::Writer w;
    WriteTurn(w, t);
    return w.Take();
  };
  for (const Expected& e : Files()) {
    SCOPED_TRACE(e.file);
    auto text = ReadFile(dir + "/projects/" + e.file);
    ASSERT_TRUE(text);
    // Maps each dedup key to its turn from one read of the complete text.
    std::map<std::string, std::string> whole;
    StringReader all(*text);
    for (const Session& s : ParseStream(all, 0).Sessions) {
      for (const Turn& t : s.Turns) whole[t.DedupKey] = turn_json(t);
    }

    // Fills stored with emplace, which keeps the first turn seen for a key and ignores later ones,
    // matching the rule stated above the test.
    std::map<std::string, std::string> stored;
    int64_t offset = 0, lines = 0;
    // Each cycle parses only the bytes from the last EndOffset up to written, and the next cycle
    // starts where the parser reported it stopped. With hold set, the parser is told to hold back
    // the open tail.
    auto cycle = [&](size_t written, bool hold) {
      StringReader in(std::string_view(*text).substr(offset, written - offset));
      ParseResult r = ParseStream(in, offset, ParseOptions{.hold_open_tail = hold});
      for (const Session& s : r.Sessions) {
        for (const Turn& t : s.Turns) stored.emplace(t.DedupKey, turn_json(t));
      }
      offset = r.EndOffset;
      lines += r.Stats.LinesRead;
    };
    for (size_t end = text->find('\n'), begin = 0; end != std::string::npos;
         begin = end + 1, end = text->find('\n', begin)) {
      // Cuts first halfway through the line and then just past its newline. For a line starting at
      // byte 100 with its newline at 109, the cycles end at 104 and 110.
      cycle(begin + (end - begin) / 2, true);
      cycle(end + 1, true);
    }
    // The final cycle does not hold back, so a last line without a newline is still read.
    cycle(text->size(), false);
    EXPECT_EQ(offset, e.bytes);
    // Line counts summed over all cycles must equal the file's line count, so no line was read
    // twice or skipped.
    EXPECT_EQ(lines, e.lines);
    EXPECT_EQ(stored.size(), whole.size());
    for (const auto& [key, json] : whole) EXPECT_EQ(stored[key], json) << key;
  }
}

// Discovery from the data root must find exactly the table's files, keyed by full path under
// ProjectsDir, with sizes equal to the expected byte counts.
TEST(RealDataTest, DiscoveryListsEveryRealTranscript) {
  REQUIRE_REAL_DATA(dir);
  auto list = discover::FindTranscripts(dir);
  ASSERT_TRUE(list) << list.error().message();
  std::map<std::string, int64_t> sizes;
  for (const discover::Transcript& t : *list) sizes[t.Path] = t.Size;
  ASSERT_EQ(sizes.size(), Files().size());
  for (const Expected& e : Files()) {
    EXPECT_EQ(sizes[discover::ProjectsDir(dir) + "/" + e.file], e.bytes) << e.file;
  }
}

}  // namespace
}  // namespace corvane::parser
