// Fitting ingest batches to the service's request limit. The service takes
// request bodies of at most max_request_bytes (before compression) and
// answers a larger one with 413, which no retry can cure; so a batch that
// would be larger is sent as several, split between sessions and, for a
// session that is larger by itself, between its turns, each part carrying
// the same session record with some of its turns. A batch within the limit
// stays one batch, exactly as it would have been sent whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "parser/records.h"

namespace corvane::uploader {

// One batch to send. SessionsDone counts the sessions of the input (from
// its start) that are wholly sent once this part and every part before it
// have been accepted.
struct BatchPart {
  std::vector<parser::Session> Sessions;
  size_t SessionsDone = 0;
};

// A turn that does not fit in a request on its own; it cannot be sent.
struct SkippedTurn {
  std::string SessionUUID;
  std::string DedupKey;
  int64_t Bytes = 0;
};

struct SplitBatches {
  std::vector<BatchPart> Parts;
  std::vector<SkippedTurn> Skipped;
};

// Splits `sessions` (in order) into parts whose bodies, as Ingest writes
// them for `machine_id` and `agent_version`, stay within
// `max_request_bytes`. Parts keep the order of sessions and of turns.
SplitBatches SplitToFit(std::vector<parser::Session> sessions, int64_t max_request_bytes,
                        int64_t machine_id, std::string_view agent_version);

// The size in bytes of the body that Ingest writes for `sessions`, with a
// batch id of the longest form the sync cycle makes.
int64_t BatchBodyBytes(const std::vector<parser::Session>& sessions, int64_t machine_id,
                       std::string_view agent_version);

}  // namespace corvane::uploader
