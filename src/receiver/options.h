// The receiver's command line: `serve` (the default) with its options, and
// `report`. Options are whole words; one that takes a value takes the next
// word verbatim; a later option overwrites an earlier one, except --key and
// --keys-file, which add.
#pragma once

#include <string>
#include <vector>

#include "receiver/server.h"
#include "util/error.h"

namespace corvane::receiver {

inline constexpr int kDefaultPort = 8765;
inline constexpr const char* kDefaultDatabase = "corvane-receiver.db";

struct CommandLine {
  enum class Command { kServe, kReport, kHelp };
  Command command = Command::kServe;
  std::string db_path = kDefaultDatabase;
  ServerOptions server;
  std::vector<std::string> keys;
  std::vector<std::string> keys_files;
  bool seed_given = false;
};

// Parses the words after the program name. Errors name the option at fault.
[[nodiscard]] Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);

std::string UsageText();

}  // namespace corvane::receiver
