// The sync state: how far each transcript has been read, kept in state.json
// in the agent directory, so that every cycle reads only what was appended
// and notices transcripts that were cut short or replaced.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_set>

#include "util/error.h"

namespace corvane::state {

struct FileState {
  int64_t SizeBytes = 0;
  int64_t ModTime = 0;
  int64_t LastOffset = 0;
  std::string FirstKBHash;

  bool operator==(const FileState&) const = default;
};

struct State {
  // Keyed by transcript path; std::map keeps the byte order state.json uses.
  std::map<std::string, FileState> Files;

  // Replaces state.json in `dir` with this state. The old file stays in
  // place until the new one is complete and on the disk.
  [[nodiscard]] Status Save(const std::string& dir) const;

  // Where reading of `path` resumes, given its current size and fingerprint:
  // 0 for an unknown, shrunk or replaced transcript, else the saved offset.
  int64_t ResumeOffset(const std::string& path, int64_t size, const std::string& hash) const;

  void Commit(const std::string& path, int64_t size, int64_t mtime, int64_t offset,
              const std::string& hash);

  // Drops the entries whose path is not in `keep`.
  void Forget(const std::unordered_set<std::string>& keep);
};

// Reads state.json from `dir`. Never fails: a missing, unreadable or corrupt
// file gives an empty state.
State Load(const std::string& dir);

// Moves state.json in `dir` aside, to `state.json.<suffix>` (mode 0600; with
// "-2", "-3"... added when that name is taken), so that the next cycle finds
// no read positions and reads every transcript from the start. Used when the
// agent is enrolled with another service, to which the positions reached
// with the old one mean nothing. Returns the new path, or the empty text when
// there was no state.json.
[[nodiscard]] Result<std::string> SetAside(const std::string& dir, const std::string& suffix);

// SHA-256 of the file's first 1024 bytes (one read), as 64 hex digits.
[[nodiscard]] Result<std::string> HashFirstKB(const std::string& path);

std::string Encode(const State& s);

}  // namespace corvane::state
