#include "uploader/batch_split.h"

#include <utility>

#include "uploader/operations.h"
#include "util/json_writer.h"

namespace corvane::uploader {
namespace {

// The longest batch id the sync cycle makes: "%d-%d" of two 64-bit numbers.
constexpr std::string_view kLongestBatchID = "-9223372036854775808-18446744073709551615";

int64_t TurnBytes(const parser::Turn& t) {
  json::Writer w;
  parser::WriteTurn(w, t);
  return static_cast<int64_t>(w.Take().size());
}

// A session record without turns, written as the start of a list: what a
// part of the session costs before its first turn.
parser::Session Shell(const parser::Session& s) {
  parser::Session shell;
  shell.SessionUUID = s.SessionUUID;
  shell.ProjectPath = s.ProjectPath;
  shell.PathRedacted = s.PathRedacted;
  shell.Source = s.Source;
  shell.Entrypoint = s.Entrypoint;
  shell.CronJobName = s.CronJobName;
  shell.StartedAt = s.StartedAt;
  shell.EndedAt = s.EndedAt;
  return shell;
}

// Bytes of the session's record with its turns as an empty list.
int64_t ShellBytes(const parser::Session& s) {
  json::Writer w;
  parser::WriteSession(w, Shell(s));
  return static_cast<int64_t>(w.Take().size()) - 4 + 2;  // an empty list is written null; "[]" will stand
}

// Bytes of the session's record, summed turn by turn: a session of a long
// transcript is many megabytes of JSON, which need not all be held at once
// to be counted.
int64_t SessionBytes(const parser::Session& s) {
  if (s.Turns.empty()) return ShellBytes(s) + 2;  // "null" where "[]" was counted
  int64_t bytes = ShellBytes(s) + static_cast<int64_t>(s.Turns.size()) - 1;  // the commas between turns
  for (const parser::Turn& t : s.Turns) bytes += TurnBytes(t);
  return bytes;
}

// Bytes of a batch whose session list is empty: "[]" where a list goes.
int64_t EnvelopeBytes(int64_t machine_id, std::string_view agent_version) {
  Batch batch;
  batch.BatchID = kLongestBatchID;
  json::Writer w;
  WriteBatch(w, batch, machine_id, agent_version);
  // WriteBatch writes an empty list as null (4 bytes) where "[]" will stand.
  return static_cast<int64_t>(w.Take().size()) - 4 + 2;
}

class Splitter {
 public:
  Splitter(int64_t limit, int64_t envelope) : limit_(limit), envelope_(envelope) { Open(); }

  // Adds a whole session if it fits in the current part or in a new one;
  // false when it does not fit in any part on its own.
  bool AddWhole(parser::Session&& s, int64_t bytes) {
    if (!Fits(bytes)) {
      if (envelope_ + bytes > limit_) return false;
      Close();
    }
    Take(bytes);
    current().Sessions.push_back(std::move(s));
    return true;
  }

  // Adds the session turn by turn, starting a new part (with the same
  // session record) whenever the next turn does not fit.
  void AddByTurns(parser::Session&& s, std::vector<SkippedTurn>* skipped) {
    const int64_t shell = ShellBytes(s);
    std::vector<parser::Turn> turns = std::move(s.Turns);
    parser::Session* piece = nullptr;
    for (parser::Turn& t : turns) {
      const int64_t bytes = TurnBytes(t);
      if (envelope_ + shell + bytes > limit_) {
        skipped->push_back({s.SessionUUID, t.DedupKey, bytes});
        continue;
      }
      if (piece != nullptr && used_ + 1 + bytes <= limit_) {
        used_ += 1 + bytes;
      } else {
        if (!Fits(shell + bytes)) Close();
        Take(shell + bytes);
        piece = &current().Sessions.emplace_back(Shell(s));
      }
      piece->Turns.push_back(std::move(t));
    }
  }

  void SessionDone(size_t count) { current().SessionsDone = count; }

  std::vector<BatchPart> Finish() {
    if (current().Sessions.empty()) parts_.pop_back();
    return std::move(parts_);
  }

 private:
  BatchPart& current() { return parts_.back(); }
  const BatchPart& current() const { return parts_.back(); }
  bool Fits(int64_t bytes) const {
    return used_ + (current().Sessions.empty() ? 0 : 1) + bytes <= limit_;
  }
  void Take(int64_t bytes) { used_ += (current().Sessions.empty() ? 0 : 1) + bytes; }
  void Open() {
    size_t done = parts_.empty() ? 0 : parts_.back().SessionsDone;
    parts_.emplace_back().SessionsDone = done;
    used_ = envelope_;
  }
  void Close() {
    if (!current().Sessions.empty()) Open();
  }

  const int64_t limit_;
  const int64_t envelope_;
  int64_t used_ = 0;
  std::vector<BatchPart> parts_;
};

}  // namespace

int64_t BatchBodyBytes(const std::vector<parser::Session>& sessions, int64_t machine_id,
                       std::string_view agent_version) {
  int64_t bytes = EnvelopeBytes(machine_id, agent_version);
  for (size_t i = 0; i < sessions.size(); ++i) bytes += (i > 0 ? 1 : 0) + SessionBytes(sessions[i]);
  return bytes;
}

SplitBatches SplitToFit(std::vector<parser::Session> sessions, int64_t max_request_bytes,
                        int64_t machine_id, std::string_view agent_version) {
  SplitBatches out;
  const int64_t envelope = EnvelopeBytes(machine_id, agent_version);
  std::vector<int64_t> bytes;
  bytes.reserve(sessions.size());
  int64_t total = envelope;
  for (size_t i = 0; i < sessions.size(); ++i) {
    bytes.push_back(SessionBytes(sessions[i]));
    total += (i > 0 ? 1 : 0) + bytes.back();
  }
  if (total <= max_request_bytes) {
    BatchPart whole;
    whole.SessionsDone = sessions.size();
    whole.Sessions = std::move(sessions);
    if (!whole.Sessions.empty()) out.Parts.push_back(std::move(whole));
    return out;
  }
  Splitter splitter(max_request_bytes, envelope);
  for (size_t i = 0; i < sessions.size(); ++i) {
    if (!splitter.AddWhole(std::move(sessions[i]), bytes[i])) {
      splitter.AddByTurns(std::move(sessions[i]), &out.Skipped);
    }
    splitter.SessionDone(i + 1);
  }
  out.Parts = splitter.Finish();
  return out;
}

}  // namespace corvane::uploader
