/*
 * Keeps enrolled machines, their sessions, turns, tool calls, cron runs and batch records in one
 * SQLite file, and builds the usage report from them. Open turns on WAL, full sync and foreign
 * keys, creates the schema or upgrades it from version 1, and then prepares every write statement
 * once into a Statements block. OpenReadOnly only checks that the schema version matches, for
 * reading. Each public method holds mu_ while it binds, runs and resets the shared statements.
 * Ingest wraps IngestLocked in one write transaction so that a batch is stored whole or not at
 * all, and LoadReport runs all of its queries inside one read transaction.
 */
#include "receiver/sqlite_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>

#include "util/strings.h"
#include "util/time.h"

namespace corvane::receiver {

namespace {

// Version 2 gave every machine the key that enrolled it.
constexpr int64_t kSchemaVersion = 2;

// Turns, tool calls and cron runs keep every member of their wire records.
// A session's started_at and ended_at are not kept: its turns give them.
// `day` is derived from occurred_at at ingest, for the report.
constexpr const char* kSchema = R"sql(
CREATE TABLE machines (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  key_id TEXT NOT NULL DEFAULT '',
  key_label TEXT NOT NULL DEFAULT '',
  hostname TEXT NOT NULL,
  os TEXT NOT NULL,
  arch TEXT NOT NULL,
  agent_version TEXT NOT NULL,
  claude_code_version TEXT NOT NULL,
  enrolled_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL,
  heartbeat_at TEXT NOT NULL DEFAULT '',
  backfill_status TEXT NOT NULL DEFAULT '',
  backfill_files_done INTEGER NOT NULL DEFAULT 0,
  backfill_files_total INTEGER NOT NULL DEFAULT 0,
  backfill_error TEXT NOT NULL DEFAULT '',
  backfill_at TEXT NOT NULL DEFAULT ''
);
CREATE INDEX machines_by_owner ON machines (key_id, hostname, os, arch);
CREATE TABLE sessions (
  id INTEGER PRIMARY KEY,
  machine_id INTEGER NOT NULL REFERENCES machines(id),
  session_uuid TEXT NOT NULL,
  project_path TEXT NOT NULL,
  path_redacted INTEGER NOT NULL,
  source TEXT NOT NULL,
  entrypoint TEXT NOT NULL,
  cron_job_name TEXT NOT NULL,
  first_seen_at TEXT NOT NULL,
  UNIQUE (machine_id, session_uuid)
);
CREATE TABLE turns (
  id INTEGER PRIMARY KEY,
  machine_id INTEGER NOT NULL REFERENCES machines(id),
  session_id INTEGER NOT NULL REFERENCES sessions(id),
  dedup_key TEXT NOT NULL,
  request_id TEXT NOT NULL,
  occurred_at TEXT NOT NULL,
  day TEXT NOT NULL,
  model TEXT NOT NULL,
  input_tokens INTEGER NOT NULL,
  output_tokens INTEGER NOT NULL,
  cache_write_tokens INTEGER NOT NULL,
  cache_read_tokens INTEGER NOT NULL,
  cache_write_1h_tokens INTEGER NOT NULL,
  cache_write_5m_tokens INTEGER NOT NULL,
  thinking_tokens INTEGER NOT NULL,
  service_tier TEXT NOT NULL,
  source_lines INTEGER NOT NULL,
  batch_id TEXT NOT NULL,
  received_at TEXT NOT NULL,
  UNIQUE (machine_id, dedup_key)
);
CREATE INDEX turns_by_session ON turns (session_id);
CREATE INDEX turns_by_day ON turns (day, model);
CREATE TABLE tool_calls (
  id INTEGER PRIMARY KEY,
  turn_id INTEGER NOT NULL REFERENCES turns(id),
  tool_use_id TEXT NOT NULL,
  tool_name TEXT NOT NULL,
  occurred_at TEXT NOT NULL,
  duration_ms INTEGER NOT NULL,
  is_error INTEGER NOT NULL,
  result_bytes INTEGER NOT NULL
);
CREATE INDEX tool_calls_by_turn ON tool_calls (turn_id);
CREATE INDEX tool_calls_by_name ON tool_calls (tool_name, duration_ms);
CREATE TABLE cron_runs (
  id INTEGER PRIMARY KEY,
  machine_id INTEGER NOT NULL REFERENCES machines(id),
  run_uid TEXT NOT NULL,
  job_name TEXT NOT NULL,
  cwd TEXT NOT NULL,
  started_at TEXT NOT NULL,
  ended_at TEXT NOT NULL,
  exit_code INTEGER NOT NULL,
  received_at TEXT NOT NULL,
  UNIQUE (machine_id, run_uid)
);
CREATE TABLE batches (
  id INTEGER PRIMARY KEY,
  machine_id INTEGER NOT NULL REFERENCES machines(id),
  batch_id TEXT NOT NULL,
  agent_version TEXT NOT NULL,
  received_at TEXT NOT NULL,
  accepted INTEGER NOT NULL,
  duplicates INTEGER NOT NULL,
  rejected INTEGER NOT NULL
);
)sql";

// Every timestamp the store writes is local time in RFC 3339 text.
std::string NowText() { return FormatRfc3339Local(Now()); }

// Runs a query that yields one integer.
Result<int64_t> QueryInt(Database& db, std::string_view sql) {
  // The statement is finalized when stmt goes out of scope, so it needs no Reset.
  auto stmt = db.Prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  // A statement that yields no row gives 0.
  return *row ? stmt->ColumnInt(0) : 0;
}

// Machines enrolled before keys had owners keep key_id '': the first key
// that writes for such a machine claims it (see SqliteStore::CheckMachine).
constexpr const char* kMigrateFrom1 = R"sql(
ALTER TABLE machines ADD COLUMN key_id TEXT NOT NULL DEFAULT '';
ALTER TABLE machines ADD COLUMN key_label TEXT NOT NULL DEFAULT '';
CREATE INDEX machines_by_owner ON machines (key_id, hostname, os, arch);
)sql";

// user_version is set inside the same transaction as the SQL, so a failed create or upgrade leaves
// the old version in place and is tried again on the next open. BEGIN IMMEDIATE takes the write
// lock before any change is made.
Status RunInTransaction(Database& db, const std::string& sql, std::string_view what) {
  if (auto st = db.Exec("BEGIN IMMEDIATE"); !st) return st;
  Status st = db.Exec(sql.c_str());
  if (st) st = db.Exec(StrPrintf("PRAGMA user_version = %lld",
                                 static_cast<long long>(kSchemaVersion)).c_str());
  if (st) st = db.Exec("COMMIT");
  if (!st) {
    (void)db.Exec("ROLLBACK");
    return Fail(Error::Wrap(what, st.error()));
  }
  return Ok();
}

// Decides by user_version: 2 is used as it is, 1 is upgraded, 0 on a file with no schema objects
// gets the full schema, and 0 with objects present or any other version is refused. For example,
// version 3 fails with both numbers in the message.
Status CreateOrCheckSchema(Database& db, const std::string& path) {
  auto version = QueryInt(db, "PRAGMA user_version");
  if (!version) return std::unexpected(version.error());
  if (*version == kSchemaVersion) return Ok();
  if (*version == 1) return RunInTransaction(db, kMigrateFrom1, "upgrade the database: ");
  if (*version != 0) {
    return Fail(StrPrintf("database %s has schema version %lld; this receiver knows version %lld",
                          path.c_str(), static_cast<long long>(*version),
                          static_cast<long long>(kSchemaVersion)));
  }
  // sqlite_master lists indexes and views as well as tables, so any of these counts as existing
  // content.
  auto tables = QueryInt(db, "SELECT count(*) FROM sqlite_master");
  if (!tables) return std::unexpected(tables.error());
  if (*tables != 0) {
    return Fail(StrPrintf("%s is not a receiver database (it already has tables)", path.c_str()));
  }
  return RunInTransaction(db, kSchema, "create tables: ");
}

// WAL lets a report read while batches are written; synchronous=FULL then
// makes every answered batch survive a power cut, not just a crash.
Status UseWal(Database& db, const std::string& path) {
  auto mode = db.Prepare("PRAGMA journal_mode = WAL");
  if (!mode) return std::unexpected(mode.error());
  auto row = mode->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row || mode->ColumnText(0) != "wal") {
    return Fail(StrPrintf("database %s cannot use WAL mode", path.c_str()));
  }
  return Ok();
}


}  // namespace


// Holds one prepared statement per write. Prepare fills them once, and each use binds, runs and
// resets them while mu_ is held.
struct SqliteStore::Statements {
  Statement insert_machine;
  Statement find_machine;
  Statement refresh_machine;
  Statement machine_owner;
  Statement claim_machine;
  Statement upsert_session;
  Statement insert_turn;
  Statement insert_tool;
  Statement insert_cron_run;
  Statement insert_batch;
  Statement touch_machine;
  Statement record_backfill;
  Statement record_heartbeat;
};

SqliteStore::SqliteStore(std::unique_ptr<Database> db) : db_(std::move(db)) {}
SqliteStore::~SqliteStore() = default;

Result<std::unique_ptr<SqliteStore>> SqliteStore::Open(const std::string& path) {
  auto db = Database::Open(path, Database::Mode::kReadWriteCreate);
  if (!db) return std::unexpected(db.error());
  Database& d = **db;
  // WAL is switched on before the schema step, while no transaction is open on this connection.
  if (auto st = UseWal(d, path); !st) return std::unexpected(st.error());
  // synchronous and foreign_keys apply only to this connection, so they are set on every open;
  // foreign key enforcement is off unless it is asked for.
  if (auto st = d.Exec("PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON"); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = CreateOrCheckSchema(d, path); !st) return std::unexpected(st.error());
  std::unique_ptr<SqliteStore> store(new SqliteStore(std::move(*db)));
  // Statements are prepared only after the schema step, because they name tables and columns, such
  // as key_id, that exist only from version 2 on.
  if (auto st = store->Prepare(); !st) return std::unexpected(st.error());
  return store;
}

// stat turns a missing file into an errno-based error before SQLite is asked. No schema is created
// or upgraded here and no write statements are prepared, so stmts_ stays unset; LoadReport
// prepares its own queries and needs none of them.
Result<std::unique_ptr<SqliteStore>> SqliteStore::OpenReadOnly(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(Error::FromErrno(errno, "open database " + path));
  }
  auto db = Database::Open(path, Database::Mode::kReadOnly);
  if (!db) return std::unexpected(db.error());
  auto version = QueryInt(**db, "PRAGMA user_version");
  if (!version) return Fail(Error::Wrap("read database " + path + ": ", version.error()));
  // A version 1 file is refused instead of upgraded, because this connection cannot write.
  if (*version != kSchemaVersion) {
    return Fail(StrPrintf("%s is not a receiver database of schema version %lld (a receiver "
                          "of this version upgrades an older one when it opens it)",
                          path.c_str(), static_cast<long long>(kSchemaVersion)));
  }
  return std::unique_ptr<SqliteStore>(new SqliteStore(std::move(*db)));
}

Status SqliteStore::Prepare() {
  // Moves each newly prepared statement into its slot. The chain of "if (st)" stops at the first
  // failure and returns that error.
  auto prepare = [&](Statement* out, std::string_view sql) -> Status {
    auto s = db_->Prepare(sql);
    if (!s) return std::unexpected(s.error());
    *out = std::move(*s);
    return Ok();
  };
  stmts_ = std::make_unique<Statements>();
  Statements& s = *stmts_;
  Status st = prepare(&s.insert_machine, R"sql(
      INSERT INTO machines (hostname, os, arch, agent_version, claude_code_version,
                            enrolled_at, last_seen_at, key_id, key_label)
      VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7, ?8))sql");
  // An aggregate without GROUP BY always yields one row, with min(id) NULL when nothing matched;
  // HAVING drops that row, so Step returns false for no match. When several rows match, the lowest
  // id is returned.
  if (st) st = prepare(&s.find_machine, R"sql(
      SELECT min(id) FROM machines
      WHERE key_id = ?1 AND hostname = ?2 AND os = ?3 AND arch = ?4 HAVING count(*) > 0)sql");
  if (st) st = prepare(&s.refresh_machine, R"sql(
      UPDATE machines SET agent_version = ?2, claude_code_version = ?3, key_label = ?4,
                          last_seen_at = ?5
      WHERE id = ?1)sql");
  if (st) st = prepare(&s.machine_owner, "SELECT key_id, key_label FROM machines WHERE id = ?1");
  // The key condition lets a machine be claimed only when it has no owner or already belongs to
  // the same key; a machine owned by another key stays unchanged.
  if (st) st = prepare(&s.claim_machine, R"sql(
      UPDATE machines SET key_id = ?2, key_label = ?3
      WHERE id = ?1 AND (key_id = ?2 OR key_id = ''))sql");
  // A session arrives in many batches. Its path and entrypoint are kept
  // from the first batch that had them; source goes with the entrypoint.
  if (st) st = prepare(&s.upsert_session, R"sql(
      INSERT INTO sessions (machine_id, session_uuid, project_path, path_redacted, source,
                            entrypoint, cron_job_name, first_seen_at)
      VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)
      ON CONFLICT (machine_id, session_uuid) DO UPDATE SET
        project_path = CASE WHEN project_path = '' THEN excluded.project_path ELSE project_path END,
        path_redacted = CASE WHEN project_path = '' THEN excluded.path_redacted ELSE path_redacted END,
        source = CASE WHEN entrypoint = '' THEN excluded.source ELSE source END,
        entrypoint = CASE WHEN entrypoint = '' THEN excluded.entrypoint ELSE entrypoint END,
        cron_job_name = CASE WHEN cron_job_name = '' THEN excluded.cron_job_name ELSE cron_job_name END
      RETURNING id)sql");
  // A turn whose dedup_key this machine already sent inserts nothing, and the caller reads that
  // from Changes().
  if (st) st = prepare(&s.insert_turn, R"sql(
      INSERT INTO turns (machine_id, session_id, dedup_key, request_id, occurred_at, day, model,
                         input_tokens, output_tokens, cache_write_tokens, cache_read_tokens,
                         cache_write_1h_tokens, cache_write_5m_tokens, thinking_tokens,
                         service_tier, source_lines, batch_id, received_at)
      VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)
      ON CONFLICT (machine_id, dedup_key) DO NOTHING)sql");
  if (st) st = prepare(&s.insert_tool, R"sql(
      INSERT INTO tool_calls (turn_id, tool_use_id, tool_name, occurred_at, duration_ms, is_error,
                              result_bytes)
      VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7))sql");
  // A cron run is deduplicated per machine by run_uid in the same way.
  if (st) st = prepare(&s.insert_cron_run, R"sql(
      INSERT INTO cron_runs (machine_id, run_uid, job_name, cwd, started_at, ended_at, exit_code,
                             received_at)
      VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)
      ON CONFLICT (machine_id, run_uid) DO NOTHING)sql");
  if (st) st = prepare(&s.insert_batch, R"sql(
      INSERT INTO batches (machine_id, batch_id, agent_version, received_at, accepted, duplicates,
                           rejected)
      VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7))sql");
  if (st) st = prepare(&s.touch_machine, "UPDATE machines SET last_seen_at = ?2 WHERE id = ?1");
  // A backfill report also counts as a sign of life, so last_seen_at takes the same time.
  if (st) st = prepare(&s.record_backfill, R"sql(
      UPDATE machines SET backfill_status = ?2, backfill_files_done = ?3,
                          backfill_files_total = ?4, backfill_error = ?5, backfill_at = ?6,
                          last_seen_at = ?6
      WHERE id = ?1)sql");
  if (st) st = prepare(&s.record_heartbeat, R"sql(
      UPDATE machines SET agent_version = ?2, claude_code_version = ?3, heartbeat_at = ?4,
                          last_seen_at = ?4
      WHERE id = ?1)sql");
  return st;
}

// Looks the machine up by owning key, hostname, os and arch, and refreshes and returns an existing
// row or inserts a new one. Because the key is part of the match, the same workstation enrolled
// under a different key gets a separate machine row.
Result<int64_t> SqliteStore::Enrol(const EnrolRequest& r, const KeyOwner& owner) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string now = NowText();
  // A retried or repeated enrolment of the same workstation with the same
  // key gets the machine it had, so that lost answers and re-installs leave
  // no orphans and the machine's figures stay in one place.
  Statement& find = stmts_->find_machine;
  find.Bind(1, owner.id);
  find.Bind(2, r.hostname);
  find.Bind(3, r.os);
  find.Bind(4, r.arch);
  auto row = find.Step();
  // existing stays 0 for no match and for an error. The statement is reset before the error is
  // checked, so it stays reusable either way.
  int64_t existing = row && *row ? find.ColumnInt(0) : 0;
  find.Reset();
  if (!row) return Fail(Error::Wrap("enrol machine: ", row.error()));
  if (existing > 0) {
    Statement& s = stmts_->refresh_machine;
    s.Bind(1, existing);
    s.Bind(2, r.agent_version);
    s.Bind(3, r.claude_code_version);
    s.Bind(4, owner.label);
    s.Bind(5, now);
    if (auto st = s.Run(); !st) return Fail(Error::Wrap("enrol machine: ", st.error()));
    return existing;
  }
  Statement& s = stmts_->insert_machine;
  s.Bind(1, r.hostname);
  s.Bind(2, r.os);
  s.Bind(3, r.arch);
  s.Bind(4, r.agent_version);
  s.Bind(5, r.claude_code_version);
  // Parameter 6 fills both enrolled_at and last_seen_at, so a new machine starts seen at its
  // enrolment time.
  s.Bind(6, now);
  s.Bind(7, owner.id);
  s.Bind(8, owner.label);
  if (auto st = s.Run(); !st) return Fail(Error::Wrap("enrol machine: ", st.error()));
  // The new id is read while mu_ is still held, so no other insert on this connection can come
  // between.
  return db_->LastInsertRowId();
}

Result<MachineAccess> SqliteStore::CheckMachine(int64_t machine_id, const KeyOwner& owner) {
  std::lock_guard<std::mutex> lock(mu_);
  Statement& s = stmts_->machine_owner;
  s.Bind(1, machine_id);
  auto row = s.Step();
  std::optional<std::pair<std::string, std::string>> found;
  // The texts are copied out before Reset, because column values are no longer valid after the
  // statement is reset.
  if (row && *row) found.emplace(s.ColumnText(0), s.ColumnText(1));
  s.Reset();
  if (!row) return Fail(Error::Wrap("look up machine: ", row.error()));
  if (!found) return MachineAccess::kUnknown;
  const auto& [key_id, key_label] = *found;
  // A machine with an empty key_id is open to any key; one owned by another key is refused without
  // any write.
  if (!key_id.empty() && key_id != owner.id) return MachineAccess::kOtherKey;
  // Claims a machine enrolled before machines had owners, and keeps the
  // label in step with the keys file.
  if (key_id.empty() || key_label != owner.label) {
    Statement& claim = stmts_->claim_machine;
    claim.Bind(1, machine_id);
    claim.Bind(2, owner.id);
    claim.Bind(3, owner.label);
    if (auto st = claim.Run(); !st) return Fail(Error::Wrap("claim machine: ", st.error()));
  }
  return MachineAccess::kOwned;
}

Result<IngestCounts> SqliteStore::Ingest(int64_t machine_id, const IngestBatch& batch,
                                   int64_t rejected) {
  std::lock_guard<std::mutex> lock(mu_);
  IngestCounts counts;
  counts.rejected = rejected;
  // IMMEDIATE takes the write lock at the start, so contention with another writer shows up here,
  // after the busy timeout, instead of partway through the batch.
  if (auto st = db_->Exec("BEGIN IMMEDIATE"); !st) {
    return Fail(Error::Wrap("store batch: ", st.error()));
  }
  Status st = IngestLocked(machine_id, batch, &counts);
  // A failed COMMIT also leads to ROLLBACK, so the returned counts always describe a stored batch.
  if (st) st = db_->Exec("COMMIT");
  if (!st) {
    (void)db_->Exec("ROLLBACK");
    return Fail(Error::Wrap("store batch: ", st.error()));
  }
  return counts;
}

// Must run inside Ingest's transaction and under mu_; any error returned here makes Ingest roll
// back every row written so far.
Status SqliteStore::IngestLocked(int64_t machine_id, const IngestBatch& batch,
                                 IngestCounts* counts) {
  Statements& s = *stmts_;
  const std::string now = NowText();
  for (const parser::Session& session : batch.sessions) {
    // Sessions without turns are skipped, so no session row exists without at least one turn.
    if (session.Turns.empty()) continue;
    Statement& up = s.upsert_session;
    up.Bind(1, machine_id);
    up.Bind(2, session.SessionUUID);
    up.Bind(3, session.ProjectPath);
    up.Bind(4, int64_t{session.PathRedacted});
    up.Bind(5, session.Source);
    up.Bind(6, session.Entrypoint);
    up.Bind(7, session.CronJobName);
    up.Bind(8, now);
    // RETURNING id yields the row's id on a first insert and on a conflict update alike, so the
    // session id is found without a second query. counts->sessions counts every session in the
    // batch that has turns, new or already known.
    auto row = up.Step();
    int64_t session_id = row && *row ? up.ColumnInt(0) : 0;
    up.Reset();
    if (!row) return std::unexpected(row.error());
    ++counts->sessions;

    for (const parser::Turn& t : session.Turns) {
      Statement& it = s.insert_turn;
      it.Bind(1, machine_id);
      it.Bind(2, session_id);
      it.Bind(3, t.DedupKey);
      it.Bind(4, t.RequestID);
      it.Bind(5, t.OccurredAt);
      // day is the UTC day of occurred_at, which the report groups by.
      it.Bind(6, UtcDay(t.OccurredAt));
      it.Bind(7, t.Model);
      it.Bind(8, t.InputTokens);
      it.Bind(9, t.OutputTokens);
      it.Bind(10, t.CacheWriteTokens);
      it.Bind(11, t.CacheReadTokens);
      it.Bind(12, t.CacheWrite1hTokens);
      it.Bind(13, t.CacheWrite5mTokens);
      it.Bind(14, t.ThinkingTokens);
      it.Bind(15, t.ServiceTier);
      it.Bind(16, t.SourceLines);
      it.Bind(17, batch.batch_id);
      it.Bind(18, now);
      if (auto r = it.Run(); !r) return r;
      // Changes() still reflects this INSERT after the reset inside Run, and it is 0 when DO
      // NOTHING met an existing dedup_key.
      if (db_->Changes() == 0) {
        ++counts->duplicates;
        // The tool calls of a duplicate turn are skipped too, so a resent turn adds no tool rows.
        continue;
      }
      ++counts->accepted;
      int64_t turn_id = db_->LastInsertRowId();
      for (const parser::Tool& tool : t.ToolCalls) {
        Statement& tc = s.insert_tool;
        tc.Bind(1, turn_id);
        tc.Bind(2, tool.ToolUseID);
        tc.Bind(3, tool.ToolName);
        tc.Bind(4, tool.OccurredAt);
        tc.Bind(5, tool.DurationMS);
        tc.Bind(6, int64_t{tool.IsError});
        tc.Bind(7, tool.ResultBytes);
        if (auto r = tc.Run(); !r) return r;
        ++counts->tool_calls;
      }
    }
  }

  // Cron runs add to the same accepted and duplicates totals as turns. For example, 3 new turns, 1
  // resent turn and 2 new cron runs give accepted 5, duplicates 1 and cron_runs 2.
  for (const CronRun& run : batch.cron_runs) {
    Statement& cr = s.insert_cron_run;
    cr.Bind(1, machine_id);
    cr.Bind(2, run.run_uid);
    cr.Bind(3, run.job_name);
    cr.Bind(4, run.cwd);
    cr.Bind(5, run.started_at);
    cr.Bind(6, run.ended_at);
    cr.Bind(7, run.exit_code);
    cr.Bind(8, now);
    if (auto r = cr.Run(); !r) return r;
    if (db_->Changes() == 0) {
      ++counts->duplicates;
    } else {
      ++counts->accepted;
      ++counts->cron_runs;
    }
  }

  // Runs after every data row is written and before the batch record; an error from it rolls the
  // whole batch back.
  if (auto r = RunMidBatchHook(); !r) return r;

  // A batch record is written even when every item was a duplicate, with the final counts
  // including the rejected number passed in.
  Statement& b = s.insert_batch;
  b.Bind(1, machine_id);
  b.Bind(2, batch.batch_id);
  b.Bind(3, batch.agent_version);
  b.Bind(4, now);
  b.Bind(5, counts->accepted);
  b.Bind(6, counts->duplicates);
  b.Bind(7, counts->rejected);
  if (auto r = b.Run(); !r) return r;

  // last_seen_at moves only when the batch is stored, since it is part of the same transaction.
  Statement& touch = s.touch_machine;
  touch.Bind(1, machine_id);
  touch.Bind(2, now);
  return touch.Run();
}

// A single UPDATE, so it needs no explicit transaction; an id that matches no row changes nothing
// and still returns Ok.
Status SqliteStore::RecordBackfill(int64_t machine_id, const BackfillReport& r) {
  std::lock_guard<std::mutex> lock(mu_);
  Statement& s = stmts_->record_backfill;
  s.Bind(1, machine_id);
  s.Bind(2, r.status);
  s.Bind(3, r.files_done);
  s.Bind(4, r.files_total);
  s.Bind(5, r.error);
  s.Bind(6, NowText());
  if (auto st = s.Run(); !st) return Fail(Error::Wrap("record backfill status: ", st.error()));
  return Ok();
}

Status SqliteStore::RecordHeartbeat(int64_t machine_id, const Heartbeat& h) {
  std::lock_guard<std::mutex> lock(mu_);
  Statement& s = stmts_->record_heartbeat;
  s.Bind(1, machine_id);
  s.Bind(2, h.agent_version);
  s.Bind(3, h.claude_code_version);
  s.Bind(4, NowText());
  if (auto st = s.Run(); !st) return Fail(Error::Wrap("record heartbeat: ", st.error()));
  return Ok();
}

// A deferred BEGIN makes every query below read the same snapshot; under WAL, writers on other
// connections are not blocked by it. The COMMIT result is ignored because nothing was written.
Result<Report> SqliteStore::LoadReport() {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto st = db_->Exec("BEGIN"); !st) return Fail(Error::Wrap("read report: ", st.error()));
  Report report;
  Status st = LoadReportLocked(&report);
  (void)db_->Exec("COMMIT");
  if (!st) return Fail(Error::Wrap("read report: ", st.error()));
  return report;
}

Status SqliteStore::LoadReportLocked(Report* report) {
  auto machines = QueryInt(*db_, "SELECT count(*) FROM machines");
  if (!machines) return std::unexpected(machines.error());
  report->machines = *machines;

  // source = 'scheduled' evaluates to 1 or 0, so the sum counts scheduled sessions; coalesce gives
  // 0 on an empty table, and interactive sessions are all the others.
  auto sessions = db_->Prepare(
      "SELECT count(*), coalesce(sum(source = 'scheduled'), 0) FROM sessions");
  if (!sessions) return std::unexpected(sessions.error());
  if (auto row = sessions->Step(); !row) {
    return std::unexpected(row.error());
  } else if (*row) {
    report->sessions = sessions->ColumnInt(0);
    report->scheduled_sessions = sessions->ColumnInt(1);
    report->interactive_sessions = report->sessions - report->scheduled_sessions;
  }

  // The second SELECT adds one total row flagged by total = 1; ordering by total puts it after
  // every per-day row. Its coalesce calls keep it at zeros when there are no turns. Its distinct
  // session count counts a session once even if it spans several days, so it can be less than the
  // sum of the per-day figures.
  auto usage = db_->Prepare(R"sql(
      SELECT day, model, count(DISTINCT session_id), count(*), sum(input_tokens),
             sum(output_tokens), sum(cache_write_tokens), sum(cache_read_tokens), 0 AS total
      FROM turns GROUP BY day, model
      UNION ALL
      SELECT '', '', count(DISTINCT session_id), count(*), coalesce(sum(input_tokens), 0),
             coalesce(sum(output_tokens), 0), coalesce(sum(cache_write_tokens), 0),
             coalesce(sum(cache_read_tokens), 0), 1
      FROM turns
      ORDER BY total, day, model)sql");
  if (!usage) return std::unexpected(usage.error());
  for (;;) {
    auto row = usage->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    DayModelUsage u;
    u.day = usage->ColumnText(0);
    u.model = usage->ColumnText(1);
    u.sessions = usage->ColumnInt(2);
    u.turns = usage->ColumnInt(3);
    u.input_tokens = usage->ColumnInt(4);
    u.output_tokens = usage->ColumnInt(5);
    u.cache_write_tokens = usage->ColumnInt(6);
    u.cache_read_tokens = usage->ColumnInt(7);
    // The flag column decides whether the row is the grand total or a per-day, per-model entry.
    if (usage->ColumnInt(8) == 1) {
      report->usage_total = std::move(u);
    } else {
      report->usage.push_back(std::move(u));
    }
  }

  // Owner is '' for unowned machines, otherwise the key label, or "key " followed by the id when
  // the label is empty. The LEFT JOIN keeps machines without turns; for such a machine count(t.id)
  // gives 0 turns while the machine is still counted.
  auto owners = db_->Prepare(R"sql(
      SELECT CASE WHEN m.key_id = '' THEN '' WHEN m.key_label = '' THEN 'key ' || m.key_id
                  ELSE m.key_label END AS owner,
             count(DISTINCT m.id), count(DISTINCT t.session_id), count(t.id),
             coalesce(sum(t.input_tokens), 0), coalesce(sum(t.output_tokens), 0),
             coalesce(sum(t.cache_write_tokens), 0), coalesce(sum(t.cache_read_tokens), 0)
      FROM machines m LEFT JOIN turns t ON t.machine_id = m.id
      GROUP BY owner ORDER BY owner)sql");
  if (!owners) return std::unexpected(owners.error());
  for (;;) {
    auto row = owners->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    OwnerUsage u;
    u.owner = owners->ColumnText(0);
    u.machines = owners->ColumnInt(1);
    u.sessions = owners->ColumnInt(2);
    u.turns = owners->ColumnInt(3);
    u.input_tokens = owners->ColumnInt(4);
    u.output_tokens = owners->ColumnInt(5);
    u.cache_write_tokens = owners->ColumnInt(6);
    u.cache_read_tokens = owners->ColumnInt(7);
    report->owners.push_back(std::move(u));
  }

  std::map<std::string, std::vector<int64_t>> durations;
  std::vector<int64_t> all_durations;
  // Only positive durations feed the medians; calls with 0 still count as calls and errors below.
  auto measured = db_->Prepare(
      "SELECT tool_name, duration_ms FROM tool_calls WHERE duration_ms > 0");
  if (!measured) return std::unexpected(measured.error());
  for (;;) {
    auto row = measured->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    durations[measured->ColumnText(0)].push_back(measured->ColumnInt(1));
    all_durations.push_back(measured->ColumnInt(1));
  }
  auto tools = db_->Prepare(R"sql(
      SELECT tool_name, count(*), sum(is_error) FROM tool_calls
      GROUP BY tool_name ORDER BY count(*) DESC, tool_name)sql");
  if (!tools) return std::unexpected(tools.error());
  for (;;) {
    auto row = tools->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    ToolUsage t;
    t.tool = tools->ColumnText(0);
    t.calls = tools->ColumnInt(1);
    t.errors = tools->ColumnInt(2);
    // Indexing the map adds an empty list for a tool that has no measured durations.
    t.median_ms = MedianDuration(durations[t.tool]);
    report->tools_total.calls += t.calls;
    report->tools_total.errors += t.errors;
    report->tools.push_back(std::move(t));
  }
  // The overall median is taken over every measured call, not over the per-tool medians.
  report->tools_total.median_ms = MedianDuration(all_durations);

  // exit_code != 0 evaluates to 1 or 0, so its sum is the number of failed runs per job.
  auto cron = db_->Prepare(R"sql(
      SELECT job_name, count(*), sum(exit_code != 0) FROM cron_runs
      GROUP BY job_name ORDER BY job_name)sql");
  if (!cron) return std::unexpected(cron.error());
  for (;;) {
    auto row = cron->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    CronJobUsage c;
    c.job = cron->ColumnText(0);
    c.runs = cron->ColumnInt(1);
    c.failed = cron->ColumnInt(2);
    report->cron_total.runs += c.runs;
    report->cron_total.failed += c.failed;
    report->cron_jobs.push_back(std::move(c));
  }
  return Ok();
}

}  // namespace corvane::receiver
