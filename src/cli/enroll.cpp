// `enroll`: registers this machine with the service and writes config.json.
#include <cstdio>
#include <unistd.h>

#include "cli/commands.h"
#include "cli/flags.h"
#include "config/config.h"
#include "discover/paths.h"
#include "sync/claude_version.h"
#include "uploader/client.h"
#include "util/build_info.h"
#include "util/strings.h"

namespace corvane::cli {

namespace {

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

Status cmdEnroll(const Words& words) {
  auto parsed = parseFlags(words);
  if (parsed.err) return std::unexpected(*parsed.err);
  const flags& opts = parsed.opts;
  if (opts.key.empty()) return Fail("--key is required (create one in Settings on the web app)");
  auto claude_dir = discover::ClaudeDir(opts.claudeDir);
  if (!claude_dir) return std::unexpected(claude_dir.error());
  std::string host = HostName();

  uploader::Client client = uploader::New(opts.endpoint, opts.key, 0, std::string(kAgentVersion));
  auto enrolled = client.Enroll(host, kBuildOS, kBuildArch, sync::claudeCodeVersion());
  if (!enrolled) return Fail(Error::Wrap("enrolment refused: ", enrolled.error()));

  config::Config cfg;
  cfg.APIKey = opts.key;
  cfg.Endpoint = opts.endpoint;
  cfg.MachineID = enrolled->MachineID;
  cfg.ClaudeDir = *claude_dir;
  cfg.RedactPaths = opts.redact;
  cfg.PollSeconds = enrolled->PollSeconds;
  cfg.BatchMax = enrolled->BatchMax;
  cfg.MaxRequestBytes = enrolled->MaxRequestBytes;
  if (auto st = cfg.Save(); !st) return st;
  auto path = config::Path();

  std::string out = "Enrolled.\n";
  out += StrPrintf("  machine id  : %lld\n", static_cast<long long>(enrolled->MachineID));
  out += "  hostname    : " + host + " (" + std::string(kBuildOS) + "/" + std::string(kBuildArch) + ")\n";
  out += "  claude dir  : " + *claude_dir + "\n";
  out += "  api key     : " + config::MaskedKey(opts.key) + "\n";
  out += "  config      : " + (path ? *path : std::string()) + " (mode 0600)\n";
  out += "\nNext: corvane-agent once\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return Ok();
}

}  // namespace corvane::cli
