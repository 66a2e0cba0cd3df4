#include "receiver/store.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "receiver/pg_store.h"
#include "receiver/postgres.h"
#include "receiver/sqlite_store.h"
#include "util/strings.h"
#include "util/time.h"

namespace corvane::receiver {

namespace {

// A lost database connection is told apart from other store errors by
// the platform error it carries, which no SQL error has.
constexpr int kUnavailableErrno = ECONNRESET;

bool IsKeywordChar(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }

}  // namespace

bool IsPostgresTarget(std::string_view db) {
  if (db.starts_with("postgres://") || db.starts_with("postgresql://")) return true;
  // key=value: a first word of lower-case letters and underscores, then
  // '=' (spaces allowed around it), as in "host=db dbname=corvane".
  size_t i = 0;
  while (i < db.size() && db[i] == ' ') ++i;
  size_t start = i;
  while (i < db.size() && IsKeywordChar(db[i])) ++i;
  // Only the first word is checked. "host = db" and "a=b" count as key=value; "data.db" stops at
  // '.' with no '=' after it, and "Host=db" gives an empty word.
  if (i == start) return false;
  while (i < db.size() && db[i] == ' ') ++i;
  return i < db.size() && db[i] == '=';
}

Result<std::unique_ptr<Store>> OpenStore(const std::string& db, const StoreOptions& options) {
  if (IsPostgresTarget(db)) {
    auto store = PgStore::Open(db, options);
    if (!store) return std::unexpected(store.error());
    return std::unique_ptr<Store>(std::move(*store));
  }
  auto store = SqliteStore::Open(db);
  if (!store) return std::unexpected(store.error());
  return std::unique_ptr<Store>(std::move(*store));
}

Result<std::unique_ptr<Store>> OpenStoreReadOnly(const std::string& db) {
  if (IsPostgresTarget(db)) {
    auto store = PgStore::OpenReadOnly(db);
    if (!store) return std::unexpected(store.error());
    return std::unique_ptr<Store>(std::move(*store));
  }
  auto store = SqliteStore::OpenReadOnly(db);
  if (!store) return std::unexpected(store.error());
  return std::unique_ptr<Store>(std::move(*store));
}

std::string DescribeStore(const std::string& db) {
  return IsPostgresTarget(db) ? "postgres: " + RedactConninfo(db) : db;
}

Error StoreUnavailable(std::string_view message) {
  return Error::Wrap(std::string(message) + " (", Error::FromErrno(kUnavailableErrno, "database"),
                     ")");
}

bool IsStoreUnavailable(const Error& error) { return error.HasErrno(kUnavailableErrno); }

std::string UtcDay(std::string_view timestamp) {
  Instant t = ParseRfc3339(timestamp);
  // A time that does not parse gives '' in place of a day. tm_year counts from 1900 and tm_mon
  // from 0, hence the offsets.
  if (t.IsZero()) return {};
  time_t secs = static_cast<time_t>(t.seconds);
  struct tm utc;
  if (gmtime_r(&secs, &utc) == nullptr) return {};
  return StrPrintf("%04d-%02d-%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
}

int64_t MedianDuration(std::vector<int64_t>& values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  size_t mid = values.size() / 2;
  if (values.size() % 2 == 1) return values[mid];
  // Rounds an even count's middle down without adding the two values: 10, 20, 30, 40 gives 20 +
  // 10/2 = 25. The caller's vector is sorted in place.
  return values[mid - 1] + (values[mid] - values[mid - 1]) / 2;
}

}  // namespace corvane::receiver
