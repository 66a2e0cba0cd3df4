/*
 * Wraps the SQLite C API in two owning classes: Database opens one connection, runs SQL and
 * prepares statements, and Statement owns one prepared statement and finalizes it when destroyed.
 * Callers get a Statement from Database::Prepare, bind parameters, call Step until it returns
 * false (or Run for statements that yield no rows), then Reset to reuse it. Failures come back as
 * Result or Status values whose message is built from the connection's current SQLite error text.
 */
#include "receiver/sqlite.h"

#include <sqlite3.h>

#include <utility>

#include "util/strings.h"

namespace corvane::receiver {

Result<std::unique_ptr<Database>> Database::Open(const std::string& path, Mode mode) {
  int flags = mode == Mode::kReadOnly ? SQLITE_OPEN_READONLY
                                      : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  // Each connection is used under the store's own lock, so SQLite's
  // per-connection mutex would only add cost.
  flags |= SQLITE_OPEN_NOMUTEX;
  sqlite3* db = nullptr;
  // When sqlite3_open_v2 fails it usually still returns a handle that carries the error message,
  // so the message is read from it first and the handle is closed; sqlite3_close on a null pointer
  // does nothing.
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return Fail(StrPrintf("open database %s: sqlite: %s", path.c_str(), msg.c_str()));
  }
  // With extended result codes on, errors carry the more specific SQLite code rather than only the
  // primary one.
  sqlite3_extended_result_codes(db, 1);
  // Another process (a report, a second look with the sqlite3 shell) may
  // hold the write lock for a moment; wait for it rather than fail.
  sqlite3_busy_timeout(db, 5000);
  return std::unique_ptr<Database>(new Database(db));
}

Database::~Database() { sqlite3_close(db_); }

Status Database::Exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Fail(LastError("exec"));
  }
  return Ok();
}

Result<Statement> Database::Prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // SQLITE_PREPARE_PERSISTENT tells SQLite the statement will be kept and reused for a long time,
  // which fits statements that are prepared once and held.
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &stmt, nullptr) != SQLITE_OK) {
    return Fail(LastError("prepare"));
  }
  return Statement(db_, stmt);
}

int64_t Database::LastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }
int64_t Database::Changes() const { return sqlite3_changes64(db_); }

Error Database::LastError(std::string_view what) const {
  return Error(StrPrintf("%.*s: sqlite: %s", static_cast<int>(what.size()), what.data(),
                         sqlite3_errmsg(db_)));
}

// Only stmt_ is taken over and nulled in the source, so exactly one object finalizes the
// statement; finalizing a null pointer does nothing.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement this object already holds is finalized before it is replaced, so it is not
    // lost.
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::Bind(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }

void Statement::Bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT: the statement keeps its own copy, so callers may bind
  // temporaries.
  // A null pointer would bind SQL NULL, not the empty text.
  const char* data = text.data() != nullptr ? text.data() : "";
  sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

Result<bool> Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message is captured before the reset so that the reset cannot change it.
  std::string msg = StrPrintf("step: sqlite: %s", sqlite3_errmsg(db_));
  sqlite3_reset(stmt_);
  return Fail(std::move(msg));
}

Status Statement::Run() {
  auto r = Step();
  // Resets before the result is checked, so the statement is reusable and its bindings are cleared
  // even when the step failed.
  Reset();
  if (!r) return std::unexpected(r.error());
  return Ok();
}

void Statement::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int64_t Statement::ColumnInt(int index) const { return sqlite3_column_int64(stmt_, index); }

std::string Statement::ColumnText(int index) const {
  const unsigned char* text = sqlite3_column_text(stmt_, index);
  if (text == nullptr) return {};
  // The length comes from sqlite3_column_bytes, called after sqlite3_column_text, so text that
  // contains NUL bytes is copied whole; a NULL column gives an empty string.
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, index)));
}

bool Statement::ColumnIsNull(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

}  // namespace corvane::receiver
