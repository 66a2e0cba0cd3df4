// Where Claude Code keeps its data, and which transcripts are there. The sync
// cycle lists the transcripts at the start of every cycle and reads them in
// the listed order; the enrol and doctor commands resolve the directory to
// check it. Nothing here writes to the file system or opens a transcript.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace corvane::discover {

// One transcript file found by the listing. The sync state is keyed by Path,
// so the same file must give the same text on every run.
struct Transcript {
  std::string Path;     // the projects folder joined with the names below it
  int64_t Size = 0;     // bytes, from the listing
  int64_t ModTime = 0;  // whole seconds since the Unix epoch
};

// The Claude directory: `given` when not empty, else $CLAUDE_CONFIG_DIR when
// set and not empty, else ~/.claude. Only the first rule that applies is
// tried; the path is returned as given, not made absolute.
[[nodiscard]] Result<std::string> ClaudeDir(std::string_view given);

// `path` unchanged when it names an existing directory (symbolic links
// followed), otherwise an error.
[[nodiscard]] Result<std::string> verifyDir(std::string_view path);

// The `projects` folder of a Claude directory.
std::string ProjectsDir(std::string_view claudeDir);

// Every file named *.jsonl at any depth under the projects folder, oldest
// modification first, ties by path. The walk does not follow symbolic links
// into folders; a symbolic link named *.jsonl is listed with the size and time
// of the file it points to, since that is what a read of it sees. Folders that
// cannot be listed are skipped, and a missing projects folder gives an empty
// list.
[[nodiscard]] Result<std::vector<Transcript>> FindTranscripts(std::string_view claudeDir);

}  // namespace corvane::discover
