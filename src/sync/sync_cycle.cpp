#include "sync/sync_cycle.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "cron/cron_log.h"
#include "discover/paths.h"
#include "parser/jsonl.h"
#include "parser/redact.h"
#include "state/state.h"
#include "sync/claude_version.h"
#include "sync/parse_pool.h"
#include "sync/progress.h"
#include "sync/upload_queue.h"
#include "uploader/batch_split.h"
#include "uploader/client.h"
#include "util/build_info.h"
#include "util/quote.h"
#include "util/strings.h"
#include "util/time.h"

namespace corvane::sync {

namespace {

constexpr int kCronRetentionDays = 30;
// The state is saved after an accepted batch at most this often: often
// enough that a killed first sync resumes near where it stopped, rarely
// enough that thousands of small batches do not each rewrite state.json.
constexpr std::chrono::seconds kProgressSaveInterval{2};
// How far the workers may read ahead of the transcript the cycle is taking:
// far enough that one large transcript, read by one worker, does not leave
// the others idle, while the records parsed ahead and waiting for their turn
// stay small (records take a few percent of the bytes they come from).
constexpr size_t kReadAheadTranscripts = 1024;
constexpr int64_t kReadAheadBytes = 256 << 20;
// Batches on the wire at once: while the service stores one, it receives
// and decodes the next, and a slow answer does not stop the others.
constexpr size_t kSenders = 2;
// Batches that wait while the senders are busy.
constexpr size_t kBatchesWaiting = 1;

// The figures of the summary line.
struct Counters {
  int64_t files = 0;
  int64_t changed = 0;
  int64_t lines = 0;
  int64_t turns = 0;
  int64_t tools = 0;
  int64_t accepted = 0;
  int64_t duplicates = 0;
  int64_t rejected = 0;
};

// What Commit needs for one transcript, kept until its sessions are sent.
struct PendingCommit {
  std::string path;
  int64_t size = 0;
  int64_t mtime = 0;
  int64_t offset = 0;
  std::string hash;
  size_t sessions_end = 0;  // its sessions end here in the pending list
};

// Where reading of one transcript starts, found before it is read.
struct Prepared {
  bool readable = false;  // false: no fingerprint, the transcript is passed over
  std::string hash;
  int64_t start = 0;
  bool parse = false;      // there are new bytes to read
  size_t ticket = 0;       // of its parse, when a pool reads it
};

int DefaultJobs() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? 1 : static_cast<int>(n);
}

class Cycle {
 public:
  Cycle(const config::Config& cfg, const Options& opts, std::string agent_dir,
        uploader::Client client)
      : cfg_(cfg),
        opts_(opts),
        dir_(std::move(agent_dir)),
        client_(std::move(client)),
        redact_(cfg.RedactPaths || opts.redact),
        jobs_(opts.jobs > 0 ? opts.jobs : DefaultJobs()) {}

  Status Run(const std::vector<discover::Transcript>& transcripts) {
    const int64_t total = static_cast<int64_t>(transcripts.size());
    state_ = state::Load(dir_);
    if (!opts_.dryRun) (void)client_.BackfillStatus("running", total, 0, "");

    size_t taken = transcripts.size();
    if (opts_.limit > 0 && static_cast<uint64_t>(opts_.limit) < taken) {
      taken = static_cast<size_t>(opts_.limit);
    }
    // With one job everything happens on this thread, one step after the
    // other; with more, workers read ahead and a thread of its own sends.
    if (jobs_ > 1) {
      pool_ = std::make_unique<ParsePool>(jobs_);
      if (!opts_.dryRun) uploads_ = std::make_unique<UploadQueue>(SenderClients(), kBatchesWaiting);
    }
    std::vector<Prepared> prepared(taken);
    size_t next_to_prepare = 0;
    Progress progress(static_cast<int64_t>(taken));
    // Bytes to read of the transcripts prepared after the one being taken.
    // The one being taken does not count, so that while one worker reads a
    // transcript larger than the bound, the others go on with the next ones.
    int64_t bytes_ahead = 0;
    auto bytes_to_read = [&](size_t k) {
      return prepared[k].parse ? transcripts[k].Size - prepared[k].start : 0;
    };
    for (size_t i = 0; i < taken; ++i) {
      if (i < next_to_prepare) bytes_ahead -= bytes_to_read(i);
      const size_t ahead = pool_ ? kReadAheadTranscripts : 0;
      for (; next_to_prepare < taken && next_to_prepare <= i + ahead &&
             (next_to_prepare == i || bytes_ahead < kReadAheadBytes);
           ++next_to_prepare) {
        prepared[next_to_prepare] = Prepare(transcripts[next_to_prepare]);
        if (next_to_prepare != i) bytes_ahead += bytes_to_read(next_to_prepare);
      }
      ++n_.files;
      Status st = ReadTranscript(transcripts[i], std::move(prepared[i]));
      if (st) st = TakeAnswers();
      if (!st) return FailAndSave(st.error());
      progress.Update(n_.files, bytes_read_, n_.turns);
    }
    progress.Finish();
    if (auto st = flush(); !st) return FailAndSave(st.error());
    if (auto st = DrainUploads(); !st) return FailAndSave(st.error());
    pool_.reset();
    uploads_.reset();

    UploadCronRuns();

    std::unordered_set<std::string> listed;
    listed.reserve(transcripts.size());
    for (const auto& t : transcripts) listed.insert(t.Path);
    state_.Forget(listed);
    if (auto st = state_.Save(dir_); !st) return st;

    if (!opts_.dryRun) {
      (void)client_.BackfillStatus("complete", total, n_.files, "");
      (void)client_.Heartbeat(claudeCodeVersion());
    }
    PrintSummary();
    return Ok();
  }

 private:
  // Finds where reading resumes and, when there is something new and a
  // pool, starts reading it there.
  Prepared Prepare(const discover::Transcript& t) {
    Prepared p;
    auto hash = state::HashFirstKB(t.Path);
    if (!hash) return p;
    p.readable = true;
    p.hash = std::move(*hash);
    p.start = state_.ResumeOffset(t.Path, t.Size, p.hash);
    p.parse = p.start < t.Size;
    if (p.parse && pool_) p.ticket = pool_->Submit(JobFor(t, p.start));
    return p;
  }

  ParseJob JobFor(const discover::Transcript& t, int64_t start) const {
    ParseJob job;
    job.path = t.Path;
    job.start = start;
    job.options.hold_open_tail = MayStillBeWritten(t);
    return job;
  }

  // Takes what was read of one transcript and queues its sessions. Only a
  // failed upload is an error; a transcript that cannot be read is passed
  // over and keeps its entry.
  Status ReadTranscript(const discover::Transcript& t, Prepared p) {
    if (!p.readable) return Ok();
    if (!p.parse) {
      Commit({t.Path, t.Size, t.ModTime, p.start, p.hash, 0});
      return Ok();
    }
    ParsedTranscript read = pool_ ? pool_->Take(p.ticket) : ParseTranscript(JobFor(t, p.start));
    if (!read.opened) return Ok();
    parser::ParseResult& parsed = read.result;
    bytes_read_ += t.Size - p.start;
    n_.lines += parsed.Stats.LinesRead;
    n_.turns += parsed.Stats.TurnsEmitted;
    n_.tools += parsed.Stats.ToolCallCount;

    bool queued = false;
    for (parser::Session& s : parsed.Sessions) {
      if (s.Turns.empty()) continue;
      if (redact_) {
        s.ProjectPath = parser::RedactPath(s.ProjectPath);
        s.PathRedacted = true;
      }
      pending_turns_ += static_cast<int64_t>(s.Turns.size());
      pending_.push_back(std::move(s));
      queued = true;
    }
    PendingCommit commit{t.Path, t.Size, t.ModTime, parsed.EndOffset, p.hash, pending_.size()};
    if (queued) {
      pending_commits_.push_back(std::move(commit));
    } else {
      Commit(std::move(commit));
    }
    if (pending_turns_ >= cfg_.BatchMax) {
      if (auto st = flush(); !st) return st;
    }
    ++n_.changed;
    return Ok();
  }

  // Claude Code may still be writing a transcript modified within the
  // quiet period; one left alone for longer is taken as finished.
  bool MayStillBeWritten(const discover::Transcript& t) const {
    if (opts_.quietPeriod.count() <= 0) return false;
    const int64_t now = NowUnixNanos() / 1'000'000'000;
    return now - t.ModTime < opts_.quietPeriod.count();
  }

  // Commits are made in the order of the listing and take effect only once
  // every batch sent before them has been accepted, so that the state is the
  // same however far reading has run ahead of the uploads.
  void Commit(PendingCommit c) {
    commits_.push_back({std::move(c), batches_sent_});
    ApplyReadyCommits();
  }

  void ApplyReadyCommits() {
    while (!commits_.empty() && commits_.front().after_batches <= batches_accepted_) {
      const PendingCommit& c = commits_.front().commit;
      state_.Commit(c.path, c.size, c.mtime, c.offset, c.hash);
      commits_.pop_front();
    }
  }

  // Moves into the commit order the pending transcripts whose sessions all
  // lie among the first `sessions_sent` pending sessions.
  void CommitSent(size_t sessions_sent) {
    size_t n = 0;
    while (n < pending_commits_.size() && pending_commits_[n].sessions_end <= sessions_sent) {
      Commit(std::move(pending_commits_[n++]));
    }
    pending_commits_.erase(pending_commits_.begin(), pending_commits_.begin() + static_cast<ptrdiff_t>(n));
  }

  // Sends the pending sessions as one transcript batch, or as several when
  // one would be larger than the service takes; each transcript commits once
  // all of its sessions have been accepted.
  Status flush() {
    if (pending_.empty()) return Ok();
    if (opts_.dryRun) {
      CommitSent(SIZE_MAX);
      ClearPending();
      return Ok();
    }
    uploader::SplitBatches split = uploader::SplitToFit(std::move(pending_), cfg_.MaxRequestBytes,
                                                        cfg_.MachineID, kAgentVersion);
    ClearPending();
    for (const uploader::SkippedTurn& t : split.Skipped) ReportSkipped(t);
    for (uploader::BatchPart& part : split.Parts) {
      uploader::Batch batch;
      batch.BatchID = StrPrintf("%lld-%zu", static_cast<long long>(NowUnixNanos()), part.Sessions.size());
      batch.Sessions = std::move(part.Sessions);
      if (auto st = SendBatch(std::move(batch)); !st) return st;
      CommitSent(part.SessionsDone);
    }
    CommitSent(SIZE_MAX);
    return Ok();
  }

  // A client of its own for each sender, since a client is not shared
  // between threads; each keeps its own connection.
  std::vector<uploader::Client> SenderClients() const {
    std::vector<uploader::Client> clients;
    for (size_t i = 0; i < kSenders; ++i) {
      clients.push_back(uploader::New(client_.BaseURL(), client_.APIKey(), client_.MachineID(),
                                      client_.AgentVersion()));
    }
    return clients;
  }

  Status SendBatch(uploader::Batch batch) {
    ++batches_sent_;
    if (uploads_) {
      uploads_->Send(std::move(batch));
      return TakeAnswers();
    }
    return Answered(client_.Ingest(batch));
  }

  Status TakeAnswers() {
    if (!uploads_) return Ok();
    for (auto& answer : uploads_->TakeAnswers()) {
      if (auto st = Answered(std::move(answer)); !st) return st;
    }
    return Ok();
  }

  Status DrainUploads() {
    if (!uploads_) return Ok();
    for (auto& answer : uploads_->Drain()) {
      if (auto st = Answered(std::move(answer)); !st) return st;
    }
    return Ok();
  }

  // One batch's answer, in the order the batches were sent.
  Status Answered(Result<uploader::IngestResult> result) {
    if (!result) return std::unexpected(result.error());
    n_.accepted += result->Accepted;
    n_.duplicates += result->Duplicates;
    n_.rejected += result->Rejected;
    ++batches_accepted_;
    ApplyReadyCommits();
    SaveProgress();
    return Ok();
  }

  void ClearPending() {
    pending_.clear();
    pending_turns_ = 0;
  }

  // A turn too large for any request can never be accepted; sending it
  // again every cycle would stop the sync for good.
  void ReportSkipped(const uploader::SkippedTurn& t) {
    std::fflush(stdout);
    std::string line = StrPrintf("skipped turn %s of session %s: %lld bytes, more than the service takes (%lld)\n",
                                 Quote(t.DedupKey).c_str(), Quote(t.SessionUUID).c_str(),
                                 static_cast<long long>(t.Bytes),
                                 static_cast<long long>(cfg_.MaxRequestBytes));
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

  // Saves what accepted batches made final, unless that was done a moment
  // ago. A failed save is no failure: the final save reports it.
  void SaveProgress() {
    const auto now = std::chrono::steady_clock::now();
    if (saved_once_ && now - last_save_ < kProgressSaveInterval) return;
    (void)state_.Save(dir_);
    saved_once_ = true;
    last_save_ = now;
  }

  // Saves what accepted batches made final; transcripts whose sessions were
  // not accepted keep their old entries and are read again next cycle.
  Status FailAndSave(const Error& err) {
    uploads_.reset();
    pool_.reset();
    (void)state_.Save(dir_);
    return std::unexpected(err);
  }

  void UploadCronRuns() {
    auto runs = cron::ReadAll(dir_);
    if (!runs || runs->empty() || opts_.dryRun) return;
    uploader::Batch batch;
    batch.BatchID = StrPrintf("cron-%lld", static_cast<long long>(NowUnixNanos()));
    batch.CronRuns = std::move(*runs);
    if (client_.Ingest(batch)) {
      (void)cron::Prune(dir_, DaysBeforeLocal(Now(), kCronRetentionDays));
    }
  }

  void PrintSummary() const {
    std::string line = StrPrintf(
        "files=%lld changed=%lld lines=%lld turns=%lld tools=%lld | accepted=%lld "
        "duplicates=%lld rejected=%lld\n",
        static_cast<long long>(n_.files), static_cast<long long>(n_.changed),
        static_cast<long long>(n_.lines), static_cast<long long>(n_.turns),
        static_cast<long long>(n_.tools), static_cast<long long>(n_.accepted),
        static_cast<long long>(n_.duplicates), static_cast<long long>(n_.rejected));
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

  struct OrderedCommit {
    PendingCommit commit;
    uint64_t after_batches = 0;  // takes effect once this many are accepted
  };

  const config::Config& cfg_;
  const Options& opts_;
  std::string dir_;
  uploader::Client client_;
  bool redact_;
  int jobs_;
  state::State state_;
  std::vector<parser::Session> pending_;
  std::vector<PendingCommit> pending_commits_;
  int64_t pending_turns_ = 0;
  std::deque<OrderedCommit> commits_;
  uint64_t batches_sent_ = 0;
  uint64_t batches_accepted_ = 0;
  Counters n_;
  int64_t bytes_read_ = 0;  // for the progress line
  bool saved_once_ = false;
  std::chrono::steady_clock::time_point last_save_;
  // Declared last, so that they stop before what their threads use goes.
  std::unique_ptr<ParsePool> pool_;
  std::unique_ptr<UploadQueue> uploads_;
};

}  // namespace

Status runOnce(const config::Config& cfg, const Options& opts) {
  auto dir = config::Dir();
  if (!dir) return std::unexpected(dir.error());
  auto claude_dir = discover::ClaudeDir(cfg.ClaudeDir);
  if (!claude_dir) return std::unexpected(claude_dir.error());
  auto transcripts = discover::FindTranscripts(*claude_dir);
  if (!transcripts) return std::unexpected(transcripts.error());
  Cycle cycle(cfg, opts, *dir,
              uploader::New(cfg.Endpoint, cfg.APIKey, cfg.MachineID, std::string(kAgentVersion)));
  return cycle.Run(*transcripts);
}

}  // namespace corvane::sync
