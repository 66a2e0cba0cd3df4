#include "sync/sync_cycle.h"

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
#include "uploader/client.h"
#include "util/build_info.h"
#include "util/strings.h"
#include "util/time.h"

namespace corvane::sync {

namespace {

constexpr int kCronRetentionDays = 30;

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
};

class Cycle {
 public:
  Cycle(const config::Config& cfg, const cli::flags& opts, std::string agent_dir,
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
    parser::ParseResult parsed = parser::ParseStream(fd, start);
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
    PendingCommit commit{t.Path, t.Size, t.ModTime, parsed.EndOffset, *hash};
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

  void Apply(const PendingCommit& c) { state_.Commit(c.path, c.size, c.mtime, c.offset, c.hash); }

  // Sends the pending sessions as one transcript batch; on success commits
  // the transcripts they came from.
  Status flush() {
    if (pending_.empty()) return Ok();
    if (!opts_.dryRun) {
      uploader::Batch batch;
      batch.BatchID = StrPrintf("%lld-%zu", static_cast<long long>(NowUnixNanos()), pending_.size());
      batch.Sessions = std::move(pending_);
      auto result = client_.Ingest(batch);
      pending_ = std::move(batch.Sessions);
      if (!result) return std::unexpected(result.error());
      n_.accepted += result->Accepted;
      n_.duplicates += result->Duplicates;
      n_.rejected += result->Rejected;
    }
    for (const PendingCommit& c : pending_commits_) Apply(c);
    pending_commits_.clear();
    pending_.clear();
    pending_turns_ = 0;
    return Ok();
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
  const cli::flags& opts_;
  std::string dir_;
  uploader::Client client_;
  bool redact_;
  state::State state_;
  std::vector<parser::Session> pending_;
  std::vector<PendingCommit> pending_commits_;
  int64_t pending_turns_ = 0;
  Counters n_;
};

}  // namespace

Status runOnce(const config::Config& cfg, const cli::flags& opts) {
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
