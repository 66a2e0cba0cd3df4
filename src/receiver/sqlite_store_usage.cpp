// SqliteStore::LoadUsage: the queries behind the dashboard and the report's
// views. Plain SQL that other SQL databases run as well: no SQLite-only
// functions, CASE in place of boolean sums, parameters bound by number.
#include <algorithm>
#include <map>

#include "receiver/sqlite_store.h"

namespace corvane::receiver {

namespace {

// The WHERE clause of a filter over turns aliased `t`, with the filter's
// members bound as ?1 (from), ?2 (to), ?3 (machine) and ?4 (model). The
// days are always a range, open ends included, so that the index by day
// serves it.
constexpr const char* kTurnFilter = R"sql(
      t.day >= ?1 AND t.day <= ?2 AND
      (?3 = 0 OR t.machine_id = ?3) AND (?4 = '' OR t.model = ?4))sql";

// After every day; turns whose time did not parse have day ''.
constexpr std::string_view kLastDay = "9999-12-31";

// Binds the four turn-filter parameters. An empty from_day stays '', which sorts before every day,
// so the lower end is open and turns with day '' still match. An empty to_day becomes kLastDay, so
// the upper end is open too. A machine_id of 0 or a model of '' turns that test off.
void BindFilter(Statement& s, const UsageFilter& f) {
  s.Bind(1, f.from_day);
  s.Bind(2, f.to_day.empty() ? kLastDay : std::string_view(f.to_day));
  s.Bind(3, f.machine_id);
  s.Bind(4, f.model);
}

// Calls `row` for every row of `s`.
template <typename F>
Status EachRow(Statement& s, F row) {
  // Steps until the statement reports no more rows. The first step error is returned, and rows
  // already passed to `row` stay for the caller to drop.
  for (;;) {
    auto more = s.Step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return Ok();
    row(s);
  }
}


}  // namespace

// Holds mu_ for the whole read and runs every query in one transaction, so all lists come from one
// snapshot while the receiver writes. COMMIT runs whether or not a query failed, to end the
// transaction. A failure is returned with the prefix "read usage: ", and the partial rows are
// dropped.
Result<UsageRows> SqliteStore::LoadUsage(const UsageFilter& filter, int64_t long_context_threshold) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto st = db_->Exec("BEGIN"); !st) return Fail(Error::Wrap("read usage: ", st.error()));
  UsageRows rows;
  Status st = LoadUsageLocked(filter, long_context_threshold, &rows);
  (void)db_->Exec("COMMIT");
  if (!st) return Fail(Error::Wrap("read usage: ", st.error()));
  return rows;
}

Status SqliteStore::LoadUsageLocked(const UsageFilter& filter, int64_t threshold, UsageRows* rows) {
  // Returns one cell per machine, session, day, model and long-context flag. A turn is
  // long-context only when ?5 is positive and its input, cache-write and cache-read tokens
  // together exceed it. With a threshold of 200000, a turn with 150000 input and 60000 cache-read
  // tokens totals 210000 and goes to the long cell, so one session's day can split into two cells.
  auto cells = db_->Prepare(std::string(R"sql(
      SELECT t.machine_id, t.session_id, t.day, t.model,
             CASE WHEN ?5 > 0 AND t.input_tokens + t.cache_write_tokens + t.cache_read_tokens > ?5
                  THEN 1 ELSE 0 END AS long_context,
             count(*), sum(t.input_tokens), sum(t.output_tokens), sum(t.cache_write_tokens),
             sum(t.cache_write_1h_tokens), sum(t.cache_read_tokens),
             min(t.occurred_at), max(t.occurred_at)
      FROM turns t
      WHERE )sql") + kTurnFilter + R"sql(
      GROUP BY t.machine_id, t.session_id, t.day, t.model, long_context
      ORDER BY t.day, t.model, t.machine_id, t.session_id)sql");
  if (!cells) return std::unexpected(cells.error());
  BindFilter(*cells, filter);
  cells->Bind(5, threshold);
  Status st = EachRow(*cells, [&](Statement& s) {
    UsageCell c;
    c.machine_id = s.ColumnInt(0);
    c.session_id = s.ColumnInt(1);
    c.day = s.ColumnText(2);
    c.model = s.ColumnText(3);
    c.long_context = s.ColumnInt(4) != 0;
    c.turns = s.ColumnInt(5);
    c.tokens.input = s.ColumnInt(6);
    c.tokens.output = s.ColumnInt(7);
    c.tokens.cache_write = s.ColumnInt(8);
    c.tokens.cache_write_1h = s.ColumnInt(9);
    c.tokens.cache_read = s.ColumnInt(10);
    c.first_at = s.ColumnText(11);
    c.last_at = s.ColumnText(12);
    rows->cells.push_back(std::move(c));
  });
  if (!st) return st;

  // Machines are filtered by id alone, not by day or model, so a machine with no turns in the
  // range is still listed. The owner is '' without a key, "key " plus the key id when the key has
  // no label, and the label otherwise.
  auto machines = db_->Prepare(R"sql(
      SELECT id, CASE WHEN key_id = '' THEN '' WHEN key_label = '' THEN 'key ' || key_id
                      ELSE key_label END,
             hostname, os, arch, agent_version, claude_code_version, enrolled_at, last_seen_at,
             heartbeat_at, backfill_status, backfill_files_done, backfill_files_total,
             backfill_error, backfill_at
      FROM machines WHERE ?1 = 0 OR id = ?1 ORDER BY id)sql");
  if (!machines) return std::unexpected(machines.error());
  machines->Bind(1, filter.machine_id);
  st = EachRow(*machines, [&](Statement& s) {
    MachineRow m;
    m.id = s.ColumnInt(0);
    m.owner = s.ColumnText(1);
    m.hostname = s.ColumnText(2);
    m.os = s.ColumnText(3);
    m.arch = s.ColumnText(4);
    m.agent_version = s.ColumnText(5);
    m.claude_code_version = s.ColumnText(6);
    m.enrolled_at = s.ColumnText(7);
    m.last_seen_at = s.ColumnText(8);
    m.heartbeat_at = s.ColumnText(9);
    m.backfill_status = s.ColumnText(10);
    m.backfill_files_done = s.ColumnInt(11);
    m.backfill_files_total = s.ColumnInt(12);
    m.backfill_error = s.ColumnText(13);
    m.backfill_at = s.ColumnText(14);
    rows->machines.push_back(std::move(m));
  });
  if (!st) return st;

  // Lists only sessions with at least one turn that passes the full turn filter.
  auto sessions = db_->Prepare(std::string(R"sql(
      SELECT s.id, s.machine_id, s.session_uuid, s.project_path, s.path_redacted, s.source,
             s.cron_job_name
      FROM sessions s
      WHERE s.id IN (SELECT t.session_id FROM turns t WHERE )sql") + kTurnFilter + R"sql()
      ORDER BY s.id)sql");
  if (!sessions) return std::unexpected(sessions.error());
  BindFilter(*sessions, filter);
  st = EachRow(*sessions, [&](Statement& s) {
    SessionRow r;
    r.id = s.ColumnInt(0);
    r.machine_id = s.ColumnInt(1);
    r.session_uuid = s.ColumnText(2);
    r.project_path = s.ColumnText(3);
    r.path_redacted = s.ColumnInt(4) != 0;
    r.source = s.ColumnText(5);
    r.cron_job_name = s.ColumnText(6);
    rows->sessions.push_back(std::move(r));
  });
  if (!st) return st;

  // Durations are gathered before the tool counts because each tool row takes its median from this
  // map. Only calls with a positive duration_ms are gathered, while the counts below include every
  // call.
  std::map<std::string, std::vector<int64_t>> durations;
  std::vector<int64_t> all_durations;
  auto measured = db_->Prepare(std::string(R"sql(
      SELECT c.tool_name, c.duration_ms FROM tool_calls c JOIN turns t ON t.id = c.turn_id
      WHERE c.duration_ms > 0 AND )sql") + kTurnFilter);
  if (!measured) return std::unexpected(measured.error());
  BindFilter(*measured, filter);
  st = EachRow(*measured, [&](Statement& s) {
    durations[s.ColumnText(0)].push_back(s.ColumnInt(1));
    all_durations.push_back(s.ColumnInt(1));
  });
  if (!st) return st;
  auto tools = db_->Prepare(std::string(R"sql(
      SELECT c.tool_name, count(*), sum(CASE WHEN c.is_error <> 0 THEN 1 ELSE 0 END)
      FROM tool_calls c JOIN turns t ON t.id = c.turn_id
      WHERE )sql") + kTurnFilter + R"sql(
      GROUP BY c.tool_name ORDER BY count(*) DESC, c.tool_name)sql");
  if (!tools) return std::unexpected(tools.error());
  BindFilter(*tools, filter);
  st = EachRow(*tools, [&](Statement& s) {
    ToolUsage t;
    t.tool = s.ColumnText(0);
    t.calls = s.ColumnInt(1);
    t.errors = s.ColumnInt(2);
    // A tool with no measured call gets an empty vector from the map here, so MedianDuration gives
    // it -1.
    t.median_ms = MedianDuration(durations[t.tool]);
    rows->tools_total.calls += t.calls;
    rows->tools_total.errors += t.errors;
    rows->tools.push_back(std::move(t));
  });
  if (!st) return st;
  // The total's median is taken over every measured call of every tool, not over the per-tool
  // medians.
  rows->tools_total.median_ms = MedianDuration(all_durations);

  // A run belongs to the day it started on, as its start time writes it.
  auto cron = db_->Prepare(R"sql(
      SELECT r.job_name, count(*), sum(CASE WHEN r.exit_code <> 0 THEN 1 ELSE 0 END),
             max(r.started_at),
             (SELECT l.exit_code FROM cron_runs l
              WHERE l.job_name = r.job_name AND (?3 = 0 OR l.machine_id = ?3)
              ORDER BY l.started_at DESC, l.id DESC LIMIT 1)
      FROM cron_runs r
      WHERE (?1 = '' OR substr(r.started_at, 1, 10) >= ?1) AND
            (?2 = '' OR substr(r.started_at, 1, 10) <= ?2) AND (?3 = 0 OR r.machine_id = ?3)
      GROUP BY r.job_name ORDER BY r.job_name)sql");
  // to_day is bound raw here, because the query tests ?2 = '' itself. The last exit code comes
  // from the job's newest run by started_at, then id, across all days but only for the filtered
  // machine.
  if (!cron) return std::unexpected(cron.error());
  cron->Bind(1, filter.from_day);
  cron->Bind(2, filter.to_day);
  cron->Bind(3, filter.machine_id);
  st = EachRow(*cron, [&](Statement& s) {
    CronJobRow c;
    c.job = s.ColumnText(0);
    c.runs = s.ColumnInt(1);
    c.failed = s.ColumnInt(2);
    c.last_started_at = s.ColumnText(3);
    c.last_exit_code = s.ColumnInt(4);
    rows->cron_jobs.push_back(std::move(c));
  });
  if (!st) return st;

  auto models = db_->Prepare(R"sql(
      SELECT DISTINCT t.model FROM turns t
      WHERE t.day >= ?1 AND t.day <= ?2 AND (?3 = 0 OR t.machine_id = ?3) AND ?4 = ?4
      ORDER BY t.model)sql");
  // The ?4 = ?4 test is true for every row and keeps parameter 4 in the query, so each of
  // BindFilter's four binds has a parameter to fill.
  if (!models) return std::unexpected(models.error());
  // Every model of the range, whichever the filter names.
  BindFilter(*models, {filter.from_day, filter.to_day, filter.machine_id, ""});
  return EachRow(*models, [&](Statement& s) { rows->models.push_back(s.ColumnText(0)); });
}

}  // namespace corvane::receiver
