/*
 * Runs the sync cycle from config.json plus command-line overrides, either once or repeatedly with
 * a sleep of PollSeconds between cycles. Option and configuration errors end the command, while a
 * failed cycle is only reported and the loop goes on.
 */
#include "cli/run_command.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "cli/flags.h"
#include "config/config.h"
#include "sync/sync_cycle.h"

namespace corvane::cli {

Status cmdRun(const std::vector<std::string>& words, bool loop) {
  auto parsed = parseFlags(words);
  if (parsed.err) return std::unexpected(*parsed.err);
  const flags& opts = parsed.opts;
  auto cfg = config::Load();
  if (!cfg) return std::unexpected(cfg.error());
  if (!opts.claudeDir.empty()) cfg->ClaudeDir = opts.claudeDir;
  // parseFlags always fills in the endpoint, so only a value other than the default overrides
  // config.json.
  if (!opts.endpoint.empty() && opts.endpoint != config::defaultEndpoint) {
    cfg->Endpoint = opts.endpoint;
  }
  sync::Options cycle;
  cycle.redact = opts.redact;
  cycle.dryRun = opts.dryRun;
  cycle.limit = opts.limit;
  cycle.quietPeriod = opts.quietPeriod;
  cycle.jobs = static_cast<int>(opts.jobs);
  for (;;) {
    if (auto st = sync::runOnce(*cfg, cycle); !st) {
      std::fflush(stdout);
      std::string line = "poll failed: " + st.error().message() + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    if (!loop) return Ok();
    std::this_thread::sleep_for(std::chrono::seconds(cfg->PollSeconds));
  }
}

}  // namespace corvane::cli
