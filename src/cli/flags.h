// The options of the commands that take them (enroll, once, run, doctor),
// parsed from the words that follow the command word.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace corvane::cli {

struct flags {
  std::string key;
  std::string endpoint;  // defaults to config::defaultEndpoint
  std::string claudeDir;
  bool redact = false;
  bool dryRun = false;
  int64_t limit = 0;
  // How long a transcript must be left alone before its open tail is sent
  // (--quiet-period: seconds, or a number with s, m or h).
  std::chrono::seconds quietPeriod{15 * 60};
  // Threads that read transcripts (--jobs); 0 for one per online CPU.
  int64_t jobs = 0;
};

struct ParsedFlags {
  // The defaults, overwritten by every option read before an error.
  flags opts;
  // The first word that could not be accepted, if any.
  std::optional<Error> err;
};

ParsedFlags parseFlags(const std::vector<std::string>& words);

// enroll's options: the six of parseFlags and `--key-file PATH`, which names
// a file holding the API key ("-" for standard input) so that the key stays
// out of shell history and process listings. Only enroll accepts it; to the
// other commands it stays an unexpected argument.
struct ParsedEnrollFlags {
  flags opts;
  // The --key-file value, when the option was given.
  std::optional<std::string> keyFile;
  std::optional<Error> err;
};

ParsedEnrollFlags parseEnrollFlags(const std::vector<std::string>& words);

}  // namespace corvane::cli
