// Realistic sample transcripts, for tests, benchmarks and the README. The
// output is a Claude directory laid out and written the way Claude Code does
// it: a streamed response is one assistant line per content block with the
// same message id, each carrying a usage snapshot whose output_tokens grows
// until the last line holds the final count; user lines carry tool results
// from a few bytes to hundreds of kilobytes together with a large
// toolUseResult; sub-agents write sidechain lines to files of their own under
// the parent's session id; summary, system and snapshot lines are mixed in,
// and a file may hold several sessions. The same options and seed always
// give the same bytes.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.h"

namespace corvane::parser {

struct SampleOptions {
  uint64_t seed = 1;
  int64_t total_bytes = 8 << 20;  // about this much in all, never less
  int projects = 4;
  // When positive, one session transcript grows to about this size, to show
  // that the largest transcript does not set the parser's memory.
  int64_t largest_file_bytes = 0;
};

// What was written, as the parser should count it.
struct SampleSummary {
  int64_t files = 0;
  int64_t bytes = 0;
  int64_t lines = 0;
  int64_t assistant_lines = 0;
  int64_t turns = 0;          // distinct message ids; every assistant line has usage
  int64_t tool_calls = 0;
  int64_t output_tokens = 0;  // the final count of every response
  int64_t tool_errors = 0;
};

// Writes the sample under `claudeDir`/projects (created as needed). Each
// transcript's modification time is set to its last timestamp.
[[nodiscard]] Result<SampleSummary> WriteSampleClaudeDir(const std::string& claudeDir,
                                                         const SampleOptions& options);

}  // namespace corvane::parser
