// A thin layer over the SQLite C library that turns its result codes into
// the project's error values and owns connections and prepared statements,
// so that the store reads as SQL and not as handle bookkeeping.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace corvane::receiver {

class Statement;

// One connection. Not safe for concurrent use; the store serialises access.
class Database {
 public:
  enum class Mode { kReadWriteCreate, kReadOnly };

  [[nodiscard]] static Result<std::unique_ptr<Database>> Open(const std::string& path, Mode mode);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs one or more statements that return no rows.
  [[nodiscard]] Status Exec(const char* sql);
  [[nodiscard]] Result<Statement> Prepare(std::string_view sql);

  int64_t LastInsertRowId() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  int64_t Changes() const;

  // The last error of this connection, as "sqlite: <message>" with `what`
  // saying what was being done.
  Error LastError(std::string_view what) const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// A prepared statement. Parameters are numbered from 1, columns from 0.
class Statement {
 public:
  Statement() = default;  // holds nothing until a prepared one is moved in
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();

  void Bind(int index, int64_t value);
  void Bind(int index, std::string_view text);

  // Advances to the next row: true when there is one, false when the
  // statement is done. Reset() makes it runnable again with new parameters.
  [[nodiscard]] Result<bool> Step();
  // Runs a statement that returns no rows, then resets it.
  [[nodiscard]] Status Run();
  void Reset();

  int64_t ColumnInt(int index) const;
  std::string ColumnText(int index) const;
  bool ColumnIsNull(int index) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace corvane::receiver
