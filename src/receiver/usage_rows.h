// What the store hands the dashboard and the report: stored usage narrowed
// by a filter and summed as far as SQL can take it. Costs are not summed
// here, since a turn's price depends on its own prompt size (long context);
// the rows keep that apart so that usage_report.h can price the sums.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "receiver/pricing.h"
#include "receiver/report.h"

namespace corvane::receiver {

// Which turns to look at. Days are UTC calendar days ("2025-01-31"), both
// ends included; an empty or zero member does not narrow.
struct UsageFilter {
  std::string from_day;
  std::string to_day;
  int64_t machine_id = 0;
  std::string model;
};

// The turns of one session on one day with one model, split by whether
// each turn's prompt was over the pricing's long-context threshold.
struct UsageCell {
  int64_t machine_id = 0;
  int64_t session_id = 0;
  std::string day;
  std::string model;
  bool long_context = false;
  int64_t turns = 0;
  TokenCounts tokens;
  std::string first_at;  // occurred_at of the earliest and latest turn
  std::string last_at;
};

// One enrolled machine, whether or not it has turns in the filter's range.
struct MachineRow {
  int64_t id = 0;
  std::string owner;  // the key's label, "key <id>", or "" before keys had owners
  std::string hostname;
  std::string os;
  std::string arch;
  std::string agent_version;
  std::string claude_code_version;
  std::string enrolled_at;
  std::string last_seen_at;  // any request from it
  std::string heartbeat_at;
  std::string backfill_status;  // "" when it never reported one
  int64_t backfill_files_done = 0;
  int64_t backfill_files_total = 0;
  std::string backfill_error;
  std::string backfill_at;
};

// A session with turns in the filter's range.
struct SessionRow {
  int64_t id = 0;
  int64_t machine_id = 0;
  std::string session_uuid;
  std::string project_path;  // a hash when path_redacted
  bool path_redacted = false;
  std::string source;  // "interactive" or "scheduled"
  std::string cron_job_name;
};

// Cron runs of one job: runs and failures in range, the latest start.
struct CronJobRow {
  std::string job;
  int64_t runs = 0;
  int64_t failed = 0;
  std::string last_started_at;
  int64_t last_exit_code = 0;
};

struct UsageRows {
  std::vector<UsageCell> cells;
  std::vector<MachineRow> machines;     // by id; only the filter's machine when it names one
  std::vector<SessionRow> sessions;     // by id
  std::vector<ToolUsage> tools;         // most calls first
  ToolUsage tools_total;
  std::vector<CronJobRow> cron_jobs;    // by job name
  std::vector<std::string> models;      // every model with turns in range, whatever the filter's model
};

}  // namespace corvane::receiver
