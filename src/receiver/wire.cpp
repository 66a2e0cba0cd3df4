/*
 * Decodes the agent's JSON request bodies into the receiver's structs and holds them to the
 * text-length and figure limits from wire.h. Each Decode entry point first reads members through
 * nested callbacks (batch, session, turn, tool call, cron run) and refuses the body on any syntax
 * or type error. It then checks only its own top-level members with a Rules object. The nested
 * records of an ingest batch are left for Screen, which runs the Problem checkers on each record,
 * moves passing ones into fresh vectors and feeds failures to ErrorTexts, whose capped list
 * becomes the Rejections answer.
 */
#include "receiver/wire.h"

#include <utility>

#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/strings.h"

namespace corvane::receiver {

namespace {

using json::KeyIs;
using json::Value;

// Collects the first rule that a record breaks.
class Rules {
 public:
  // Once a problem is held, later calls do nothing, so only the first broken rule is reported. An
  // empty required value is reported as missing whether the member was absent or sent as "",
  // because the decoders leave absent members empty and the two cannot be told apart.
  void Text(const char* name, const std::string& value, bool required) {
    if (!problem_.empty()) return;
    if (required && value.empty()) {
      problem_ = StrPrintf("%s is missing or empty", name);
    } else if (value.size() > kMaxTextBytes) {
      problem_ = StrPrintf("%s is longer than %zu bytes", name, kMaxTextBytes);
    }
  }
  // Both bounds are inclusive: 0 and kMaxFigure pass, while -1 and kMaxFigure + 1 fail. The casts
  // to long long match the %lld format whatever type int64_t is on the platform.
  void Figure(const char* name, int64_t value) {
    if (problem_.empty() && (value < 0 || value > kMaxFigure)) {
      problem_ = StrPrintf("%s is %lld, outside 0 to %lld", name, static_cast<long long>(value),
                           static_cast<long long>(kMaxFigure));
    }
  }
  // Both accessors read problem_, so problem() is "" exactly when ok() is true; the Problem
  // helpers return it as is and rely on "" meaning a passing record.
  bool ok() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }

 private:
  std::string problem_;
};

// Unknown keys go to Skip, which still has to parse them, so extra members are tolerated but
// broken JSON inside them is not. A repeated scalar key overwrites the earlier value.
Status DecodeTool(Value& v, parser::Tool* t) {
  return v.ReadObject([&](std::string_view key, Value& m) -> Status {
    if (KeyIs(key, "tool_use_id")) return m.ReadString(&t->ToolUseID);
    if (KeyIs(key, "tool_name")) return m.ReadString(&t->ToolName);
    if (KeyIs(key, "occurred_at")) return m.ReadString(&t->OccurredAt);
    if (KeyIs(key, "duration_ms")) return m.ReadInt(&t->DurationMS);
    if (KeyIs(key, "is_error")) return m.ReadBool(&t->IsError);
    if (KeyIs(key, "result_bytes")) return m.ReadInt(&t->ResultBytes);
    return m.Skip();
  });
}

Status DecodeTurn(Value& v, parser::Turn* t) {
  return v.ReadObject([&](std::string_view key, Value& m) -> Status {
    if (KeyIs(key, "dedup_key")) return m.ReadString(&t->DedupKey);
    if (KeyIs(key, "request_id")) return m.ReadString(&t->RequestID);
    if (KeyIs(key, "occurred_at")) return m.ReadString(&t->OccurredAt);
    if (KeyIs(key, "model")) return m.ReadString(&t->Model);
    if (KeyIs(key, "input_tokens")) return m.ReadInt(&t->InputTokens);
    if (KeyIs(key, "output_tokens")) return m.ReadInt(&t->OutputTokens);
    if (KeyIs(key, "cache_write_tokens")) return m.ReadInt(&t->CacheWriteTokens);
    if (KeyIs(key, "cache_read_tokens")) return m.ReadInt(&t->CacheReadTokens);
    if (KeyIs(key, "cache_write_1h_tokens")) return m.ReadInt(&t->CacheWrite1hTokens);
    if (KeyIs(key, "cache_write_5m_tokens")) return m.ReadInt(&t->CacheWrite5mTokens);
    if (KeyIs(key, "thinking_tokens")) return m.ReadInt(&t->ThinkingTokens);
    if (KeyIs(key, "service_tier")) return m.ReadString(&t->ServiceTier);
    if (KeyIs(key, "source_lines")) return m.ReadInt(&t->SourceLines);
    if (KeyIs(key, "tool_calls")) {
      // A repeated member overrides the earlier one, lists included.
      t->ToolCalls.clear();
      // emplace_back creates the element before it is decoded, so a decode error leaves a partly
      // filled last entry; the whole body is refused then, and the entry goes nowhere.
      return m.ReadArray([&](Value& e) -> Status {
        return DecodeTool(e, &t->ToolCalls.emplace_back());
      });
    }
    return m.Skip();
  });
}

Status DecodeSession(Value& v, parser::Session* s) {
  return v.ReadObject([&](std::string_view key, Value& m) -> Status {
    if (KeyIs(key, "session_uuid")) return m.ReadString(&s->SessionUUID);
    if (KeyIs(key, "project_path")) return m.ReadString(&s->ProjectPath);
    if (KeyIs(key, "path_redacted")) return m.ReadBool(&s->PathRedacted);
    if (KeyIs(key, "started_at")) return m.ReadString(&s->StartedAt);
    if (KeyIs(key, "ended_at")) return m.ReadString(&s->EndedAt);
    if (KeyIs(key, "source")) return m.ReadString(&s->Source);
    if (KeyIs(key, "entrypoint")) return m.ReadString(&s->Entrypoint);
    if (KeyIs(key, "cron_job_name")) return m.ReadString(&s->CronJobName);
    if (KeyIs(key, "turns")) {
      s->Turns.clear();
      return m.ReadArray([&](Value& e) -> Status {
        return DecodeTurn(e, &s->Turns.emplace_back());
      });
    }
    return m.Skip();
  });
}

// exit_code is read but never range-checked in this file, since CronRunProblem looks only at
// texts, so any int64 value, negative included, passes.
Status DecodeCronRun(Value& v, CronRun* r) {
  return v.ReadObject([&](std::string_view key, Value& m) -> Status {
    if (KeyIs(key, "run_uid")) return m.ReadString(&r->run_uid);
    if (KeyIs(key, "job_name")) return m.ReadString(&r->job_name);
    if (KeyIs(key, "cwd")) return m.ReadString(&r->cwd);
    if (KeyIs(key, "started_at")) return m.ReadString(&r->started_at);
    if (KeyIs(key, "ended_at")) return m.ReadString(&r->ended_at);
    if (KeyIs(key, "exit_code")) return m.ReadInt(&r->exit_code);
    return m.Skip();
  });
}

// Turns a broken rule of the body as a whole into the error that refuses it.
Status Refuse(const Rules& rules) {
  if (rules.ok()) return Ok();
  return Fail(rules.problem());
}

// Only tool_use_id is required; the other texts may be empty and the figures zero.
std::string ToolProblem(const parser::Tool& t) {
  Rules r;
  r.Text("tool_use_id", t.ToolUseID, true);
  r.Text("tool_name", t.ToolName, false);
  r.Text("occurred_at", t.OccurredAt, false);
  r.Figure("duration_ms", t.DurationMS);
  r.Figure("result_bytes", t.ResultBytes);
  return r.problem();
}

// The first problem of a turn or of one of its tool calls, with where it is.
std::string TurnProblem(const parser::Turn& t) {
  Rules r;
  r.Text("dedup_key", t.DedupKey, true);
  r.Text("request_id", t.RequestID, false);
  r.Text("occurred_at", t.OccurredAt, false);
  r.Text("model", t.Model, false);
  r.Text("service_tier", t.ServiceTier, false);
  r.Figure("input_tokens", t.InputTokens);
  r.Figure("output_tokens", t.OutputTokens);
  r.Figure("cache_write_tokens", t.CacheWriteTokens);
  r.Figure("cache_read_tokens", t.CacheReadTokens);
  r.Figure("cache_write_1h_tokens", t.CacheWrite1hTokens);
  r.Figure("cache_write_5m_tokens", t.CacheWrite5mTokens);
  r.Figure("thinking_tokens", t.ThinkingTokens);
  r.Figure("source_lines", t.SourceLines);
  // The result starts with ": " or ".tool_calls[i]: " so that Screen can append it straight after
  // "sessions[i].turns[j]", giving "sessions[0].turns[0].tool_calls[0]: tool_use_id is missing or
  // empty". Turn members are checked before any tool call, and only the first failing tool call is
  // named.
  if (!r.ok()) return ": " + r.problem();
  for (size_t i = 0; i < t.ToolCalls.size(); ++i) {
    std::string p = ToolProblem(t.ToolCalls[i]);
    if (!p.empty()) return StrPrintf(".tool_calls[%zu]: %s", i, p.c_str());
  }
  return {};
}

// Only the session's own members are checked; its turns are checked one by one in Screen, so that
// a bad turn does not take the whole session with it.
std::string SessionProblem(const parser::Session& s) {
  Rules r;
  r.Text("session_uuid", s.SessionUUID, true);
  r.Text("project_path", s.ProjectPath, false);
  r.Text("started_at", s.StartedAt, false);
  r.Text("ended_at", s.EndedAt, false);
  r.Text("source", s.Source, false);
  r.Text("entrypoint", s.Entrypoint, false);
  r.Text("cron_job_name", s.CronJobName, false);
  return r.problem();
}

std::string CronRunProblem(const CronRun& c) {
  Rules r;
  r.Text("run_uid", c.run_uid, true);
  r.Text("job_name", c.job_name, false);
  r.Text("cwd", c.cwd, false);
  r.Text("started_at", c.started_at, false);
  r.Text("ended_at", c.ended_at, false);
  return r.problem();
}

// Keeps the first error texts and counts the rest, so that a batch of
// thousands of bad records gets a short answer.
class ErrorTexts {
 public:
  // Every call counts toward total_, whether or not its text is kept, so that Take can say how
  // many were left out.
  void Add(std::string text) {
    ++total_;
    if (texts_.size() < kMaxErrorTexts) texts_.push_back(std::move(text));
  }
  std::vector<std::string> Take() {
    // When anything was left out, the last kept text gives way to the summary, so the answer never
    // has more than kMaxErrorTexts entries; the displaced text is counted in, hence the + 1. With
    // 120 errors and a cap of 50, 49 texts remain and the last reads "... and 71 more" (120 - 50 +
    // 1). texts_ is full whenever total_ exceeds its size, so back() has an element while
    // kMaxErrorTexts is above zero.
    if (total_ > texts_.size()) {
      texts_.back() = StrPrintf("... and %zu more", total_ - texts_.size() + 1);
    }
    return std::move(texts_);
  }

 private:
  std::vector<std::string> texts_;
  size_t total_ = 0;
};

}  // namespace

// Syntax and type errors from DecodeObject come back unchanged, and rules are applied only after a
// full parse. agent_version, arch and os must be non-empty; hostname and claude_code_version may
// be empty but are still held to kMaxTextBytes.
Result<EnrolRequest> DecodeEnrolRequest(std::string_view body) {
  EnrolRequest e;
  Status st = json::DecodeObject(body, [&](std::string_view key, Value& m) -> Status {
    if (KeyIs(key, "agent_version")) return m.ReadString(&e.agent_version);
    if (KeyIs(key, "arch")) return m.ReadString(&e.arch);
    if (KeyIs(key, "claude_code_version")) return m.ReadString(&e.claude_code_version);
    if (KeyIs(key, "hostname")) return m.ReadString(&e.hostname);
    if (KeyIs(key, "os")) return m.ReadString(&e.os);
    return m.Skip();
  });
  if (!st) return std::unexpected(st.error());
  Rules r;
  r.Text("agent_version", e.agent_version, true);
  r.Text("arch", e.arch, true);
  r.Text("claude_code_version", e.claude_code_version, false);
  r.Text("hostname", e.hostname, false);
  r.Text("os", e.os, true);
  if (auto refused = Refuse(r); !refused) return std::unexpected(refused.error());
  return e;
}

// Only batch_id is required at this level, and machine_id is not checked. Sessions and cron runs
// are kept as parsed, however they break the record rules, because Screen removes those afterwards
// without refusing the batch. A sessions or cron_runs member given twice keeps only the later
// list.
Result<IngestBatch> DecodeIngestBatch(std::string_view body) {
  IngestBatch b;
  Status st = json::DecodeObject(body, [&](std::string_view key, Value& m) -> Status {
    if (KeyIs(key, "batch_id")) return m.ReadString(&b.batch_id);
    if (KeyIs(key, "machine_id")) return m.ReadInt(&b.machine_id);
    if (KeyIs(key, "agent_version")) return m.ReadString(&b.agent_version);
    if (KeyIs(key, "sessions")) {
      b.sessions.clear();
      return m.ReadArray([&](Value& e) -> Status {
        return DecodeSession(e, &b.sessions.emplace_back());
      });
    }
    if (KeyIs(key, "cron_runs")) {
      b.cron_runs.clear();
      return m.ReadArray([&](Value& e) -> Status {
        return DecodeCronRun(e, &b.cron_runs.emplace_back());
      });
    }
    return m.Skip();
  });
  if (!st) return std::unexpected(st.error());
  Rules r;
  r.Text("batch_id", b.batch_id, true);
  r.Text("agent_version", b.agent_version, false);
  if (auto refused = Refuse(r); !refused) return std::unexpected(refused.error());
  return b;
}

// status is the only required member. files_done and files_total must each lie in 0 to kMaxFigure,
// but they are not compared with each other, so a done count above the total passes.
Result<BackfillReport> DecodeBackfillReport(std::string_view body) {
  BackfillReport b;
  Status st = json::DecodeObject(body, [&](std::string_view key, Value& m) -> Status {
    if (KeyIs(key, "error")) return m.ReadString(&b.error);
    if (KeyIs(key, "files_done")) return m.ReadInt(&b.files_done);
    if (KeyIs(key, "files_total")) return m.ReadInt(&b.files_total);
    if (KeyIs(key, "status")) return m.ReadString(&b.status);
    return m.Skip();
  });
  if (!st) return std::unexpected(st.error());
  Rules r;
  r.Text("status", b.status, true);
  r.Text("error", b.error, false);
  r.Figure("files_done", b.files_done);
  r.Figure("files_total", b.files_total);
  if (auto refused = Refuse(r); !refused) return std::unexpected(refused.error());
  return b;
}

// Only agent_version is required; claude_code_version may be empty.
Result<Heartbeat> DecodeHeartbeat(std::string_view body) {
  Heartbeat h;
  Status st = json::DecodeObject(body, [&](std::string_view key, Value& m) -> Status {
    if (KeyIs(key, "agent_version")) return m.ReadString(&h.agent_version);
    if (KeyIs(key, "claude_code_version")) return m.ReadString(&h.claude_code_version);
    return m.Skip();
  });
  if (!st) return std::unexpected(st.error());
  Rules r;
  r.Text("agent_version", h.agent_version, true);
  r.Text("claude_code_version", h.claude_code_version, false);
  if (auto refused = Refuse(r); !refused) return std::unexpected(refused.error());
  return h;
}

// Rebuilds sessions and cron_runs from what passes, moving each kept record out of the batch, so
// the old vectors hold moved-from entries until they are replaced. Indices in the error texts are
// positions in the batch as received, not after removal.
Rejections Screen(IngestBatch* batch) {
  Rejections out;
  ErrorTexts errors;
  std::vector<parser::Session> kept;
  kept.reserve(batch->sessions.size());
  for (size_t i = 0; i < batch->sessions.size(); ++i) {
    parser::Session& s = batch->sessions[i];
    // A session that breaks a rule adds all its turns to count but yields a single error text. A
    // session with no turns adds nothing to count, though it still adds a text.
    if (std::string p = SessionProblem(s); !p.empty()) {
      out.count += static_cast<int64_t>(s.Turns.size());
      errors.Add(StrPrintf("sessions[%zu]: %s", i, p.c_str()));
      continue;
    }
    std::vector<parser::Turn> turns;
    turns.reserve(s.Turns.size());
    for (size_t j = 0; j < s.Turns.size(); ++j) {
      if (std::string p = TurnProblem(s.Turns[j]); !p.empty()) {
        ++out.count;
        errors.Add(StrPrintf("sessions[%zu].turns[%zu]%s", i, j, p.c_str()));
        continue;
      }
      turns.push_back(std::move(s.Turns[j]));
    }
    // A session whose turns all fail is still kept, with an empty Turns list; only a problem in
    // its own members removes it.
    s.Turns = std::move(turns);
    kept.push_back(std::move(s));
  }
  batch->sessions = std::move(kept);

  std::vector<CronRun> runs;
  runs.reserve(batch->cron_runs.size());
  for (size_t i = 0; i < batch->cron_runs.size(); ++i) {
    if (std::string p = CronRunProblem(batch->cron_runs[i]); !p.empty()) {
      ++out.count;
      errors.Add(StrPrintf("cron_runs[%zu]: %s", i, p.c_str()));
      continue;
    }
    runs.push_back(std::move(batch->cron_runs[i]));
  }
  batch->cron_runs = std::move(runs);

  // Take runs once, after both loops, so the summary counts rejected sessions, turns and cron runs
  // together.
  out.errors = errors.Take();
  return out;
}

std::string ErrorEnvelope(std::string_view code, std::string_view message) {
  json::Writer w;
  w.BeginObject();
  w.Member("ok", false);
  w.Key("error");
  w.BeginObject();
  w.Member("code", code);
  w.Member("message", message);
  w.EndObject();
  w.EndObject();
  return w.Take();
}

}  // namespace corvane::receiver
