// The records that the four service operations send and receive: the
// ingest Batch with its cron runs, and the answers to enrolment and ingest.
// The operations themselves are members of Client (client.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cron/cron_log.h"
#include "parser/records.h"
#include "util/error.h"
#include "util/json_writer.h"

namespace corvane::uploader {

// One scheduled-job run on the wire: the cron-run log's record, with the
// same fields and the same JSON form (ended_at omitted when empty).
using CronRun = cron::Run;

// The request of Ingest. A transcript batch carries sessions and no cron
// runs; a cron batch carries cron runs and no sessions. The batch owns its
// sessions: the sync cycle moves its pending list in.
struct Batch {
  std::string BatchID;
  int64_t MachineID = 0;     // Ingest sends the Client's, whatever is here
  std::string AgentVersion;  // likewise
  std::vector<parser::Session> Sessions;  // written as null when empty
  std::vector<CronRun> CronRuns;          // left out when empty
};

// The enrolment's answer; a member that the service leaves out stays 0.
struct EnrollResult {
  int64_t MachineID = 0;
  int64_t PollSeconds = 0;
  int64_t BatchMax = 0;
  int64_t MaxRequestBytes = 0;
};

// The service's counts for one batch.
struct IngestResult {
  int64_t Accepted = 0;
  int64_t Duplicates = 0;
  int64_t Rejected = 0;
  int64_t Sessions = 0;
  int64_t ToolCalls = 0;
  int64_t CronRuns = 0;
  std::vector<std::string> Errors;
};

void WriteCronRun(json::Writer& w, const CronRun& run);
// Writes the batch with its own MachineID and AgentVersion.
void WriteBatch(json::Writer& w, const Batch& batch);
// Writes the batch with the given machine id and agent version in place of
// its own, as Ingest sends it.
void WriteBatch(json::Writer& w, const Batch& batch, int64_t machine_id,
                std::string_view agent_version);

[[nodiscard]] Status DecodeEnrollResult(std::string_view data, EnrollResult* out);
[[nodiscard]] Status DecodeIngestResult(std::string_view data, IngestResult* out);

}  // namespace corvane::uploader
