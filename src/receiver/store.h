// The receiver's SQLite database: machines (each with the key that enrolled
// it), sessions, turns, tool calls,
// cron runs and a log of batches. Turns are unique per machine by dedup_key
// and cron runs by run_uid, so a batch sent twice stores nothing twice. Every
// batch is one transaction: it is stored whole or not at all.
//
// The database runs in WAL mode, so a report can read while the receiver
// writes. A Store is safe to use from the server's worker threads; it
// serialises access to its one connection.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "receiver/keys.h"
#include "receiver/report.h"
#include "receiver/sqlite.h"
#include "receiver/usage_rows.h"
#include "receiver/wire.h"
#include "util/error.h"

namespace corvane::receiver {

// What an ingest answer reports.
struct IngestCounts {
  int64_t accepted = 0;    // turns and cron runs newly stored
  int64_t duplicates = 0;  // turns and cron runs already stored
  int64_t rejected = 0;    // turns and cron runs that broke a rule
  int64_t sessions = 0;    // sessions with at least one valid turn
  int64_t tool_calls = 0;  // tool calls stored with the accepted turns
  int64_t cron_runs = 0;   // cron runs newly stored
};

// Whether a key may act for a machine.
enum class MachineAccess {
  kUnknown,   // no such machine
  kOtherKey,  // enrolled with another key
  kOwned,     // enrolled with this key
};

class Store {
 public:
  // Opens the database at `path` for the receiver, creating it and its
  // tables when missing. Refuses a file that is some other database.
  [[nodiscard]] static Result<std::unique_ptr<Store>> Open(const std::string& path);
  // Opens an existing database read-only, for LoadReport alone.
  [[nodiscard]] static Result<std::unique_ptr<Store>> OpenReadOnly(const std::string& path);

  // Registers a machine for the key `owner` and returns its id (1 and up,
  // never reused). The same key enrolling the same hostname, OS and
  // architecture again gets the same id back, its versions refreshed.
  [[nodiscard]] Result<int64_t> Enrol(const EnrolRequest& request, const KeyOwner& owner);
  // Whether `owner` may write for the machine. A machine stored before
  // machines had owners is claimed by the first key that asks.
  [[nodiscard]] Result<MachineAccess> CheckMachine(int64_t machine_id, const KeyOwner& owner);

  // Stores a screened batch (see Screen) for an enrolled machine in one
  // transaction; `rejected` is what screening took out, counted in the
  // answer and the batch log.
  [[nodiscard]] Result<IngestCounts> Ingest(int64_t machine_id, const IngestBatch& batch,
                                            int64_t rejected);

  [[nodiscard]] Status RecordBackfill(int64_t machine_id, const BackfillReport& report);
  [[nodiscard]] Status RecordHeartbeat(int64_t machine_id, const Heartbeat& heartbeat);

  // Everything the report shows, read in one transaction so that the
  // figures agree with each other.
  [[nodiscard]] Result<Report> LoadReport();

  // The usage that `filter` selects, for the dashboard and the report's
  // views, read in one transaction. Turns whose prompt (input, cache
  // writes, cache reads) is over `long_context_threshold` tokens are summed
  // apart from the others; 0 sums them all together.
  [[nodiscard]] Result<UsageRows> LoadUsage(const UsageFilter& filter,
                                            int64_t long_context_threshold);

 private:
  explicit Store(std::unique_ptr<Database> db);
  [[nodiscard]] Status Prepare();
  [[nodiscard]] Status IngestLocked(int64_t machine_id, const IngestBatch& batch,
                                    IngestCounts* counts);
  [[nodiscard]] Status LoadReportLocked(Report* report);
  [[nodiscard]] Status LoadUsageLocked(const UsageFilter& filter, int64_t long_context_threshold,
                                       UsageRows* rows);

  std::mutex mu_;
  std::unique_ptr<Database> db_;
  // Prepared once; used under mu_.
  struct Statements;
  std::unique_ptr<Statements> stmts_;

 public:
  ~Store();
};

// The UTC calendar day ("2025-01-31") of an RFC 3339 timestamp, or "" when
// it does not parse.
std::string UtcDay(std::string_view timestamp);

}  // namespace corvane::receiver
