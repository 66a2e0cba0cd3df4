// One sync cycle: find what is new in every transcript, upload it in
// batches, upload the cron runs, record how far every transcript has been
// read, tell the service how the pass went and print one summary line.
//
// A transcript's new offset is committed only once the batch that carries
// its sessions has been accepted, so an upload that fails part-way through a
// cycle loses nothing: the next cycle reads those transcripts again (the
// service de-duplicates turns on dedup_key). Transcripts with nothing to send
// commit at once.
#pragma once

#include "cli/flags.h"
#include "config/config.h"
#include "util/error.h"

namespace corvane::sync {

// Runs one cycle with the configuration (after per-run overrides) and the
// options `redact`, `dryRun` and `limit`. Prints the summary line on success;
// never prints an error.
[[nodiscard]] Status runOnce(const config::Config& cfg, const cli::flags& opts);

}  // namespace corvane::sync
