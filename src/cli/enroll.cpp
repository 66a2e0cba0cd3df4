// `enroll`: registers this machine with the service and writes config.json.
#include <cstdio>
#include <ctime>
#include <unistd.h>

#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/key_file.h"
#include "config/config.h"
#include "discover/paths.h"
#include "state/state.h"
#include "sync/claude_version.h"
#include "uploader/client.h"
#include "util/build_info.h"
#include "util/file_util.h"
#include "util/strings.h"

namespace corvane::cli {

namespace {

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// The endpoint that config.json will hold for the --endpoint value (which
// parseFlags has already stripped of trailing slashes).
std::string EffectiveEndpoint(const std::string& endpoint) {
  return endpoint.empty() ? std::string(config::defaultEndpoint) : endpoint;
}

// The service that the current config.json names (with the defaults that
// Load applies), when there is one that loads; a missing or unreadable
// configuration names none, and then the read positions stay as they are.
std::optional<std::string> PreviousEndpoint() {
  auto previous = config::Load();
  if (!previous) return std::nullopt;
  return previous->Endpoint;
}

// "20250102T030405Z": when the read positions were set aside, in their name.
std::string UtcStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// --key, or the key read from --key-file; giving both is refused, since one
// of them would be dropped silently.
Result<std::string> ApiKey(const ParsedEnrollFlags& parsed) {
  if (!parsed.keyFile) return parsed.opts.key;
  if (!parsed.opts.key.empty()) return Fail("give --key or --key-file, not both");
  return ReadKeyFile(*parsed.keyFile);
}

}  // namespace

Status cmdEnroll(const Words& words) {
  auto parsed = parseEnrollFlags(words);
  if (parsed.err) return std::unexpected(*parsed.err);
  const flags& opts = parsed.opts;
  auto key = ApiKey(parsed);
  if (!key) return std::unexpected(key.error());
  if (key->empty()) return Fail("--key is required (create one in Settings on the web app)");
  auto claude_dir = discover::ClaudeDir(opts.claudeDir);
  if (!claude_dir) return std::unexpected(claude_dir.error());
  std::string host = HostName();

  uploader::Client client = uploader::New(opts.endpoint, *key, 0, std::string(kAgentVersion));
  auto enrolled = client.Enroll(host, kBuildOS, kBuildArch, sync::claudeCodeVersion());
  if (!enrolled) return Fail(Error::Wrap("enrolment refused: ", enrolled.error()));

  // The read positions reached with one service mean nothing to another: a
  // new service must receive the whole history. They are kept beside, not
  // deleted, in case the move is undone.
  std::string set_aside;
  std::optional<std::string> previous = PreviousEndpoint();
  if (previous && *previous != EffectiveEndpoint(opts.endpoint)) {
    auto dir = config::Dir();
    if (!dir) return std::unexpected(dir.error());
    auto aside = state::SetAside(*dir, UtcStamp());
    if (!aside) return Fail(Error::Wrap("cannot set the read positions aside: ", aside.error()));
    set_aside = *aside;
  }

  config::Config cfg;
  cfg.APIKey = *key;
  cfg.Endpoint = opts.endpoint;
  cfg.MachineID = enrolled->MachineID;
  cfg.ClaudeDir = *claude_dir;
  cfg.RedactPaths = opts.redact;
  cfg.PollSeconds = enrolled->PollSeconds;
  cfg.BatchMax = enrolled->BatchMax;
  cfg.MaxRequestBytes = enrolled->MaxRequestBytes;
  if (auto st = cfg.Save(); !st) {
    // The old configuration is still in force: give it its positions back.
    if (!set_aside.empty()) {
      if (auto dir = config::Dir()) std::rename(set_aside.c_str(), JoinPath(*dir, "state.json").c_str());
    }
    return st;
  }
  auto path = config::Path();

  std::string out = "Enrolled.\n";
  out += StrPrintf("  machine id  : %lld\n", static_cast<long long>(enrolled->MachineID));
  out += "  hostname    : " + host + " (" + std::string(kBuildOS) + "/" + std::string(kBuildArch) + ")\n";
  out += "  claude dir  : " + *claude_dir + "\n";
  out += "  api key     : " + config::MaskedKey(*key) + "\n";
  out += "  config      : " + (path ? *path : std::string()) + " (mode 0600)\n";
  if (!set_aside.empty()) {
    out += "  old state   : " + set_aside + " (read positions at " + *previous +
           "; the new service gets the whole history)\n";
  }
  out += "\nNext: corvane-agent once\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return Ok();
}

}  // namespace corvane::cli
