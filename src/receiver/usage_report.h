// The team's usage as the dashboard and `corvane-receiver report` show it:
// the store's rows (usage_rows.h) summed by day, person, machine, project,
// model and session, each sum priced with a pricing table, and laid out as
// JSON, CSV or text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "receiver/pricing.h"
#include "receiver/usage_rows.h"
#include "util/error.h"
#include "util/time.h"

namespace corvane::receiver {

// Sums over a group of turns.
struct Figures {
  int64_t sessions = 0;  // distinct sessions with turns in the group
  int64_t turns = 0;
  TokenCounts tokens;
  Cost cost;
};

struct DayFigures {
  std::string day;  // "" for turns whose time did not parse
  Figures total;
  std::vector<std::pair<std::string, Figures>> models;  // by model
};

struct PersonFigures {
  std::string person;  // the machine's owner, or "(no key)"
  int64_t machines = 0;
  Figures figures;
};

struct MachineFigures {
  MachineRow machine;
  std::string person;
  Figures figures;
  bool silent = false;          // nothing heard from it for more than a day
  bool backfill_stuck = false;  // a backfill running without news for an hour
};

struct ProjectFigures {
  std::string project;  // the path, or its hash when redacted
  bool redacted = false;
  int64_t machines = 0;
  Figures figures;
};

struct ModelFigures {
  std::string model;
  bool priced = false;
  Figures figures;
};

struct SessionFigures {
  SessionRow session;
  std::string hostname;
  std::string person;
  std::string started_at;  // its first and last turn in range
  std::string ended_at;
  int64_t duration_seconds = 0;
  std::vector<std::pair<std::string, int64_t>> model_tokens;  // most tokens first
  Figures figures;
};

struct SourceFigures {
  std::string source;  // "interactive", "scheduled"
  Figures figures;
};

struct UsageReport {
  UsageFilter filter;
  std::string generated_at;  // RFC 3339, UTC
  Figures total;
  int64_t machines_enrolled = 0;
  std::vector<std::string> unpriced_models;
  std::vector<DayFigures> days;          // by day
  std::vector<PersonFigures> persons;    // most cost first
  std::vector<MachineFigures> machines;  // most cost first, then by id
  std::vector<ProjectFigures> projects;  // most cost first
  std::vector<ModelFigures> models;      // most cost first
  std::vector<SessionFigures> sessions;  // most cost first
  std::vector<SourceFigures> sources;    // by source
  std::vector<ToolUsage> tools;
  ToolUsage tools_total;
  std::vector<CronJobRow> cron_jobs;
  std::vector<std::string> all_models;  // for choosing a model
};

// How long a machine may be silent before it is flagged, and a running
// backfill without news.
inline constexpr int64_t kSilentAfterSeconds = 24 * 3600;
inline constexpr int64_t kBackfillStuckAfterSeconds = 3600;

UsageReport BuildUsageReport(const UsageRows& rows, const UsageFilter& filter,
                             const Pricing& pricing, Instant now);

// Everything, for the dashboard; at most `top_sessions` sessions.
std::string UsageReportJson(const UsageReport& report, size_t top_sessions);

// One table of the report, for `report --by` and the CSV export.
enum class ReportView { kDay, kPerson, kMachine, kProject, kModel, kSession };
[[nodiscard]] Result<ReportView> ParseReportView(std::string_view name);

std::string ViewCsv(const UsageReport& report, ReportView view);
std::string ViewJson(const UsageReport& report, ReportView view);
std::string ViewText(const UsageReport& report, ReportView view);

// The overview `corvane-receiver report` prints without --by.
std::string OverviewText(const UsageReport& report, std::string_view db_path);

// "$1,234.56", "$0.0042", for people.
std::string FormatUsd(double usd);

}  // namespace corvane::receiver
