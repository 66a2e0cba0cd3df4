#include "sync/sync_cycle.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "cron/cron_log.h"
#include "discover/paths.h"
#include "parser/jsonl.h"
#include "parser/redact.h"
#include "state/state.h"
#include "sync/claude_version.h"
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

class Cycle {
 public:
  Cycle(const config::Config& cfg, const Options& opts, std::string agent_dir,
        uploader::Client client)
      : cfg_(cfg),
        opts_(opts),
        dir_(std::move(agent_dir)),
        client_(std::move(client)),
        redact_(cfg.RedactPaths || opts.redact) {}

  Status Run(const std::vector<discover::Transcript>& transcripts) {
    const int64_t total = static_cast<int64_t>(transcripts.size());
    state_ = state::Load(dir_);
    if (!opts_.dryRun) (void)client_.BackfillStatus("running", total, 0, "");

    for (const discover::Transcript& t : transcripts) {
      if (opts_.limit > 0 && n_.files >= opts_.limit) break;
      ++n_.files;
      if (auto st = ReadTranscript(t); !st) return FailAndSave(st.error());
    }
    if (auto st = flush(); !st) return FailAndSave(st.error());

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
  // Reads one transcript from where the state says and queues its sessions.
  // Only a failed upload is an error; a transcript that cannot be read is
  // passed over and keeps its entry.
  Status ReadTranscript(const discover::Transcript& t) {
    auto hash = state::HashFirstKB(t.Path);
    if (!hash) return Ok();
    int64_t start = state_.ResumeOffset(t.Path, t.Size, *hash);
    if (start >= t.Size) {
      state_.Commit(t.Path, t.Size, t.ModTime, start, *hash);
      return Ok();
    }
    int fd = ::open(t.Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Ok();
    if (start >= 1 && ::lseek(fd, start, SEEK_SET) != start) {
      ::close(fd);
      return Ok();
    }
    parser::ParseOptions options;
    options.hold_open_tail = MayStillBeWritten(t);
    parser::ParseResult parsed = parser::ParseStream(fd, start, options);
    ::close(fd);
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
    PendingCommit commit{t.Path, t.Size, t.ModTime, parsed.EndOffset, *hash, pending_.size()};
    if (queued) {
      pending_commits_.push_back(std::move(commit));
    } else {
      Apply(commit);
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

  void Apply(const PendingCommit& c) { state_.Commit(c.path, c.size, c.mtime, c.offset, c.hash); }

  // Commits the transcripts whose sessions all lie among the first
  // `sessions_sent` pending sessions.
  void CommitSent(size_t sessions_sent) {
    size_t n = 0;
    while (n < pending_commits_.size() && pending_commits_[n].sessions_end <= sessions_sent) {
      Apply(pending_commits_[n++]);
    }
    pending_commits_.erase(pending_commits_.begin(), pending_commits_.begin() + static_cast<ptrdiff_t>(n));
  }

  // Sends the pending sessions as one transcript batch, or as several when
  // one would be larger than the service takes; commits each transcript
  // once all of its sessions have been accepted.
  Status flush() {
    if (pending_.empty()) return Ok();
    if (opts_.dryRun) {
      CommitSent(pending_.size());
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
      auto result = client_.Ingest(batch);
      if (!result) return std::unexpected(result.error());
      n_.accepted += result->Accepted;
      n_.duplicates += result->Duplicates;
      n_.rejected += result->Rejected;
      CommitSent(part.SessionsDone);
      SaveProgress();
    }
    CommitSent(SIZE_MAX);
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

  // Saves what was accepted so far; transcripts whose sessions were not
  // accepted keep their old entries and are read again next cycle.
  Status FailAndSave(const Error& err) {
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

  const config::Config& cfg_;
  const Options& opts_;
  std::string dir_;
  uploader::Client client_;
  bool redact_;
  state::State state_;
  std::vector<parser::Session> pending_;
  std::vector<PendingCommit> pending_commits_;
  int64_t pending_turns_ = 0;
  Counters n_;
  bool saved_once_ = false;
  std::chrono::steady_clock::time_point last_save_;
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
