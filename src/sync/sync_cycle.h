// One sync cycle: find what is new in every transcript, upload it in
// batches, upload the cron runs, record how far every transcript has been
// read, tell the service how the pass went and print one summary line.
//
// A transcript's new offset is committed only once every batch that carries
// its sessions has been accepted, so an upload that fails part-way through a
// cycle loses nothing: the next cycle reads those transcripts again (the
// service de-duplicates turns on dedup_key). Transcripts with nothing to send
// commit at once. The state is saved after accepted batches (at most every
// few seconds) as well as at the end, so a cycle that is killed part-way
// through a long first sync does not start again from the beginning.
//
// A transcript modified within the quiet period may still be being written:
// its open tail (a response still streaming, a tool call still running) is
// left for a later cycle, which reads it again from its first line; see
// parser::ParseOptions::hold_open_tail.
//
// A batch whose body would exceed the service's max_request_bytes goes out
// as several batches that fit (uploader/batch_split.h); a turn too large for
// any request is reported on standard error and skipped.
#pragma once

#include "config/config.h"
#include "sync/options.h"
#include "util/error.h"

namespace corvane::sync {

// Runs one cycle with the configuration (after per-run overrides) and the
// per-run options. Prints the summary line on success; never prints an
// error.
[[nodiscard]] Status runOnce(const config::Config& cfg, const Options& opts);

}  // namespace corvane::sync
