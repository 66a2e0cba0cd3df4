// The agent's file primitives: whole-file reads that tell "does not exist"
// apart, the one way to replace a file safely, and home-directory lookup.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "util/error.h"

namespace corvane {

// Reads the whole file. A missing file gives an error with IsNotExist().
Result<std::string> ReadFile(const std::string& path);
// The same for the agent's own files, which must be regular files: anything
// else (a FIFO, a device) is an error, and is never waited on.
Result<std::string> ReadRegularFile(const std::string& path);

// Replaces `path` with `data` so that a crash or power loss leaves either the
// old content or the new one, never a torn or missing file: the data goes to
// `<path>.tmp` (created with `mode`, truncated), is flushed to the disk, is
// renamed over `path`, and the directory is flushed after the rename. On
// failure the temporary file is removed.
Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode);

// Creates `path` and any missing parents with `mode`; an existing directory
// is left as it is.
Status MakeDirs(const std::string& path, mode_t mode);

// Joins two path pieces with one "/".
std::string JoinPath(std::string_view dir, std::string_view name);

// The user's home directory: $HOME, or the password database when HOME is
// unset or empty.
Result<std::string> HomeDir();

}  // namespace corvane
