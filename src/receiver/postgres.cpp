/*
 * Wraps libpq. PgConnection opens a connection with a connect timeout and UTF-8 client encoding,
 * then runs plain statements, parameterised queries and named prepared statements. Every result
 * passes through Check, which turns a failed status into an error with the SQLSTATE kept and a
 * one-line message. PgParams holds every parameter as text: numbers in decimal, arrays in
 * PostgreSQL's brace form. PgRows owns a result and frees it when destroyed or replaced.
 * RedactConninfo renders a connection string for messages with its password removed.
 */
#include "receiver/postgres.h"

#include <libpq-fe.h>

#include <charconv>
#include <utility>

#include "util/strings.h"

namespace corvane::receiver {

namespace {

// libpq's messages end in a newline and may run over several lines.
std::string OneLine(const char* message) {
  // A null message becomes empty. Trailing newlines and spaces go first, and the inner newlines
  // left become single spaces, so "a\nb\n" gives "a b".
  std::string text = message != nullptr ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

// Notices ("table already exists, skipping") are for a person at a
// console, not for the receiver's log.
void IgnoreNotice(void*, const char*) {}

bool IsPasswordKeyword(std::string_view keyword) { return keyword == "password"; }

// Cuts a password out of text that libpq could not parse: "password=..."
// up to the next space, and a URI's ":secret@" before the host.
std::string StripPasswordText(const std::string& text) {
  // Each "password=" has its value, up to the next space or '&', replaced, which covers both
  // key=value text and URI query parameters. The replacement itself starts with "password=" at
  // `at`, which is why the search resumes from at + 1.
  std::string out = text;
  for (size_t at = out.find("password="); at != std::string::npos;
       at = out.find("password=", at + 1)) {
    size_t end = out.find_first_of(" &", at);
    out.replace(at, (end == std::string::npos ? out.size() : end) - at, "password=***");
  }
  size_t scheme = out.find("://");
  if (scheme != std::string::npos) {
    size_t at = out.find('@', scheme + 3);
    size_t colon = out.find(':', scheme + 3);
    if (at != std::string::npos && colon != std::string::npos && colon < at) {
      out.replace(colon, at - colon, ":***");
    }
  }
  return out;
}

}  // namespace

// Each NUL byte becomes a fixed three-byte sequence, because parameters reach libpq as
// NUL-terminated C strings and an embedded NUL would cut the text short. Every other byte passes
// through, so the text grows by two bytes per NUL.
std::string PgStoredText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

PgParams::PgParams(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) texts_.push_back(PgStoredText(t));
}

// Numbers go as decimal text, which the SQL's ::bigint casts read back.
PgParams& PgParams::Add(int64_t value) {
  texts_.push_back(std::to_string(value));
  return *this;
}

PgParams& PgParams::Add(std::string_view text) {
  texts_.push_back(PgStoredText(text));
  return *this;
}

// The elements a and b"c become {"a","b\"c"}: quotes and backslashes get a backslash in front.
// Quoting also stops an element spelled NULL from being read as a null element.
PgParams& PgParams::AddArray(const std::vector<std::string_view>& texts) {
  // Every element quoted, so that no text reads as NULL or as a separator.
  std::string out = "{";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : PgStoredText(texts[i])) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  texts_.push_back(std::move(out));
  return *this;
}

// Integers need no quoting, and an empty vector gives {}, an empty array.
PgParams& PgParams::AddArray(const std::vector<int64_t>& values) {
  std::string out = "{";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(values[i]);
  }
  out += '}';
  texts_.push_back(std::move(out));
  return *this;
}

// The pointers point into texts_, so they stay valid only while this PgParams lives and nothing
// more is added to it.
std::vector<const char*> PgParams::Values() const {
  std::vector<const char*> values;
  values.reserve(texts_.size());
  for (const std::string& t : texts_) values.push_back(t.c_str());
  return values;
}

// The moved-from object keeps a null result, which PQclear ignores, so its destructor does
// nothing.
PgRows::PgRows(PgRows&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}

PgRows& PgRows::operator=(PgRows&& other) noexcept {
  if (this != &other) {
    PQclear(result_);
    result_ = std::exchange(other.result_, nullptr);
  }
  return *this;
}

PgRows::~PgRows() { PQclear(result_); }

// A null result, as in a moved-from PgRows, counts as no rows.
int PgRows::size() const { return result_ != nullptr ? PQntuples(result_) : 0; }

// NULL reads as 0. The value is parsed from exactly the reported length; if the text does not
// parse, the value stays 0.
int64_t PgRows::Int(int row, int column) const {
  if (IsNull(row, column)) return 0;
  const char* text = PQgetvalue(result_, row, column);
  const char* end = text + PQgetlength(result_, row, column);
  int64_t value = 0;
  std::from_chars(text, end, value);
  return value;
}

// NULL reads as an empty string, so callers cannot tell NULL from '' here. The length is passed so
// that the bytes are copied exactly.
std::string PgRows::Text(int row, int column) const {
  if (IsNull(row, column)) return {};
  return std::string(PQgetvalue(result_, row, column),
                     static_cast<size_t>(PQgetlength(result_, row, column)));
}

bool PgRows::IsNull(int row, int column) const {
  return PQgetisnull(result_, row, column) != 0;
}

// With expand_dbname set to 1, libpq reads conninfo as a full connection string in the dbname
// slot. The fallback application name applies only when conninfo sets none.
Result<std::unique_ptr<PgConnection>> PgConnection::Connect(const std::string& conninfo) {
  // The URI or key=value text is expanded in place of dbname; a timeout
  // given there overrides the default here, which keeps a request from
  // hanging on a server that does not answer.
  const char* keywords[] = {"connect_timeout", "dbname", "fallback_application_name", nullptr};
  const char* values[] = {"10", conninfo.c_str(), "corvane-receiver", nullptr};
  PGconn* conn = PQconnectdbParams(keywords, values, /*expand_dbname=*/1);
  // libpq returns a null PGconn only when it could not allocate one.
  if (conn == nullptr) return Fail("postgres: out of memory");
  // The message names the target with its password removed, and the failed connection is freed
  // before returning.
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string message = OneLine(PQerrorMessage(conn));
    PQfinish(conn);
    return Fail(StrPrintf("connect to %s: postgres: %s", RedactConninfo(conninfo).c_str(),
                          message.c_str()));
  }
  PQsetNoticeProcessor(conn, IgnoreNotice, nullptr);
  std::unique_ptr<PgConnection> c(new PgConnection(conn));
  // The receiver writes and compares text as UTF-8 bytes, whatever the
  // server's defaults.
  if (auto st = c->Exec("SET client_encoding = 'UTF8'"); !st) return std::unexpected(st.error());
  return c;
}

PgConnection::~PgConnection() { PQfinish(conn_); }

// Takes only what the server has already sent, so a connection the server closed shows as
// CONNECTION_BAD without a query being sent.
bool PgConnection::StillOpen() {
  if (broken()) return false;
  // libpq's socket never blocks; this only takes what has arrived.
  if (PQconsumeInput(conn_) == 0) return false;
  return !broken();
}

bool PgConnection::broken() const { return PQstatus(conn_) == CONNECTION_BAD; }

int PgConnection::backend_pid() const { return PQbackendPID(conn_); }

// On success last_state_ is cleared and the result goes to PgRows, which then owns it. On failure
// the SQLSTATE is kept in last_state_ ('' when there is none) and the result is freed here. A null
// result is treated as a fatal error and described by the connection's message.
Result<PgRows> PgConnection::Check(pg_result* result, std::string_view what) {
  ExecStatusType status = result != nullptr ? PQresultStatus(result) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
    last_state_.clear();
    return PgRows(result);
  }
  const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  last_state_ = state != nullptr ? state : "";
  std::string message =
      OneLine(result != nullptr ? PQresultErrorMessage(result) : PQerrorMessage(conn_));
  // Falls back to the connection's message when the result carries none.
  if (message.empty()) message = OneLine(PQerrorMessage(conn_));
  PQclear(result);
  return Fail(StrPrintf("%.*s: postgres: %s", static_cast<int>(what.size()), what.data(),
                        message.c_str()));
}

Status PgConnection::Exec(std::string_view sql) {
  std::string text(sql);
  auto rows = Check(PQexec(conn_, text.c_str()), "exec");
  if (!rows) return std::unexpected(rows.error());
  return Ok();
}

Result<PgRows> PgConnection::Query(std::string_view sql, const PgParams& params) {
  std::string text(sql);
  std::vector<const char*> values = params.Values();
  return Check(PQexecParams(conn_, text.c_str(), params.size(), nullptr, values.data(), nullptr,
                            nullptr, 0),
               "query");
}

// Prepares `name` once per connection and records it in prepared_. Later calls with that name skip
// PQprepare and run the SQL first given under it. A failed prepare is not recorded, so it is tried
// again on the next call.
Result<PgRows> PgConnection::Run(const char* name, std::string_view sql, const PgParams& params) {
  if (!prepared_.contains(name)) {
    std::string text(sql);
    auto done = Check(PQprepare(conn_, name, text.c_str(), params.size(), nullptr), "prepare");
    if (!done) return std::unexpected(done.error());
    prepared_.insert(name);
  }
  std::vector<const char*> values = params.Values();
  return Check(PQexecPrepared(conn_, name, params.size(), values.data(), nullptr, nullptr, 0),
               "run");
}

// When libpq can parse the text, the output is rebuilt from its options, leaving out the password
// and every option with no value. Text that does not parse falls back to StripPasswordText. An
// empty rebuild means nothing was set, which the output says in words.
std::string RedactConninfo(const std::string& conninfo) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  if (options == nullptr) {
    PQfreemem(error);
    return StripPasswordText(conninfo);
  }
  std::string out;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr || o->val[0] == '\0' || IsPasswordKeyword(o->keyword)) continue;
    if (!out.empty()) out += ' ';
    out += o->keyword;
    out += '=';
    out += o->val;
  }
  PQconninfoFree(options);
  return out.empty() ? "(libpq defaults)" : out;
}

}  // namespace corvane::receiver
