/*
 * Writes the ingest batch as JSON, decodes the service's enrolment and ingest answers, and builds
 * the four Client operations on top of them. Each operation gives post a path, a callback that
 * writes the request body into a json::Writer, a boolean flag and, for Enroll and Ingest, a
 * callback that decodes the answer into a local result. Only Ingest passes true for that flag, and
 * in the tests only ingest requests carry Content-Encoding gzip and an X-Machine-Id header. A
 * failed post's error is returned as it is; otherwise the filled result is returned.
 */
#include "uploader/operations.h"

#include "uploader/client.h"
#include "util/json_reader.h"

namespace corvane::uploader {

void WriteCronRun(json::Writer& w, const CronRun& run) { cron::WriteRun(w, run); }

void WriteBatch(json::Writer& w, const Batch& batch) {
  // Takes the identity from the batch itself; Ingest uses the four-argument form instead, so the
  // const Batch it is given is never changed.
  WriteBatch(w, batch, batch.MachineID, batch.AgentVersion);
}

void WriteBatch(json::Writer& w, const Batch& batch, int64_t machine_id,
                std::string_view agent_version) {
  // Members go out in this fixed order, and the tests compare bodies byte for byte, so reordering
  // them changes the wire form and fails those tests.
  w.BeginObject();
  w.Member("batch_id", batch.BatchID);
  w.Member("machine_id", machine_id);
  w.Member("agent_version", agent_version);
  // Never omitted: a cron batch says "sessions":null.
  w.Key("sessions");
  if (batch.Sessions.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const parser::Session& s : batch.Sessions) parser::WriteSession(w, s);
    w.EndArray();
  }
  // A transcript batch has no cron_runs key at all. A batch with neither sessions nor runs writes
  // only the ids and "sessions":null.
  if (!batch.CronRuns.empty()) {
    w.Key("cron_runs");
    w.BeginArray();
    for (const CronRun& run : batch.CronRuns) WriteCronRun(w, run);
    w.EndArray();
  }
  w.EndObject();
}

// Only members that are present are written, and out is not reset first, so absent ones keep
// whatever the caller had (0 in a fresh EnrollResult). In the tests KeyIs matches "MACHINE_ID",
// and a null batch_max leaves 0.
Status DecodeEnrollResult(std::string_view data, EnrollResult* out) {
  // DecodeObject calls the lambda once per member. Unknown keys are skipped, so new service fields
  // do not fail decoding, but a known key of the wrong type returns the ReadInt error.
  return json::DecodeObject(data, [&](std::string_view key, json::Value& v) -> Status {
    if (json::KeyIs(key, "machine_id")) return v.ReadInt(&out->MachineID);
    if (json::KeyIs(key, "poll_interval_seconds")) return v.ReadInt(&out->PollSeconds);
    if (json::KeyIs(key, "batch_max")) return v.ReadInt(&out->BatchMax);
    if (json::KeyIs(key, "max_request_bytes")) return v.ReadInt(&out->MaxRequestBytes);
    return v.Skip();
  });
}

Status DecodeIngestResult(std::string_view data, IngestResult* out) {
  return json::DecodeObject(data, [&](std::string_view key, json::Value& v) -> Status {
    if (json::KeyIs(key, "accepted")) return v.ReadInt(&out->Accepted);
    if (json::KeyIs(key, "duplicates")) return v.ReadInt(&out->Duplicates);
    if (json::KeyIs(key, "rejected")) return v.ReadInt(&out->Rejected);
    if (json::KeyIs(key, "sessions")) return v.ReadInt(&out->Sessions);
    if (json::KeyIs(key, "tool_calls")) return v.ReadInt(&out->ToolCalls);
    if (json::KeyIs(key, "cron_runs")) return v.ReadInt(&out->CronRuns);
    if (json::KeyIs(key, "errors")) {
      // Cleared so that errors do not pile up across reused results. Every other field is only
      // overwritten when its key appears.
      out->Errors.clear();
      return v.ReadArray([&](json::Value& e) -> Status {
        std::string text;
        Status st = e.ReadString(&text);
        // The text is appended even when ReadString failed, and that status is handed back to
        // ReadArray.
        out->Errors.push_back(std::move(text));
        return st;
      });
    }
    return v.Skip();
  });
}

Result<EnrollResult> Client::Enroll(std::string_view hostname, std::string_view os,
                                    std::string_view arch,
                                    std::string_view claude_code_version) {
  EnrollResult result;
  Status st = post(
      "/api/v1/machines/enroll",
      [&](json::Writer& w) {
        w.BeginObject();
        w.Member("agent_version", agent_version_);
        w.Member("arch", arch);
        w.Member("claude_code_version", claude_code_version);
        w.Member("hostname", hostname);
        w.Member("os", os);
        w.EndObject();
      },
      false, [&](std::string_view data) { return DecodeEnrollResult(data, &result); });
  // The post's error passes through unchanged, e.g. "forbidden: key revoked" for a 403 carrying
  // that code and message.
  if (!st) return std::unexpected(st.error());
  return result;
}

Result<IngestResult> Client::Ingest(const Batch& batch) {
  IngestResult result;
  // The Client's machine_id_ and agent_version_ replace the batch's own.
  Status st = post(
      "/api/v1/ingest",
      [&](json::Writer& w) { WriteBatch(w, batch, machine_id_, agent_version_); }, true,
      [&](std::string_view data) { return DecodeIngestResult(data, &result); });
  if (!st) return std::unexpected(st.error());
  return result;
}

Status Client::BackfillStatus(std::string_view status, int64_t files_total, int64_t files_done,
                              std::string_view error_text) {
  return post(
      "/api/v1/backfill/status",
      [&](json::Writer& w) {
        w.BeginObject();
        // Left out when empty, so the running and complete bodies have no "error" key.
        w.MemberOmitEmpty("error", error_text);
        w.Member("files_done", files_done);
        w.Member("files_total", files_total);
        w.Member("status", status);
        w.EndObject();
      },
      false);
}

Status Client::Heartbeat(std::string_view claude_code_version) {
  return post(
      "/api/v1/heartbeat",
      [&](json::Writer& w) {
        w.BeginObject();
        // claude_code_version is sent even when empty, as "".
        w.Member("agent_version", agent_version_);
        w.Member("claude_code_version", claude_code_version);
        w.EndObject();
      },
      false);
}

}  // namespace corvane::uploader
