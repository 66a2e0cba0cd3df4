// A thin layer over libpq, PostgreSQL's client library: a connection that
// runs statements with text parameters and hands back rows, with libpq's
// failures turned into the project's error values. The store above it
// reads as SQL, not as result-handle bookkeeping.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "util/error.h"

struct pg_conn;
struct pg_result;

namespace corvane::receiver {

// The parameters of one statement ($1, $2, ...), all sent as text so that
// the server converts them to the columns' types.
class PgParams {
 public:
  PgParams() = default;
  PgParams(std::initializer_list<std::string_view> texts);

  PgParams& Add(int64_t value);
  PgParams& Add(std::string_view text);
  // An array parameter ($1::text[], $1::bigint[]), so that one statement
  // can carry many rows.
  PgParams& AddArray(const std::vector<std::string_view>& texts);
  PgParams& AddArray(const std::vector<int64_t>& values);

  int size() const { return static_cast<int>(texts_.size()); }
  // Pointers into this object, valid until the next Add.
  std::vector<const char*> Values() const;

 private:
  std::vector<std::string> texts_;
};

// The rows a statement returned.
class PgRows {
 public:
  explicit PgRows(pg_result* result) : result_(result) {}
  PgRows(PgRows&& other) noexcept;
  PgRows& operator=(PgRows&& other) noexcept;
  ~PgRows();

  int size() const;
  // 0 for NULL or text that is not an integer.
  int64_t Int(int row, int column) const;
  std::string Text(int row, int column) const;  // "" for NULL
  bool IsNull(int row, int column) const;

 private:
  pg_result* result_ = nullptr;
};

// One connection. Not safe for concurrent use; the store hands each one to
// one request at a time.
class PgConnection {
 public:
  // `conninfo` is a postgres:// URI or key=value text; password, TLS and the
  // rest come from it or from libpq's environment (PGPASSWORD, ~/.pgpass,
  // PGSSLMODE). Errors never repeat a password.
  [[nodiscard]] static Result<std::unique_ptr<PgConnection>> Connect(const std::string& conninfo);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Runs statements that return no rows, several separated by ';' allowed.
  [[nodiscard]] Status Exec(std::string_view sql);
  // Runs one statement.
  [[nodiscard]] Result<PgRows> Query(std::string_view sql, const PgParams& params = {});
  // Runs the statement `sql`, prepared under `name` on first use on this
  // connection; `name` must always go with the same text.
  [[nodiscard]] Result<PgRows> Run(const char* name, std::string_view sql,
                                   const PgParams& params);

  // Reads what the server sent while the connection was idle, such as the
  // notice of a server that ended it, and tells whether it is still open.
  // Never waits.
  bool StillOpen();
  // Whether the connection is gone (the server ended it, the network
  // failed): such a connection only fails from then on.
  bool broken() const;
  // The SQLSTATE of the last statement that failed ("40P01"), "" when the
  // failure had none.
  const std::string& last_state() const { return last_state_; }
  // The server process behind this connection.
  int backend_pid() const;

 private:
  explicit PgConnection(pg_conn* conn) : conn_(conn) {}
  Result<PgRows> Check(pg_result* result, std::string_view what);

  pg_conn* conn_;
  std::unordered_set<std::string> prepared_;
  std::string last_state_;
};

// `text` as PostgreSQL stores it: text cannot hold NUL, and libpq's
// parameters end at the first one, so a NUL that came over the wire (JSON's
// \u0000) becomes U+FFFD, the replacement character, where it would
// otherwise fail its batch on every retry. Parameters are sent this way.
std::string PgStoredText(std::string_view text);

// `conninfo` with its password left out, in key=value form, for messages;
// the text itself when libpq cannot parse it (then with nothing after a
// password keyword or a URI's user:password@ either).
std::string RedactConninfo(const std::string& conninfo);

}  // namespace corvane::receiver
