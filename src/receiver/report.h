// The receiver's report: what it has stored, as tables for a person to
// read. The store fills a Report; RenderReport lays it out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::receiver {

// Tokens of one model on one day (UTC, from each turn's occurred_at; "" when
// that did not parse).
struct DayModelUsage {
  std::string day;
  std::string model;
  int64_t sessions = 0;  // distinct sessions with turns of this model that day
  int64_t turns = 0;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_write_tokens = 0;
  int64_t cache_read_tokens = 0;
};

struct ToolUsage {
  std::string tool;  // "" in the totals
  int64_t calls = 0;
  int64_t errors = 0;
  // Median over the calls whose duration was measured (duration_ms > 0);
  // -1 when there is none.
  int64_t median_ms = -1;
};

// Everything stored for the machines of one key owner: the key's label,
// "key <id>" for a key without one, "" for machines enrolled before machines
// had owners and not used since. Keys that share a label share a row.
struct OwnerUsage {
  std::string owner;
  int64_t machines = 0;
  int64_t sessions = 0;
  int64_t turns = 0;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_write_tokens = 0;
  int64_t cache_read_tokens = 0;
};

struct CronJobUsage {
  std::string job;
  int64_t runs = 0;
  int64_t failed = 0;  // exit code other than 0
};

struct Report {
  int64_t machines = 0;
  int64_t sessions = 0;
  int64_t interactive_sessions = 0;
  int64_t scheduled_sessions = 0;
  std::vector<DayModelUsage> usage;  // by day, then model
  DayModelUsage usage_total;
  std::vector<OwnerUsage> owners;  // by owner
  std::vector<ToolUsage> tools;  // most calls first
  ToolUsage tools_total;
  std::vector<CronJobUsage> cron_jobs;  // by job name
  CronJobUsage cron_total;
};

// The report as text, ending in a line feed. Texts that came from the wire
// are printed with control characters replaced, so that stored data cannot
// move the terminal's cursor.
std::string RenderReport(const Report& report, std::string_view db_path);

}  // namespace corvane::receiver
