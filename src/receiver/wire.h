// The request bodies that the agent sends, decoded and checked before
// anything of them reaches the database.
//
// Two kinds of trouble are kept apart. A body that is not what the operation
// takes (not JSON, not an object, a member of the wrong type, a required
// member missing) is refused whole: the decoders return an error and the
// caller answers 400. A well-formed ingest batch may still carry records
// that break a rule (an empty dedup_key, a negative token count, an
// over-long text); Screen drops exactly those records, counts them as
// rejected and says why, and the rest of the batch goes on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "parser/records.h"
#include "util/error.h"

namespace corvane::receiver {

// Longest text accepted in any member. Paths are the longest texts the agent
// sends, and PATH_MAX is 4096.
inline constexpr size_t kMaxTextBytes = 4096;

// Largest count, size or duration accepted in a record (2^40, about 10^12).
// Far beyond any real figure, and small enough that the report's sums over
// millions of turns cannot overflow.
inline constexpr int64_t kMaxFigure = int64_t{1} << 40;

// At most this many error texts go back in an ingest answer; the rest are
// summed up in one last text.
inline constexpr size_t kMaxErrorTexts = 50;

struct EnrolRequest {
  std::string agent_version;
  std::string arch;
  std::string claude_code_version;
  std::string hostname;
  std::string os;
};

// One scheduled-job run as an ingest batch carries it.
struct CronRun {
  std::string run_uid;
  std::string job_name;
  std::string cwd;
  std::string started_at;
  std::string ended_at;
  int64_t exit_code = 0;
};

struct IngestBatch {
  std::string batch_id;
  int64_t machine_id = 0;
  std::string agent_version;
  std::vector<parser::Session> sessions;
  std::vector<CronRun> cron_runs;
};

struct BackfillReport {
  std::string error;
  int64_t files_done = 0;
  int64_t files_total = 0;
  std::string status;
};

struct Heartbeat {
  std::string agent_version;
  std::string claude_code_version;
};

[[nodiscard]] Result<EnrolRequest> DecodeEnrolRequest(std::string_view body);
[[nodiscard]] Result<IngestBatch> DecodeIngestBatch(std::string_view body);
[[nodiscard]] Result<BackfillReport> DecodeBackfillReport(std::string_view body);
[[nodiscard]] Result<Heartbeat> DecodeHeartbeat(std::string_view body);

// What Screen took out of a batch.
struct Rejections {
  int64_t count = 0;  // turns and cron runs dropped
  std::vector<std::string> errors;
};

// Removes from `batch` every record that breaks a rule, with everything that
// belongs to it: a session without a session_uuid takes its turns along, a
// turn with a bad tool call goes whole. What stays is fit to be stored.
Rejections Screen(IngestBatch* batch);

// The body of every refusal: {"ok":false,"error":{"code":...,"message":...}}.
std::string ErrorEnvelope(std::string_view code, std::string_view message);

}  // namespace corvane::receiver
