#include "receiver/options.h"

#include <charconv>
#include <cstdlib>

#include "util/quote.h"
#include "util/strings.h"

namespace corvane::receiver {

namespace {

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
  auto bad = [&] {
    return Fail("--listen takes HOST:PORT, such as 127.0.0.1:0, not " + Quote(text));
  };
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return bad();
  std::string host = text.substr(0, colon);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return bad();
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return bad();
  }
  auto port = ParseInt("--listen", text.substr(colon + 1), 0, 65535);
  if (!port) return std::unexpected(port.error());
  out->host = host;
  out->port = static_cast<int>(*port);
  return Ok();
}

}  // namespace

Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  cl.server.port = kDefaultPort;
  size_t i = 0;
  if (!args.empty()) {
    const std::string& word = args[0];
    if (word == "serve") {
      i = 1;
    } else if (word == "report") {
      cl.command = CommandLine::Command::kReport;
      i = 1;
    } else if (word == "help" || word == "-h" || word == "--help") {
      cl.command = CommandLine::Command::kHelp;
      return cl;
    } else if (word.rfind("--", 0) != 0) {
      return Fail("unknown command " + Quote(word));
    }
  }
  const bool serve = cl.command == CommandLine::Command::kServe;
  for (; i < args.size(); ++i) {
    const std::string& option = args[i];
    if (option == "-h" || option == "--help") {
      cl.command = CommandLine::Command::kHelp;
      return cl;
    }
    bool known = option == "--db" ||
                 (serve && (option == "--listen" || option == "--key" || option == "--keys-file" ||
                            option == "--poll-interval-seconds" || option == "--batch-max" ||
                            option == "--max-request-bytes" || option == "--fail-rate" ||
                            option == "--drop-rate" || option == "--delay-ms" ||
                            option == "--seed"));
    if (!known) {
      return Fail(StrPrintf("unknown option %s for %s", Quote(option).c_str(),
                            serve ? "serve" : "report"));
    }
    if (i + 1 >= args.size()) return Fail(option + " needs a value");
    const std::string& value = args[++i];
    Status st;
    if (option == "--db") {
      if (value.empty()) return Fail("--db needs a path");
      cl.db_path = value;
    } else if (option == "--listen") {
      st = ParseListen(value, &cl.server);
    } else if (option == "--key") {
      cl.keys.push_back(value);
    } else if (option == "--keys-file") {
      cl.keys_files.push_back(value);
    } else if (option == "--fail-rate" || option == "--drop-rate") {
      auto rate = ParseRate(option, value);
      if (!rate) return std::unexpected(rate.error());
      (option == "--fail-rate" ? cl.server.faults.fail_rate : cl.server.faults.drop_rate) = *rate;
    } else if (option == "--seed") {
      uint64_t seed = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seed);
      if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
        return Fail("--seed takes a whole number, not " + Quote(value));
      }
      cl.server.faults.seed = seed;
      cl.seed_given = true;
    } else {
      // The settings handed out at enrolment must be usable by the agent,
      // which treats values below 1 as unset.
      int64_t min = option == "--delay-ms" ? 0 : 1;
      int64_t max = option == "--max-request-bytes" ? (int64_t{1} << 30) : (int64_t{1} << 31);
      auto v = ParseInt(option, value, min, max);
      if (!v) return std::unexpected(v.error());
      if (option == "--poll-interval-seconds") cl.server.settings.poll_interval_seconds = *v;
      if (option == "--batch-max") cl.server.settings.batch_max = *v;
      if (option == "--max-request-bytes") cl.server.settings.max_request_bytes = *v;
      if (option == "--delay-ms") cl.server.faults.delay_ms = *v;
    }
    if (!st) return std::unexpected(st.error());
  }
  if (cl.server.faults.fail_rate + cl.server.faults.drop_rate > 1) {
    return Fail("--fail-rate and --drop-rate together exceed 1");
  }
  return cl;
}

std::string UsageText() {
  return StrPrintf(
      "usage: corvane-receiver [serve] [options]\n"
      "       corvane-receiver report [--db PATH]\n"
      "\n"
      "A local service that speaks the service side of the corvane-agent protocol\n"
      "and keeps what it receives in SQLite. serve prints its base URL on the first\n"
      "line, then one line per request; report prints what the database holds.\n"
      "\n"
      "options:\n"
      "  --listen HOST:PORT          where to listen (default 127.0.0.1:%d;\n"
      "                              port 0 picks a free port)\n"
      "  --db PATH                   SQLite database (default %s)\n"
      "  --key KEY                   an API key to accept; repeatable\n"
      "  --keys-file PATH            a file of API keys to accept, one per line\n"
      "  --poll-interval-seconds N   handed out at enrolment (default 60)\n"
      "  --batch-max N               handed out at enrolment (default 200)\n"
      "  --max-request-bytes N       handed out at enrolment, and the largest request\n"
      "                              body accepted, also after decompression\n"
      "                              (default 2097152)\n"
      "  --fail-rate F               share of requests answered with 500 or with 429\n"
      "                              and Retry-After (default 0)\n"
      "  --drop-rate F               share of requests processed but whose connection\n"
      "                              is closed before the answer (default 0)\n"
      "  --delay-ms N                delay before every answer (default 0)\n"
      "  --seed N                    seed of the fault draws (default: random)\n",
      kDefaultPort, kDefaultDatabase);
}

}  // namespace corvane::receiver
