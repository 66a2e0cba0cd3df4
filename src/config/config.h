// The agent directory (~/.corvane) and the enrolment and settings record kept
// in config.json inside it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace corvane::config {

// The hosted service's base URL, used when neither the command line nor
// config.json names one.
inline constexpr std::string_view defaultEndpoint = "https://ingest.corvane.dev";

inline constexpr int64_t kDefaultPollSeconds = 60;
inline constexpr int64_t kDefaultBatchMax = 200;
inline constexpr int64_t kDefaultMaxRequestBytes = 2097152;

struct Config {
  std::string APIKey;
  std::string Endpoint;
  int64_t MachineID = 0;
  std::string ClaudeDir;
  bool RedactPaths = false;
  int64_t PollSeconds = 0;
  int64_t BatchMax = 0;
  int64_t MaxRequestBytes = 0;

  // Fills the defaults: an empty Endpoint, and PollSeconds, BatchMax or
  // MaxRequestBytes below 1.
  void applyDefaults();

  // Applies the defaults to this record and replaces config.json with it
  // (mode 0600). The old file stays in place until the new one is complete.
  [[nodiscard]] Status Save();
};

// The agent directory, created (with parents, mode 0700) if missing.
[[nodiscard]] Result<std::string> Dir();
// config.json inside the agent directory.
[[nodiscard]] Result<std::string> Path();
// Reads config.json; fails with the not-enrolled error when it is missing and
// with "config.json is corrupt: ..." when it does not decode.
[[nodiscard]] Result<Config> Load();

// The form in which an API key is shown on the console.
std::string MaskedKey(std::string_view key);

// config.json's content for the record, as Save writes it.
std::string Encode(const Config& c);
// Decodes config.json's content (without applying defaults).
[[nodiscard]] Result<Config> Decode(std::string_view text);

}  // namespace corvane::config
