// PgStore::LoadReport and LoadUsage: the SQLite store's queries in
// PostgreSQL's dialect. Sums are cast back to bigint (PostgreSQL sums
// bigints as numeric), booleans are summed through CASE, and every
// ordering that SQLite leaves to chance is spelled out, so that both
// stores hand over the same rows in the same order.
#include <algorithm>
#include <map>

#include "receiver/pg_store.h"

namespace corvane::receiver {

namespace {

// The WHERE clause of a filter over turns aliased `t`: $1 (from), $2 (to),
// $3 (machine) and $4 (model). The days are always a range, open ends
// included, so that the index by day serves it.
constexpr const char* kTurnFilter = R"sql(
      t.day >= $1 AND t.day <= $2 AND
      ($3::bigint = 0 OR t.machine_id = $3::bigint) AND ($4::text = '' OR t.model = $4::text))sql";

// After every day; turns whose time did not parse have day ''.
constexpr std::string_view kLastDay = "9999-12-31";

// Fills $1 to $4 in kTurnFilter's order. An empty to_day becomes kLastDay so that t.day <= $2
// keeps every day. An empty from_day stays '', and t.day >= '' holds for every day, including
// turns whose day is ''. A machine_id of 0 and an empty model switch their own tests off through
// the SQL's "= 0" and "= ''" checks.
PgParams FilterParams(const UsageFilter& f) {
  PgParams p;
  p.Add(f.from_day);
  p.Add(f.to_day.empty() ? kLastDay : std::string_view(f.to_day));
  p.Add(f.machine_id);
  p.Add(f.model);
  return p;
}


// Runs `sql` and calls `row` for each of its rows.
template <typename F>
Status EachRow(PgConnection& conn, std::string_view sql, const PgParams& params, F row) {
  // A failed query never calls `row` and passes its error up unchanged.
  auto rows = conn.Query(sql, params);
  if (!rows) return std::unexpected(rows.error());
  for (int i = 0; i < rows->size(); ++i) row(*rows, i);
  return Ok();
}

// Tool calls by name, most first, and every call's duration, for the
// medians that SQL does not give the same way in both databases.
void AddToolRow(const PgRows& r, int i, std::map<std::string, std::vector<int64_t>>& durations,
                std::vector<ToolUsage>* tools, ToolUsage* total) {
  // Columns 0 to 2 of a grouped row give the tool's name, its calls and its errors.
  ToolUsage t;
  t.tool = r.Text(i, 0);
  t.calls = r.Int(i, 1);
  t.errors = r.Int(i, 2);
  // durations[] inserts an empty vector for a tool none of whose calls had a positive duration, so
  // such a tool still gets a row, and MedianDuration is handed that empty vector.
  t.median_ms = MedianDuration(durations[t.tool]);
  // The total's calls and errors are summed over the rows. Its median is set afterwards by the
  // caller from every duration, not from these rows.
  total->calls += t.calls;
  total->errors += t.errors;
  tools->push_back(std::move(t));
}

}  // namespace

// Runs each query in turn on the one connection and returns at the first failure. Whatever was
// filled into `report` before that failure stays there.
Status PgStore::LoadReportIn(PgConnection& conn, Report* report) {
  Status st = EachRow(conn, "SELECT count(*) FROM machines", {},
                      [&](const PgRows& r, int i) { report->machines = r.Int(i, 0); });
  if (!st) return st;
  // coalesce keeps the scheduled count at 0 on an empty sessions table, where sum gives NULL.
  // Interactive sessions are the rest: for example, 10 sessions with 3 scheduled gives 7.
  st = EachRow(conn, R"sql(
      SELECT count(*), coalesce(sum(CASE WHEN source = 'scheduled' THEN 1 ELSE 0 END), 0)::bigint
      FROM sessions)sql",
               {}, [&](const PgRows& r, int i) {
                 report->sessions = r.Int(i, 0);
                 report->scheduled_sessions = r.Int(i, 1);
                 report->interactive_sessions = report->sessions - report->scheduled_sessions;
               });
  if (!st) return st;

  // One query returns the day-and-model rows and a grand-total row. The constant column `total` (0
  // or 1) sorts the total after every group and tells the callback where each row goes. The total
  // row has no GROUP BY, so it exists even on an empty table, where coalesce turns its NULL sums
  // into 0.
  st = EachRow(conn, R"sql(
      SELECT day, model, count(DISTINCT session_id), count(*), sum(input_tokens)::bigint,
             sum(output_tokens)::bigint, sum(cache_write_tokens)::bigint,
             sum(cache_read_tokens)::bigint, 0 AS total
      FROM turns GROUP BY day, model
      UNION ALL
      SELECT '', '', count(DISTINCT session_id), count(*),
             coalesce(sum(input_tokens), 0)::bigint, coalesce(sum(output_tokens), 0)::bigint,
             coalesce(sum(cache_write_tokens), 0)::bigint,
             coalesce(sum(cache_read_tokens), 0)::bigint, 1
      FROM turns
      ORDER BY total, day, model)sql",
               {}, [&](const PgRows& r, int i) {
                 DayModelUsage u;
                 u.day = r.Text(i, 0);
                 u.model = r.Text(i, 1);
                 u.sessions = r.Int(i, 2);
                 u.turns = r.Int(i, 3);
                 u.input_tokens = r.Int(i, 4);
                 u.output_tokens = r.Int(i, 5);
                 u.cache_write_tokens = r.Int(i, 6);
                 u.cache_read_tokens = r.Int(i, 7);
                 if (r.Int(i, 8) == 1) {
                   report->usage_total = std::move(u);
                 } else {
                   report->usage.push_back(std::move(u));
                 }
               });
  if (!st) return st;

  // Owners are grouped by the name shown: '' for machines without a key id, "key " plus the id for
  // a key with no label, otherwise the label. Two keys with the same label therefore merge into
  // one row. LEFT JOIN keeps machines that have no turns, and they count 0 sessions and turns
  // (count ignores NULLs) and 0 tokens (through coalesce).
  st = EachRow(conn, R"sql(
      SELECT CASE WHEN m.key_id = '' THEN '' WHEN m.key_label = '' THEN 'key ' || m.key_id
                  ELSE m.key_label END AS owner,
             count(DISTINCT m.id), count(DISTINCT t.session_id), count(t.id),
             coalesce(sum(t.input_tokens), 0)::bigint, coalesce(sum(t.output_tokens), 0)::bigint,
             coalesce(sum(t.cache_write_tokens), 0)::bigint,
             coalesce(sum(t.cache_read_tokens), 0)::bigint
      FROM machines m LEFT JOIN turns t ON t.machine_id = m.id
      GROUP BY 1 ORDER BY 1)sql",
               {}, [&](const PgRows& r, int i) {
                 OwnerUsage u;
                 u.owner = r.Text(i, 0);
                 u.machines = r.Int(i, 1);
                 u.sessions = r.Int(i, 2);
                 u.turns = r.Int(i, 3);
                 u.input_tokens = r.Int(i, 4);
                 u.output_tokens = r.Int(i, 5);
                 u.cache_write_tokens = r.Int(i, 6);
                 u.cache_read_tokens = r.Int(i, 7);
                 report->owners.push_back(std::move(u));
               });
  if (!st) return st;

  // Durations are fetched raw and grouped in memory, per tool and overall, because the medians are
  // computed here. Durations of 0 or less are left out of the medians but still count as calls
  // below.
  std::map<std::string, std::vector<int64_t>> durations;
  std::vector<int64_t> all_durations;
  st = EachRow(conn, "SELECT tool_name, duration_ms FROM tool_calls WHERE duration_ms > 0", {},
               [&](const PgRows& r, int i) {
                 durations[r.Text(i, 0)].push_back(r.Int(i, 1));
                 all_durations.push_back(r.Int(i, 1));
               });
  if (!st) return st;
  // Most-called tools come first and ties go by name, so the order is fixed.
  st = EachRow(conn, R"sql(
      SELECT tool_name, count(*), sum(is_error)::bigint FROM tool_calls
      GROUP BY tool_name ORDER BY count(*) DESC, tool_name)sql",
               {}, [&](const PgRows& r, int i) {
                 AddToolRow(r, i, durations, &report->tools, &report->tools_total);
               });
  if (!st) return st;
  // The overall median is taken over every positive duration of every tool, not over the per-tool
  // medians.
  report->tools_total.median_ms = MedianDuration(all_durations);

  // A run with a nonzero exit code counts as failed. The cron total is summed from the per-job
  // rows.
  return EachRow(conn, R"sql(
      SELECT job_name, count(*), sum(CASE WHEN exit_code <> 0 THEN 1 ELSE 0 END)::bigint
      FROM cron_runs GROUP BY job_name ORDER BY job_name)sql",
                 {}, [&](const PgRows& r, int i) {
                   CronJobUsage c;
                   c.job = r.Text(i, 0);
                   c.runs = r.Int(i, 1);
                   c.failed = r.Int(i, 2);
                   report->cron_total.runs += c.runs;
                   report->cron_total.failed += c.failed;
                   report->cron_jobs.push_back(std::move(c));
                 });
}

// Fills the rows of a filtered usage view: grouped turn cells, machines, the sessions those turns
// touch, tool usage over the same turns, cron runs and the models seen. The queries share one
// connection and stop at the first failure.
Status PgStore::LoadUsageIn(PgConnection& conn, const UsageFilter& filter, int64_t threshold,
                            UsageRows* rows) {
  // $5 is the long-context threshold, added after the four filter parameters that kTurnFilter
  // expects.
  PgParams cell_params = FilterParams(filter);
  cell_params.Add(threshold);
  // Turns are grouped by machine, session, day and model, and by whether input plus cache-write
  // plus cache-read tokens exceed the threshold. A threshold of 0 or less marks no turn as long.
  // For example, with a threshold of 200000, a turn with 150000 input and 60000 cache-read tokens
  // is long, so one session can give two cells for the same day and model.
  Status st = EachRow(conn, std::string(R"sql(
      SELECT t.machine_id, t.session_id, t.day, t.model,
             CASE WHEN $5::bigint > 0 AND
                       t.input_tokens + t.cache_write_tokens + t.cache_read_tokens > $5::bigint
                  THEN 1 ELSE 0 END AS long_context,
             count(*), sum(t.input_tokens)::bigint, sum(t.output_tokens)::bigint,
             sum(t.cache_write_tokens)::bigint, sum(t.cache_write_1h_tokens)::bigint,
             sum(t.cache_read_tokens)::bigint, min(t.occurred_at), max(t.occurred_at)
      FROM turns t
      WHERE )sql") + kTurnFilter + R"sql(
      GROUP BY t.machine_id, t.session_id, t.day, t.model, long_context
      ORDER BY t.day, t.model, t.machine_id, t.session_id, long_context)sql",
                      cell_params, [&](const PgRows& r, int i) {
                        UsageCell c;
                        c.machine_id = r.Int(i, 0);
                        c.session_id = r.Int(i, 1);
                        c.day = r.Text(i, 2);
                        c.model = r.Text(i, 3);
                        c.long_context = r.Int(i, 4) != 0;
                        c.turns = r.Int(i, 5);
                        c.tokens.input = r.Int(i, 6);
                        c.tokens.output = r.Int(i, 7);
                        c.tokens.cache_write = r.Int(i, 8);
                        c.tokens.cache_write_1h = r.Int(i, 9);
                        c.tokens.cache_read = r.Int(i, 10);
                        // min and max of occurred_at are read back as text.
                        c.first_at = r.Text(i, 11);
                        c.last_at = r.Text(i, 12);
                        rows->cells.push_back(std::move(c));
                      });
  if (!st) return st;

  // Machines are filtered only by machine_id, not by day or model. With machine_id 0 every machine
  // is listed, including those with no turns in range. The owner expression is the one
  // LoadReportIn groups by.
  st = EachRow(conn, R"sql(
      SELECT id, CASE WHEN key_id = '' THEN '' WHEN key_label = '' THEN 'key ' || key_id
                      ELSE key_label END,
             hostname, os, arch, agent_version, claude_code_version, enrolled_at, last_seen_at,
             heartbeat_at, backfill_status, backfill_files_done, backfill_files_total,
             backfill_error, backfill_at
      FROM machines WHERE $1::bigint = 0 OR id = $1::bigint ORDER BY id)sql",
               PgParams().Add(filter.machine_id), [&](const PgRows& r, int i) {
                 MachineRow m;
                 m.id = r.Int(i, 0);
                 m.owner = r.Text(i, 1);
                 m.hostname = r.Text(i, 2);
                 m.os = r.Text(i, 3);
                 m.arch = r.Text(i, 4);
                 m.agent_version = r.Text(i, 5);
                 m.claude_code_version = r.Text(i, 6);
                 m.enrolled_at = r.Text(i, 7);
                 m.last_seen_at = r.Text(i, 8);
                 m.heartbeat_at = r.Text(i, 9);
                 m.backfill_status = r.Text(i, 10);
                 m.backfill_files_done = r.Int(i, 11);
                 m.backfill_files_total = r.Int(i, 12);
                 m.backfill_error = r.Text(i, 13);
                 m.backfill_at = r.Text(i, 14);
                 rows->machines.push_back(std::move(m));
               });
  if (!st) return st;

  // Only sessions with at least one turn passing the filter are listed. The IN subquery lists each
  // such session once, however many of its turns match.
  st = EachRow(conn, std::string(R"sql(
      SELECT s.id, s.machine_id, s.session_uuid, s.project_path, s.path_redacted, s.source,
             s.cron_job_name
      FROM sessions s
      WHERE s.id IN (SELECT t.session_id FROM turns t WHERE )sql") + kTurnFilter + R"sql()
      ORDER BY s.id)sql",
               FilterParams(filter), [&](const PgRows& r, int i) {
                 SessionRow s;
                 s.id = r.Int(i, 0);
                 s.machine_id = r.Int(i, 1);
                 s.session_uuid = r.Text(i, 2);
                 s.project_path = r.Text(i, 3);
                 s.path_redacted = r.Int(i, 4) != 0;
                 s.source = r.Text(i, 5);
                 s.cron_job_name = r.Text(i, 6);
                 rows->sessions.push_back(std::move(s));
               });
  if (!st) return st;

  std::map<std::string, std::vector<int64_t>> durations;
  std::vector<int64_t> all_durations;
  // Tool calls are joined to their turns so that the same day, machine and model filter applies.
  // Durations are again gathered for the medians before the counts are taken.
  st = EachRow(conn, std::string(R"sql(
      SELECT c.tool_name, c.duration_ms FROM tool_calls c JOIN turns t ON t.id = c.turn_id
      WHERE c.duration_ms > 0 AND )sql") + kTurnFilter,
               FilterParams(filter), [&](const PgRows& r, int i) {
                 durations[r.Text(i, 0)].push_back(r.Int(i, 1));
                 all_durations.push_back(r.Int(i, 1));
               });
  if (!st) return st;
  // Any nonzero is_error counts as an error.
  st = EachRow(conn, std::string(R"sql(
      SELECT c.tool_name, count(*), sum(CASE WHEN c.is_error <> 0 THEN 1 ELSE 0 END)::bigint
      FROM tool_calls c JOIN turns t ON t.id = c.turn_id
      WHERE )sql") + kTurnFilter + R"sql(
      GROUP BY c.tool_name ORDER BY count(*) DESC, c.tool_name)sql",
               FilterParams(filter), [&](const PgRows& r, int i) {
                 AddToolRow(r, i, durations, &rows->tools, &rows->tools_total);
               });
  if (!st) return st;
  rows->tools_total.median_ms = MedianDuration(all_durations);

  // A run belongs to the day it started on, as its start time writes it.
  st = EachRow(conn, R"sql(
      SELECT r.job_name, count(*), sum(CASE WHEN r.exit_code <> 0 THEN 1 ELSE 0 END)::bigint,
             max(r.started_at),
             (SELECT l.exit_code FROM cron_runs l
              WHERE l.job_name = r.job_name AND ($3::bigint = 0 OR l.machine_id = $3::bigint)
              ORDER BY l.started_at DESC, l.id DESC LIMIT 1)
      FROM cron_runs r
      WHERE ($1::text = '' OR substr(r.started_at, 1, 10) >= $1::text) AND
            ($2::text = '' OR substr(r.started_at, 1, 10) <= $2::text) AND
            ($3::bigint = 0 OR r.machine_id = $3::bigint)
      GROUP BY r.job_name ORDER BY r.job_name)sql",
               PgParams().Add(filter.from_day).Add(filter.to_day).Add(filter.machine_id),
               [&](const PgRows& r, int i) {
                 // This range compares the first ten characters of started_at with the raw from
                 // and to days, where '' means no bound, instead of using kTurnFilter. The last
                 // exit code is that of the job's latest run on the filtered machine, with ties
                 // going to the higher id. That subquery ignores the day range, so the run can lie
                 // outside it.
                 CronJobRow c;
                 c.job = r.Text(i, 0);
                 c.runs = r.Int(i, 1);
                 c.failed = r.Int(i, 2);
                 c.last_started_at = r.Text(i, 3);
                 c.last_exit_code = r.Int(i, 4);
                 rows->cron_jobs.push_back(std::move(c));
               });
  if (!st) return st;

  // Every model of the range, whichever the filter names.
  return EachRow(conn, R"sql(
      SELECT DISTINCT t.model FROM turns t
      WHERE t.day >= $1 AND t.day <= $2 AND ($3::bigint = 0 OR t.machine_id = $3::bigint)
      ORDER BY t.model)sql",
                 PgParams()
                     .Add(filter.from_day)
                     .Add(filter.to_day.empty() ? kLastDay : std::string_view(filter.to_day))
                     .Add(filter.machine_id),
                 [&](const PgRows& r, int i) { rows->models.push_back(r.Text(i, 0)); });
}

}  // namespace corvane::receiver
