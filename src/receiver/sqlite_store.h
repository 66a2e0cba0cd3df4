// The store in an SQLite file (see store.h).
//
// The database runs in WAL mode, so a report can read while the receiver
// writes. A SqliteStore is safe to use from the server's worker threads; it
// serialises access to its one connection.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "receiver/sqlite.h"
#include "receiver/store.h"

namespace corvane::receiver {

class SqliteStore : public Store {
 public:
  // Opens the database at `path` for the receiver, creating it and its
  // tables when missing. Refuses a file that is some other database.
  [[nodiscard]] static Result<std::unique_ptr<SqliteStore>> Open(const std::string& path);
  // Opens an existing database read-only, for LoadReport alone.
  [[nodiscard]] static Result<std::unique_ptr<SqliteStore>> OpenReadOnly(const std::string& path);

  [[nodiscard]] Result<int64_t> Enrol(const EnrolRequest& request,
                                      const KeyOwner& owner) override;
  [[nodiscard]] Result<MachineAccess> CheckMachine(int64_t machine_id,
                                                   const KeyOwner& owner) override;
  [[nodiscard]] Result<IngestCounts> Ingest(int64_t machine_id, const IngestBatch& batch,
                                            int64_t rejected) override;
  [[nodiscard]] Status RecordBackfill(int64_t machine_id, const BackfillReport& report) override;
  [[nodiscard]] Status RecordHeartbeat(int64_t machine_id, const Heartbeat& heartbeat) override;
  [[nodiscard]] Result<Report> LoadReport() override;
  [[nodiscard]] Result<UsageRows> LoadUsage(const UsageFilter& filter,
                                            int64_t long_context_threshold) override;

 private:
  explicit SqliteStore(std::unique_ptr<Database> db);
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
  ~SqliteStore() override;
};

}  // namespace corvane::receiver
