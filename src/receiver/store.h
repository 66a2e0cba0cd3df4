// Where the receiver keeps what it receives: machines (each with the key
// that enrolled it), sessions, turns, tool calls, cron runs and a log of
// batches. Turns are unique per machine by dedup_key and cron runs by
// run_uid, so a batch sent twice stores nothing twice. Every batch is one
// transaction: it is stored whole or not at all.
//
// Two stores keep the same tables: an SQLite file for one machine or a small
// team (sqlite_store.h), and a PostgreSQL database that several receivers
// may share (pg_store.h). OpenStore picks one by the --db value. Both are
// safe to use from the server's worker threads and give the same figures.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/keys.h"
#include "receiver/report.h"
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
  virtual ~Store() = default;

  // Registers a machine for the key `owner` and returns its id (1 and up,
  // never reused). The same key enrolling the same hostname, OS and
  // architecture again gets the same id back, its versions refreshed.
  [[nodiscard]] virtual Result<int64_t> Enrol(const EnrolRequest& request,
                                              const KeyOwner& owner) = 0;
  // Whether `owner` may write for the machine. A machine stored before
  // machines had owners is claimed by the first key that asks.
  [[nodiscard]] virtual Result<MachineAccess> CheckMachine(int64_t machine_id,
                                                           const KeyOwner& owner) = 0;

  // Stores a screened batch (see Screen) for an enrolled machine in one
  // transaction; `rejected` is what screening took out, counted in the
  // answer and the batch log.
  [[nodiscard]] virtual Result<IngestCounts> Ingest(int64_t machine_id, const IngestBatch& batch,
                                                    int64_t rejected) = 0;

  [[nodiscard]] virtual Status RecordBackfill(int64_t machine_id,
                                              const BackfillReport& report) = 0;
  [[nodiscard]] virtual Status RecordHeartbeat(int64_t machine_id,
                                               const Heartbeat& heartbeat) = 0;

  // Everything the report shows, read in one transaction so that the
  // figures agree with each other.
  [[nodiscard]] virtual Result<Report> LoadReport() = 0;

  // The usage that `filter` selects, for the dashboard and the report's
  // views, read in one transaction. Turns whose prompt (input, cache
  // writes, cache reads) is over `long_context_threshold` tokens are summed
  // apart from the others; 0 sums them all together.
  [[nodiscard]] virtual Result<UsageRows> LoadUsage(const UsageFilter& filter,
                                                    int64_t long_context_threshold) = 0;

  // Called inside Ingest's transaction once a batch's turns and cron runs
  // are written and before it is logged and committed; an error it returns
  // fails the batch. Tests use it to break a batch half way.
  using MidBatchHook = std::function<Status()>;
  void SetMidBatchHook(MidBatchHook hook) { mid_batch_hook_ = std::move(hook); }

 protected:
  Status RunMidBatchHook() const { return mid_batch_hook_ ? mid_batch_hook_() : Ok(); }

 private:
  MidBatchHook mid_batch_hook_;
};

struct StoreOptions {
  // Connections a PostgreSQL store keeps open at most; requests beyond
  // that wait for one. An SQLite store has one.
  int connections = 8;
};

// Whether a --db value names a PostgreSQL database: a postgres:// or
// postgresql:// URI, or libpq's key=value form ("host=db dbname=corvane").
// Anything else is the path of an SQLite file.
bool IsPostgresTarget(std::string_view db);

// Opens the store that `db` names for the receiver, creating its tables or
// upgrading them. A database of a newer schema than this receiver knows is
// refused.
[[nodiscard]] Result<std::unique_ptr<Store>> OpenStore(const std::string& db,
                                                       const StoreOptions& options = {});
// Opens an existing store for reading alone (the report).
[[nodiscard]] Result<std::unique_ptr<Store>> OpenStoreReadOnly(const std::string& db);

// The --db value as it may be printed: a PostgreSQL target with any
// password taken out, a path as it is.
std::string DescribeStore(const std::string& db);

// A store's error for a database that went away (a lost connection, a
// server shutting down): the request may be tried again and is answered
// 503, where other store errors are 500.
Error StoreUnavailable(std::string_view message);
bool IsStoreUnavailable(const Error& error);

// The UTC calendar day ("2025-01-31") of an RFC 3339 timestamp, or "" when
// it does not parse.
std::string UtcDay(std::string_view timestamp);

// The median of tool-call durations as both stores report it: the lower
// middle plus half the gap for an even count, -1 for none. Sorts `values`.
int64_t MedianDuration(std::vector<int64_t>& values);

}  // namespace corvane::receiver
