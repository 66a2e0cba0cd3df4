/*
 * Checks that WriteSampleClaudeDir writes a transcript directory that FindTranscripts and
 * ParseStream read back to exactly the counts in its returned summary. It also checks that the
 * same seed gives byte-identical files and a different seed does not. Contents flattens a
 * directory into path-and-content pairs so that two directories compare with one equality.
 */
#include "parser/sample.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "discover/paths.h"
#include "parser/jsonl.h"
#include "util/file_util.h"
#include "util/temp_dir.h"

namespace corvane::parser {
namespace {

// Everything under a Claude directory, path and content, in listing order.
std::vector<std::pair<std::string, std::string>> Contents(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  std::vector<discover::Transcript> list = discover::FindTranscripts(dir).value();
  for (const auto& t : list) {
    // Paths are cut to the part after dir, so two directories at different temporary paths compare
    // equal when their layout and bytes match.
    out.emplace_back(t.Path.substr(dir.size()), ReadFile(t.Path).value());
  }
  return out;
}

TEST(SampleTest, ParsesToTheFiguresItWasWrittenWith) {
  TempDir dir;
  // 6 << 20 asks for 6 MiB across 3 projects; the check below only needs the written total to
  // reach that target, not to equal it.
  auto summary = WriteSampleClaudeDir(dir.path(), {.seed = 7, .total_bytes = 6 << 20, .projects = 3});
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_GE(summary->bytes, 6 << 20);

  auto list = discover::FindTranscripts(dir.path()).value();
  EXPECT_EQ(static_cast<int64_t>(list.size()), summary->files);
  SampleSummary seen;
  int64_t multi_line_turns = 0, sidechain_files = 0;
  for (const discover::Transcript& t : list) {
    int fd = ::open(t.Path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Parsing from offset 0 reads the whole file, so EndOffset must come out equal to the file's
    // size, with nothing left unread.
    ParseResult r = ParseStream(fd, 0);
    ::close(fd);
    EXPECT_EQ(r.EndOffset, t.Size);
    EXPECT_EQ(r.Stats.MalformedLines, 0) << t.Path;
    seen.bytes += r.EndOffset;
    seen.lines += r.Stats.LinesRead;
    seen.assistant_lines += r.Stats.AssistantLines;
    seen.turns += r.Stats.TurnsEmitted;
    seen.tool_calls += r.Stats.ToolCallCount;
    // Files whose path contains agent- count as sidechain files, and at least one is required.
    sidechain_files += t.Path.find("agent-") != std::string::npos;
    for (const Session& s : r.Sessions) {
      for (const Turn& turn : s.Turns) {
        seen.output_tokens += turn.OutputTokens;
        multi_line_turns += turn.SourceLines > 1;
        for (const Tool& tool : turn.ToolCalls) {
          seen.tool_errors += tool.IsError;
          EXPECT_GT(tool.ResultBytes, 0);
        }
      }
    }
  }
  EXPECT_EQ(seen.bytes, summary->bytes);
  EXPECT_EQ(seen.lines, summary->lines);
  EXPECT_EQ(seen.assistant_lines, summary->assistant_lines);
  EXPECT_EQ(seen.turns, summary->turns);
  EXPECT_EQ(seen.tool_calls, summary->tool_calls);
  EXPECT_EQ(seen.output_tokens, summary->output_tokens);
  EXPECT_EQ(seen.tool_errors, summary->tool_errors);
  // More than half the turns must span several source lines, so the sample exercises turns
  // assembled from many lines.
  EXPECT_GT(multi_line_turns, summary->turns / 2);
  EXPECT_GT(sidechain_files, 0);
}

TEST(SampleTest, SameSeedSameBytes) {
  TempDir a, b, c;
  SampleOptions options{.seed = 11, .total_bytes = 1 << 20};
  ASSERT_TRUE(WriteSampleClaudeDir(a.path(), options));
  ASSERT_TRUE(WriteSampleClaudeDir(b.path(), options));
  options.seed = 12;
  ASSERT_TRUE(WriteSampleClaudeDir(c.path(), options));
  EXPECT_EQ(Contents(a.path()), Contents(b.path()));
  EXPECT_NE(Contents(a.path()), Contents(c.path()));
}

}  // namespace
}  // namespace corvane::parser
