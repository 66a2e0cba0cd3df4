/*
 * Turns the receiver's command-line words into a CommandLine and holds its help texts.
 * ParseCommandLine first looks for --version anywhere, then reads an optional command word (serve,
 * report, version or help), then walks the options. View options go through SetViewOption,
 * whole-number serve options through kIntOptions and SetInt, and the rest are handled inline.
 * After the loop it checks the rules that tie several options together. The first failure ends
 * parsing, and each message names the option and quotes the bad text; UsageText gives the help for
 * report, for serve, or the general summary.
 */
#include "receiver/options.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "util/quote.h"
#include "util/strings.h"

namespace corvane::receiver {

namespace {

// Accepts only the whole text as a base-10 integer inside [min, max], both ends included: "12x"
// fails because parsing stops at x, "+5" fails because from_chars takes no plus sign, and a number
// too big for int64 fails through the error code.
Result<int64_t> ParseInt(const std::string& option, const std::string& text, int64_t min,
                         int64_t max) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < min ||
      v > max) {
    return Fail(StrPrintf("%s takes a whole number from %lld to %lld, not %s", option.c_str(),
                          static_cast<long long>(min), static_cast<long long>(max),
                          Quote(text).c_str()));
  }
  return v;
}

// Empty text is mapped to -1 so that it falls into the same failure. The negated range test also
// rejects "nan", since every comparison with NaN is false. "0.25" passes, while "1.5" and "inf"
// fail the range.
Result<double> ParseRate(const std::string& option, const std::string& text) {
  char* end = nullptr;
  double v = text.empty() ? -1 : std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !(v >= 0 && v <= 1)) {
    return Fail(StrPrintf("%s takes a share from 0 to 1, such as 0.25, not %s", option.c_str(),
                          Quote(text).c_str()));
  }
  return v;
}

// "HOST:PORT", with an IPv6 host in brackets: "[::1]:8765".
Status ParseListen(const std::string& text, ServerOptions* out) {
  // Shared by every failure of shape; a bad port instead returns ParseInt's own message, which
  // names --listen and the allowed range.
  auto bad = [&] {
    return Fail("--listen takes HOST:PORT, such as 127.0.0.1:0, not " + Quote(text));
  };
  // The last colon starts the port even when an IPv6 host holds colons, so "[::1]:8765" splits
  // into "[::1]" and "8765". A colon at position 0 means an empty host, so ":8765" is refused.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return bad();
  std::string host = text.substr(0, colon);
  // The host is not empty here because colon > 0. A bracketed host needs something inside, so "[]"
  // is refused and "[::1]" is stored as "::1".
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return bad();
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return bad();
  }
  // Port 0 is allowed; the help text describes it as picking a free port.
  auto port = ParseInt("--listen", text.substr(colon + 1), 0, 65535);
  if (!port) return std::unexpected(port.error());
  // Written only after both parts pass, so a refused --listen never leaves a half-changed host and
  // port.
  out->host = host;
  out->port = static_cast<int>(*port);
  return Ok();
}

}  // namespace

namespace {

bool IsHelp(const std::string& word) { return word == "-h" || word == "--help"; }

// Serve's options that take a whole number, with their bounds.
struct IntOption {
  const char* name;
  int64_t min;
  int64_t max;
};
// Bounds are inclusive and are passed to ParseInt as given; 1 << 31 is 2147483648. Only --delay-ms
// may be 0, because the enrolment settings must be at least 1 for the agent.
constexpr IntOption kIntOptions[] = {
    {"--poll-interval-seconds", 1, int64_t{1} << 31},
    {"--batch-max", 1, int64_t{1} << 31},
    {"--max-request-bytes", 1, int64_t{1} << 30},
    {"--delay-ms", 0, int64_t{1} << 31},
    {"--max-connections", 1, 900},  // the library answers 500 on descriptors over 1023
    {"--max-connections-per-address", 1, 900},
    {"--head-timeout-seconds", 1, 3600},
    {"--body-timeout-seconds", 1, 3600},
    {"--idle-timeout-seconds", 1, 3600},
};

// A linear search by exact name. nullptr means the option is not a whole-number option, and
// ParseCommandLine then tries its other names.
const IntOption* FindIntOption(const std::string& option) {
  for (const IntOption& o : kIntOptions) {
    if (option == o.name) return &o;
  }
  return nullptr;
}

// Each name is compared on its own, and at most one matches. The settings and the delay keep the
// full int64. The connection and timeout limits are narrowed to int; their bounds, at most 3600,
// fit in one.
void SetInt(const std::string& option, int64_t v, ServerOptions* server) {
  if (option == "--poll-interval-seconds") server->settings.poll_interval_seconds = v;
  if (option == "--batch-max") server->settings.batch_max = v;
  if (option == "--max-request-bytes") server->settings.max_request_bytes = v;
  if (option == "--delay-ms") server->faults.delay_ms = v;
  const int i = static_cast<int>(v);
  if (option == "--max-connections") server->limits.max_connections = i;
  if (option == "--max-connections-per-address") server->limits.max_connections_per_address = i;
  if (option == "--head-timeout-seconds") server->limits.head_timeout_seconds = i;
  if (option == "--body-timeout-seconds") server->limits.body_timeout_seconds = i;
  if (option == "--idle-timeout-seconds") server->limits.idle_timeout_seconds = i;
}

// Options of the dashboard and the report's views.
bool IsViewOption(const std::string& command, const std::string& option) {
  // --pricing belongs to both commands. Under serve only the viewer-key options are added, so
  // --from, --by and the like fall through and are reported as unknown options for serve.
  if (option == "--pricing") return true;
  if (command == "serve") return option == "--viewer-key" || option == "--viewer-key-file";
  return option == "--from" || option == "--to" || option == "--by" || option == "--format" ||
         option == "--machine" || option == "--model";
}

// Checks only the YYYY-MM-DD shape, so "2025-13-45" passes. Because the width is fixed, plain
// string comparison orders days, which the --from/--to check relies on.
bool IsDay(const std::string& s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  // The digit positions: everything but the two dashes at 4 and 7.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

Status SetViewOption(const std::string& option, const std::string& value, CommandLine* cl) {
  // Viewer keys and files are only collected here. Their length and format are checked when Serve
  // adds them to a KeySet.
  if (option == "--viewer-key") {
    cl->viewer_keys.push_back(value);
  } else if (option == "--viewer-key-file") {
    cl->viewer_keys_files.push_back(value);
  } else if (option == "--pricing") {
    if (value.empty()) return Fail("--pricing needs a path");
    cl->pricing_file = value;
  } else if (option == "--from" || option == "--to") {
    if (!IsDay(value)) {
      return Fail(option + " takes a day such as 2025-01-31, not " + Quote(value));
    }
    (option == "--from" ? cl->from_day : cl->to_day) = value;
  } else if (option == "--by") {
    // cl->by changes only when the value is one of the listed views. After "--by day --by x", by
    // stays "day", differs from "x" and fails.
    for (const char* view : {"day", "person", "machine", "project", "model", "session"}) {
      if (value == view) cl->by = value;
    }
    if (cl->by != value) {
      return Fail("--by takes day, person, machine, project, model or session, not " +
                  Quote(value));
    }
  } else if (option == "--format") {
    if (value != "text" && value != "json" && value != "csv") {
      return Fail("--format takes text, json or csv, not " + Quote(value));
    }
    cl->format = value;
  } else if (option == "--machine") {
    // Machine ids start at 1.
    auto id = ParseInt(option, value, 1, INT64_MAX);
    if (!id) return std::unexpected(id.error());
    cl->machine_id = *id;
  } else if (option == "--model") {
    // Any text is taken as the model, even an empty one.
    cl->model = value;
  }
  return Ok();
}

}  // namespace

// Options may repeat; a later one overrides a single value, while --key, --keys-file and the
// viewer options add to lists. Defaults other than the port come from CommandLine's own initial
// values.
Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  cl.server.port = kDefaultPort;
  // --version wins wherever it stands and whatever else is wrong, so "report --bogus --version"
  // still prints the version.
  for (const std::string& word : args) {
    if (word == "--version") {
      cl.command = CommandLine::Command::kVersion;
      return cl;
    }
  }
  size_t i = 0;
  std::string command = "serve";
  // With no words at all, this is serve with every default.
  if (!args.empty()) {
    const std::string& word = args[0];
    if (word == "serve" || word == "report") {
      command = word;
      i = 1;
    } else if (word == "version") {
      // "version --help" still prints the version rather than failing.
      if (args.size() > 1 && !IsHelp(args[1])) return Fail("version takes no arguments");
      cl.command = CommandLine::Command::kVersion;
      return cl;
    } else if (word == "help" || IsHelp(word)) {
      cl.command = CommandLine::Command::kHelp;
      // Only "help" may name a topic. A first word of -h or --help gives the general help whatever
      // follows.
      if (word == "help" && args.size() > 1) {
        if (args[1] != "serve" && args[1] != "report") {
          return Fail("help takes serve or report, not " + Quote(args[1]));
        }
        cl.help_topic = args[1];
      }
      return cl;
    } else if (word.rfind("--", 0) != 0) {
      return Fail("unknown command " + Quote(word));
    }
  }
  if (command == "report") cl.command = CommandLine::Command::kReport;
  const bool serve = command == "serve";
  for (; i < args.size(); ++i) {
    const std::string& option = args[i];
    // --help stops parsing at once and gives that command's help. Options before it are dropped
    // even when bad, and options after it are never read.
    if (IsHelp(option)) {
      cl.command = CommandLine::Command::kHelp;
      cl.help_topic = command;
      return cl;
    }
    // The only option that takes no value.
    if (serve && option == "--allow-insecure-keys-file") {
      cl.allow_insecure_keys_file = true;
      continue;
    }
    if (IsViewOption(command, option)) {
      if (i + 1 >= args.size()) return Fail(option + " needs a value");
      if (Status st = SetViewOption(option, args[++i], &cl); !st) {
        return std::unexpected(st.error());
      }
      continue;
    }
    // Whole-number options exist only for serve; besides view options, report knows only --db.
    const IntOption* int_option = serve ? FindIntOption(option) : nullptr;
    bool known = option == "--db" || int_option != nullptr ||
                 (serve && (option == "--listen" || option == "--key" || option == "--keys-file" ||
                            option == "--db-connections" ||
                            option == "--tls-cert" || option == "--tls-key" ||
                            option == "--fail-rate" || option == "--drop-rate" ||
                            option == "--seed"));
    if (!known) {
      return Fail(StrPrintf("unknown option %s for %s", Quote(option).c_str(), command.c_str()));
    }
    // The next word is always taken as the value, even when it looks like an option: "--key --db"
    // makes "--db" a key.
    if (i + 1 >= args.size()) return Fail(option + " needs a value");
    const std::string& value = args[++i];
    // Set only by --listen and checked after the branch; every other branch returns its failure
    // directly.
    Status st;
    if (option == "--db") {
      if (value.empty()) return Fail("--db needs a path or a PostgreSQL database");
      cl.db_path = value;
    } else if (option == "--db-connections") {
      // PostgreSQL connection pool size, from 1 to 256.
      auto v = ParseInt(option, value, 1, 256);
      if (!v) return std::unexpected(v.error());
      cl.db_connections = static_cast<int>(*v);
    } else if (option == "--listen") {
      st = ParseListen(value, &cl.server);
    } else if (option == "--key") {
      cl.keys.push_back(value);
    } else if (option == "--keys-file") {
      cl.keys_files.push_back(value);
    } else if (option == "--tls-cert" || option == "--tls-key") {
      if (value.empty()) return Fail(option + " needs a path");
      (option == "--tls-cert" ? cl.tls_cert : cl.tls_key) = value;
    } else if (option == "--fail-rate" || option == "--drop-rate") {
      auto rate = ParseRate(option, value);
      if (!rate) return std::unexpected(rate.error());
      (option == "--fail-rate" ? cl.server.faults.fail_rate : cl.server.faults.drop_rate) = *rate;
    } else if (option == "--seed") {
      // Any uint64 is a seed. A leading minus is refused because from_chars for an unsigned type
      // does not accept it.
      uint64_t seed = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seed);
      if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
        return Fail("--seed takes a whole number, not " + Quote(value));
      }
      cl.server.faults.seed = seed;
      // Without this flag, Serve replaces the seed with a random one.
      cl.seed_given = true;
    } else {
      // The settings handed out at enrolment must be usable by the agent,
      // which treats values below 1 as unset.
      auto v = ParseInt(option, value, int_option->min, int_option->max);
      if (!v) return std::unexpected(v.error());
      SetInt(option, *v, &cl.server);
    }
    if (!st) return std::unexpected(st.error());
  }
  // Checked after all options, so their order does not matter: 0.6 and 0.5 are each accepted alone
  // but refused together at 1.1.
  if (cl.server.faults.fail_rate + cl.server.faults.drop_rate > 1) {
    return Fail("--fail-rate and --drop-rate together exceed 1");
  }
  // TLS needs both files or neither.
  if (cl.tls_cert.empty() != cl.tls_key.empty()) {
    return Fail("--tls-cert and --tls-key go together");
  }
  // A plain string comparison, which orders days correctly because IsDay fixed their width.
  if (!cl.from_day.empty() && !cl.to_day.empty() && cl.from_day > cl.to_day) {
    return Fail("--from comes after --to");
  }
  // Only the --by tables come in json and csv. --format is not accepted under serve, so serve
  // never fails here unless format's default differs from "text".
  if (cl.format != "text" && cl.by.empty()) {
    return Fail("--format " + cl.format + " needs --by (the overview is text only)");
  }
  return cl;
}

// Any topic other than "report" or "serve", the empty one included, gives the general summary.
std::string UsageText(const std::string& topic) {
  if (topic == "report") {
    return "usage: corvane-receiver report [--db DATABASE] [--from DAY] [--to DAY]\n"
           "                               [--by VIEW] [--format text|json|csv]\n"
           "\n"
           "Prints what the receiver's database holds: machines and sessions, tokens by\n"
           "day and model, tokens by key owner (the label of the key that enrolled each\n"
           "machine), tool calls and cron runs, each with its estimated cost at list\n"
           "prices. Reads the database only; a running receiver may go on writing to it.\n"
           "\n"
           "options:\n"
           "  --db DATABASE    an SQLite file's path (default " +
           std::string(kDefaultDatabase) + "), or a PostgreSQL\n"
           "                   database: postgres://USER@HOST:PORT/DB or libpq's\n"
           "                   key=value form (\"host=H dbname=DB\")\n"
           "  --from DAY       the first UTC day to count, such as 2025-01-01 (default: the\n"
           "                   first stored)\n"
           "  --to DAY         the last UTC day to count (default: the last stored)\n"
           "  --machine ID     one machine only\n"
           "  --model MODEL    one model only\n"
           "  --by VIEW        one table, a row per day, person, machine, project, model or\n"
           "                   session, in place of the overview\n"
           "  --format FORMAT  text (default), json or csv; json and csv need --by\n"
           "  --pricing FILE   prices per model (default: the built-in table)\n";
  }
  // The serve text goes through StrPrintf to fill in the default port and database, while the
  // report text joins kDefaultDatabase by concatenation.
  if (topic == "serve") {
    return StrPrintf(
        "usage: corvane-receiver [serve] [options]\n"
        "\n"
        "Serves the corvane-agent protocol and stores what arrives in SQLite or\n"
        "PostgreSQL. Prints its base URL on the first line and the database (without\n"
        "its password) on the second, then one line per request, each starting with\n"
        "the time (RFC 3339, UTC). SIGINT or SIGTERM stops it.\n"
        "\n"
        "options:\n"
        "  --listen HOST:PORT          where to listen (default 127.0.0.1:%d; port 0\n"
        "                              picks a free port; 0.0.0.0 or [::] every interface)\n"
        "  --db DATABASE               where to store: an SQLite file's path (default\n"
        "                              %s), or a PostgreSQL database that\n"
        "                              several receivers may share:\n"
        "                              postgres://USER@HOST:PORT/DB (also\n"
        "                              postgresql://) or libpq's key=value form\n"
        "                              (\"host=H port=P dbname=DB user=U sslmode=...\");\n"
        "                              the password comes from PGPASSWORD or\n"
        "                              ~/.pgpass and is never printed\n"
        "  --db-connections N          PostgreSQL connections to keep at most; more\n"
        "                              requests at once wait for one (default 8)\n"
        "  --keys-file PATH            the API keys to accept, one a line, each\n"
        "                              optionally followed by white space and a label\n"
        "                              naming its owner; repeatable. The file must not be\n"
        "                              readable by group or others\n"
        "  --allow-insecure-keys-file  accept a keys file that others may read\n"
        "  --key KEY                   an API key to accept (no label); repeatable.\n"
        "                              Keys have at least 16 characters\n"
        "  --viewer-key-file PATH      the keys that open the dashboard (GET /) and its\n"
        "                              report API, in the keys file's format and with\n"
        "                              its permission rules; repeatable. Agents' keys\n"
        "                              never open it, viewer keys never ingest\n"
        "  --viewer-key KEY            a viewer key (no label); repeatable\n"
        "  --pricing FILE              prices per model for the cost estimates\n"
        "                              (default: the built-in table)\n"
        "  --tls-cert FILE             serve HTTPS with this PEM certificate chain\n"
        "  --tls-key FILE              and this PEM private key\n"
        "  --poll-interval-seconds N   handed out at enrolment (default 60)\n"
        "  --batch-max N               handed out at enrolment (default 1000)\n"
        "  --max-request-bytes N       handed out at enrolment, and the largest request\n"
        "                              body accepted, also after decompression\n"
        "                              (default 2097152)\n"
        "\n"
        "limits (a client that breaks one is answered 408, 431 or 503 and closed):\n"
        "  --max-connections N         open connections at once (default 256)\n"
        "  --max-connections-per-address N\n"
        "                              open connections from one address (default 32)\n"
        "  --head-timeout-seconds N    to send a request line and headers (default 10);\n"
        "                              heads are also capped at 32 KiB and 100 headers\n"
        "  --body-timeout-seconds N    to send a request body (default 60)\n"
        "  --idle-timeout-seconds N    a kept-alive connection may idle (default 5)\n"
        "\n"
        "fault injection, for testing the agent's retries:\n"
        "  --fail-rate F               share of requests answered with 500 or with 429\n"
        "                              and Retry-After (default 0)\n"
        "  --drop-rate F               share of requests processed but whose connection\n"
        "                              is closed before the answer (default 0)\n"
        "  --delay-ms N                delay before every answer (default 0)\n"
        "  --seed N                    seed of the fault draws (default: random)\n",
        kDefaultPort, kDefaultDatabase);
  }
  return "usage: corvane-receiver [serve] [options]    serve the agent's protocol\n"
         "       corvane-receiver report [--db DB]     print what the database holds\n"
         "       (the dashboard: GET / on the receiver's port, with --viewer-key-file)\n"
         "       corvane-receiver version              print the version\n"
         "       corvane-receiver help [serve|report]  print help\n"
         "\n"
         "A service that speaks the service side of the corvane-agent protocol and\n"
         "keeps what it receives in SQLite, for one machine or a team, or in\n"
         "PostgreSQL, for a company's many workstations and receivers.\n"
         "Run 'corvane-receiver serve --help' for serve's options.\n";
}

}  // namespace corvane::receiver
