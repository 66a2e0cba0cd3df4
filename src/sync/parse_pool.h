// Reading transcripts on worker threads. The sync cycle hands each
// transcript it must read to the pool as soon as it knows where reading
// starts, and takes the results back strictly in the order it handed them
// over, so that what it does with them is exactly what one thread would do.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "parser/jsonl.h"

namespace corvane::sync {

struct ParseJob {
  std::string path;
  int64_t start = 0;  // byte offset where reading resumes
  parser::ParseOptions options;
};

struct ParsedTranscript {
  bool opened = false;  // false: the file could not be opened or positioned
  parser::ParseResult result;
};

// Opens the transcript, moves to the job's offset, parses and closes it.
ParsedTranscript ParseTranscript(const ParseJob& job);

class ParsePool {
 public:
  // Starts `threads` workers (at least one).
  explicit ParsePool(int threads);
  // Stops the workers; jobs not yet started are dropped.
  ~ParsePool();
  ParsePool(const ParsePool&) = delete;
  ParsePool& operator=(const ParsePool&) = delete;

  // Queues a job and returns its ticket: 0 for the first, then 1, 2, ...
  size_t Submit(ParseJob job);
  // Waits for the result of `ticket` and hands it over; each ticket is
  // taken once.
  ParsedTranscript Take(size_t ticket);

 private:
  void Work();

  std::mutex mu_;
  std::condition_variable job_ready_;
  std::condition_variable result_ready_;
  std::deque<std::pair<size_t, ParseJob>> jobs_;
  std::map<size_t, ParsedTranscript> results_;
  size_t next_ticket_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace corvane::sync
