// The receiver's command line: `serve` (the default) with its options,
// `report`, `version` and `help`. Options are whole words; one that takes a
// value takes the next word verbatim; a later option overwrites an earlier
// one, except --key and --keys-file, which add. --help after any command
// asks for that command's help, --version anywhere for the version.
#pragma once

#include <string>
#include <vector>

#include "receiver/server.h"
#include "util/error.h"

namespace corvane::receiver {

inline constexpr int kDefaultPort = 8765;
inline constexpr const char* kDefaultDatabase = "corvane-receiver.db";
inline constexpr int kDefaultDbConnections = 8;

struct CommandLine {
  enum class Command { kServe, kReport, kHelp, kVersion };
  Command command = Command::kServe;
  // For kHelp: the command whose help is asked for ("" for the overview).
  std::string help_topic;
  // An SQLite file's path, or a PostgreSQL database (see IsPostgresTarget).
  std::string db_path = kDefaultDatabase;
  int db_connections = kDefaultDbConnections;  // PostgreSQL's pool
  ServerOptions server;
  std::vector<std::string> keys;
  std::vector<std::string> keys_files;
  bool allow_insecure_keys_file = false;
  std::string tls_cert;
  std::string tls_key;
  bool seed_given = false;
  // The dashboard's viewers (serve) and the pricing table (serve, report).
  std::vector<std::string> viewer_keys;
  std::vector<std::string> viewer_keys_files;
  std::string pricing_file;  // "" for the built-in table
  // The report's range, grouping and format.
  std::string from_day;
  std::string to_day;
  std::string by;               // "" for the overview
  std::string format = "text";  // text, json or csv
  int64_t machine_id = 0;
  std::string model;
};

// Parses the words after the program name. Errors name the option at fault.
[[nodiscard]] Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);

// The help of `topic` ("serve", "report" or "" for the overview).
std::string UsageText(const std::string& topic = "");

}  // namespace corvane::receiver
