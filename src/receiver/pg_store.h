// The store in a PostgreSQL database (see store.h), which several receivers
// may share: uniqueness of turns, cron runs, sessions and enrolments is the
// database's own (unique constraints and INSERT ... ON CONFLICT), never a
// look followed by a write, so two receivers storing the same batch at once
// store it once.
//
// A PgStore serves the server's worker threads from a pool of connections.
// A connection that breaks fails its request with StoreUnavailable (the
// batch's transaction dies with it, so nothing of the batch stays) and is
// replaced by a new one for the next request.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "receiver/postgres.h"
#include "receiver/store.h"

namespace corvane::receiver {

class PgStore : public Store {
 public:
  // Connects to `conninfo`, creating the tables or upgrading them; refuses
  // a database that has other tables of these names or a newer schema.
  [[nodiscard]] static Result<std::unique_ptr<PgStore>> Open(const std::string& conninfo,
                                                             const StoreOptions& options);
  // Connects for reading alone: the tables must be there, at this schema.
  [[nodiscard]] static Result<std::unique_ptr<PgStore>> OpenReadOnly(const std::string& conninfo);
  ~PgStore() override;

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
  class Lease;
  PgStore(std::string conninfo, int connections, bool read_only);

  // A connection for one request: an idle one, a new one while the pool
  // has room, or the next one given back.
  [[nodiscard]] Result<Lease> Acquire();
  void Release(std::unique_ptr<PgConnection> conn);

  // Runs `body` in one transaction of `begin`, trying again a few times
  // when the database chose it as a deadlock's victim.
  template <typename F>
  [[nodiscard]] Status InTransaction(PgConnection& conn, const char* begin, F body);
  // `cause` with what was being done, as StoreUnavailable when the
  // connection or the server went away.
  Error Failure(std::string_view what, const PgConnection& conn, const Error& cause) const;

  Status IngestIn(PgConnection& conn, int64_t machine_id, const IngestBatch& batch,
                  IngestCounts* counts);
  Status LoadReportIn(PgConnection& conn, Report* report);
  Status LoadUsageIn(PgConnection& conn, const UsageFilter& filter, int64_t threshold,
                     UsageRows* rows);

  const std::string conninfo_;
  const int max_connections_;
  const bool read_only_;
  std::mutex mu_;
  std::condition_variable released_;
  std::vector<std::unique_ptr<PgConnection>> idle_;
  int open_ = 0;  // idle and leased
};

}  // namespace corvane::receiver
