/*
 * Reads, appends to and prunes the cron-run log, a JSON-lines file in a given directory. Append
 * and Prune each take LogLock before touching the log, so an append never lands between a prune's
 * read and its rewrite. ReadAll keeps only lines that decode to a run with a run_uid. Prune writes
 * the kept runs back with EncodeLine, the same form Append writes.
 */
#include "cron/cron_log.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/file_util.h"
#include "util/json_reader.h"
#include "util/json_writer.h"

namespace corvane::cron {

namespace {

Result<Run> DecodeLine(std::string_view line) {
  Run r;
  // Unknown keys are skipped whatever their value, but a known key with a value of the wrong type
  // fails the whole line. A key given twice keeps its last value.
  auto st = json::DecodeObject(line, [&](std::string_view key, json::Value& v) -> Status {
    if (json::KeyIs(key, "run_uid")) return v.ReadString(&r.RunUID);
    if (json::KeyIs(key, "job_name")) return v.ReadString(&r.JobName);
    if (json::KeyIs(key, "cwd")) return v.ReadString(&r.CWD);
    if (json::KeyIs(key, "started_at")) return v.ReadString(&r.StartedAt);
    if (json::KeyIs(key, "ended_at")) return v.ReadString(&r.EndedAt);
    if (json::KeyIs(key, "exit_code")) return v.ReadInt(&r.ExitCode);
    return v.Skip();
  });
  if (!st) return std::unexpected(st.error());
  return r;
}

std::vector<Run> ParseLog(std::string_view content) {
  std::vector<Run> runs;
  while (!content.empty()) {
    size_t nl = content.find('\n');
    std::string_view line = content.substr(0, nl);
    // A final line without a line feed is still taken. A carriage return before the line feed
    // stays in the line and is left to the decoder.
    content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
    if (line.empty()) continue;
    auto run = DecodeLine(line);
    // A line that does not decode or has an empty run_uid is dropped without error, so one damaged
    // line does not hide the rest.
    if (run && !run->RunUID.empty()) runs.push_back(std::move(*run));
  }
  return runs;
}

}  // namespace

std::string Path(const std::string& dir) { return JoinPath(dir, "cron-runs.jsonl"); }
std::string LockPath(const std::string& dir) { return JoinPath(dir, "cron-runs.jsonl.lock"); }

Result<LogLock> LogLock::Acquire(const std::string& dir) {
  std::string path = LockPath(dir);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
  // flock is retried when a signal interrupts the wait. Any other failure closes the descriptor
  // before returning.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno(err, "lock " + path));
  }
  return LogLock(fd);
}

// A moved-from LogLock holds -1 and closes nothing, so a lock is released by only one object.
LogLock::~LogLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

Result<std::vector<Run>> ReadAll(const std::string& dir) {
  auto content = ReadRegularFile(Path(dir));
  if (!content) {
    if (content.error().IsNotExist()) return std::vector<Run>{};
    return std::unexpected(content.error());
  }
  return ParseLog(*content);
}

void WriteRun(json::Writer& w, const Run& run) {
  w.BeginObject();
  w.Member("run_uid", run.RunUID);
  w.Member("job_name", run.JobName);
  w.Member("cwd", run.CWD);
  w.Member("started_at", run.StartedAt);
  w.MemberOmitEmpty("ended_at", run.EndedAt);
  w.Member("exit_code", run.ExitCode);
  w.EndObject();
}

std::string EncodeLine(const Run& run) {
  json::Writer w;
  WriteRun(w, run);
  std::string line = w.Take();
  line.push_back('\n');
  return line;
}

Status Prune(const std::string& dir, const Instant& cutoff) {
  // Without a log there is nothing to rewrite, and no lock file is made.
  struct stat st;
  if (::stat(Path(dir).c_str(), &st) != 0 && errno == ENOENT) return Ok();
  auto lock = LogLock::Acquire(dir);
  if (!lock) return std::unexpected(lock.error());
  auto runs = ReadAll(dir);
  if (!runs) return std::unexpected(runs.error());
  // With no decodable runs the file is left untouched, so a log of only junk lines is not emptied.
  // Otherwise, lines that do not decode are lost in the rewrite, because only decoded runs are
  // written back.
  if (runs->empty()) return Ok();
  std::string content;
  for (const Run& run : *runs) {
    Instant started = ParseRfc3339(run.StartedAt);
    // A zero Instant means an empty or unreadable start, and such runs are kept. The comparison is
    // strict: against a cutoff of 2025-06-01T00:00:00Z, a start of 2025-06-01T02:00:00+02:00 is
    // the same instant and is dropped.
    if (started.IsZero() || started > cutoff) content += EncodeLine(run);
  }
  return ReplaceFile(Path(dir), content, 0600);
}

Status Append(const std::string& dir, const Run& run) {
  std::string line = EncodeLine(run);
  auto lock = LogLock::Acquire(dir);
  if (!lock) return std::unexpected(lock.error());
  std::string path = Path(dir);
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return Fail(Error::FromErrno(errno, "open " + path));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail("append to " + path + ": not a regular file");
  }
  // An earlier append that was cut short (a full disk) left a line without
  // its line feed; ending it first keeps this run off that fragment, which
  // stays one malformed line.
  char last = '\n';
  // pread reads at an offset without moving the file position, and with O_APPEND the following
  // write goes to the end regardless.
  if (st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
    line.insert(line.begin(), '\n');
  }
  ssize_t n;
  do {
    // A single write under O_APPEND and the lock puts the whole line at the end in one piece.
    // Storing fewer bytes than the line is reported as a short write.
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (n < 0) return Fail(Error::FromErrno(err, "write " + path));
  if (static_cast<size_t>(n) != line.size()) return Fail("write " + path + ": short write");
  return Ok();
}

}  // namespace corvane::cron
