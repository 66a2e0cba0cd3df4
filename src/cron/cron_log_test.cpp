/*
 * Tests the cron-run log on temporary folders: reading a missing log, which lines ReadAll keeps,
 * the exact bytes EncodeLine produces, and which runs Prune keeps or drops. It also checks that
 * appends from several processes, racing with prunes, are neither lost nor duplicated.
 */
#include "cron/cron_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/temp_dir.h"

namespace corvane::cron {
namespace {

bool Exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

TEST(CronLogTest, MissingLog) {
  TempDir dir;
  auto runs = ReadAll(dir.path());
  ASSERT_TRUE(runs);
  EXPECT_TRUE(runs->empty());
  ASSERT_TRUE(Prune(dir.path(), Now()));
  // A prune with no log creates neither the log nor its lock file.
  EXPECT_FALSE(Exists(Path(dir.path())));
  EXPECT_FALSE(Exists(LockPath(dir.path())));
}

TEST(CronLogTest, ReadAllSkipsWhatDoesNotDecode) {
  TempDir dir;
  dir.Write("cron-runs.jsonl",
            "\xEF\xBB\xBF{\"run_uid\":\"bom\"}\n"
            "{\"run_uid\":\"a\",\"job_name\":\"j\",\"exit_code\":3}\r\n"
            "\n"
            "not json\n"
            "null\n"
            "{\"job_name\":\"no uid\"}\n"
            "{\"run_uid\":\"\"}\n"
            "{\"run_uid\":\"frac\",\"exit_code\":1.5}\n"
            "{\"run_uid\":\"str\",\"exit_code\":\"1\"}\n"
            "{\"run_uid\":\"num\",\"cwd\":5}\n"
            "{\"run_uid\":\"x\"} trailing\n"
            "  {\"RUN_UID\":\"b\",\"run_uid\":\"c\",\"other\":[1]}  \n"
            "{\"run_uid\":\"a\",\"exit_code\":-1}");
  auto runs = ReadAll(dir.path());
  ASSERT_TRUE(runs);
  // Three lines survive: the carriage-return line a, the space-padded line where the later run_uid
  // c wins over RUN_UID, and the final a without a line feed. Every other line fails to decode or
  // lacks a non-empty run_uid.
  ASSERT_EQ(runs->size(), 3u);
  EXPECT_EQ((*runs)[0].RunUID, "a");
  EXPECT_EQ((*runs)[0].JobName, "j");
  EXPECT_EQ((*runs)[0].ExitCode, 3);
  EXPECT_EQ((*runs)[1].RunUID, "c");
  EXPECT_EQ((*runs)[2].RunUID, "a");  // same uid, not merged; last line without LF
  EXPECT_EQ((*runs)[2].ExitCode, -1);
}

TEST(CronLogTest, EncodeLine) {
  cron::Run r;
  r.RunUID = "x";
  // Empty strings are still written, ended_at is left out while empty, and the member order is
  // fixed.
  EXPECT_EQ(EncodeLine(r), "{\"run_uid\":\"x\",\"job_name\":\"\",\"cwd\":\"\",\"started_at\":\"\",\"exit_code\":0}\n");
  r.JobName = "<a&b>";
  r.EndedAt = "2025-01-01T00:00:00Z";
  EXPECT_EQ(EncodeLine(r),
            "{\"run_uid\":\"x\",\"job_name\":\"\\u003ca\\u0026b\\u003e\",\"cwd\":\"\",\"started_at\":\"\","
            "\"ended_at\":\"2025-01-01T00:00:00Z\",\"exit_code\":0}\n");
}

TEST(CronLogTest, PruneKeepsRecentAndUnreadableStarts) {
  TempDir dir;
  Instant cutoff = ParseRfc3339("2025-06-01T00:00:00Z");
  dir.Write("cron-runs.jsonl",
            "{\"run_uid\":\"old\",\"started_at\":\"2025-05-01T00:00:00Z\"}\n"
            "{\"run_uid\":\"exact\",\"started_at\":\"2025-06-01T02:00:00+02:00\"}\n"
            "{\"run_uid\":\"later\",\"started_at\":\"2025-06-01T00:00:00.000000001Z\",\"exit_code\":2}\r\n"
            "{\"run_uid\":\"nostart\"}\n"
            "{\"run_uid\":\"bad\",\"started_at\":\"yesterday\"}\n"
            "garbage\n");
  ASSERT_TRUE(Prune(dir.path(), cutoff));
  // old and exact are at or before the cutoff and go. later is one nanosecond after it and stays.
  // nostart and bad have starts that do not parse and stay. garbage goes because only decoded runs
  // are written back, and the CRLF line returns with a plain line feed.
  EXPECT_EQ(dir.Read("cron-runs.jsonl"),
            "{\"run_uid\":\"later\",\"job_name\":\"\",\"cwd\":\"\",\"started_at\":\"2025-06-01T00:00:00.000000001Z\",\"exit_code\":2}\n"
            "{\"run_uid\":\"nostart\",\"job_name\":\"\",\"cwd\":\"\",\"started_at\":\"\",\"exit_code\":0}\n"
            "{\"run_uid\":\"bad\",\"job_name\":\"\",\"cwd\":\"\",\"started_at\":\"yesterday\",\"exit_code\":0}\n");
  struct stat st;
  ASSERT_EQ(::stat(Path(dir.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(Prune(dir.path(), ParseRfc3339("2030-01-01T00:00:00Z")));
  EXPECT_EQ(dir.Read("cron-runs.jsonl").find("\"later\""), std::string::npos);
}

TEST(CronLogTest, PruneOfOnlyOldRunsLeavesEmptyFileAndOfNoRunsLeavesFileAlone) {
  TempDir dir;
  dir.Write("cron-runs.jsonl", "{\"run_uid\":\"old\",\"started_at\":\"2020-01-01T00:00:00Z\"}\n");
  ASSERT_TRUE(Prune(dir.path(), ParseRfc3339("2025-01-01T00:00:00Z")));
  // When every run is old, the log is rewritten empty but still exists.
  EXPECT_EQ(dir.Read("cron-runs.jsonl"), "");
  EXPECT_TRUE(Exists(Path(dir.path())));

  const std::string junk = "\n  \nnot json\n{\"job_name\":\"x\"}\n";
  dir.Write("cron-runs.jsonl", junk);
  ASSERT_TRUE(Prune(dir.path(), Now()));
  // With no decodable runs, Prune leaves the file byte for byte as it was.
  EXPECT_EQ(dir.Read("cron-runs.jsonl"), junk);
}

// Appenders in other processes and prunes running at the same time: no run
// that started after the cutoff is lost or duplicated.
TEST(CronLogTest, AppendsDuringPrunesAreNotLost) {
  TempDir dir;
  constexpr int kWriters = 3;
  constexpr int kRunsEach = 150;
  Instant cutoff = ParseRfc3339("2025-01-01T00:00:00Z");
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kRunsEach; ++i) {
        cron::Run r;
        r.RunUID = "w" + std::to_string(w) + "-" + std::to_string(i);
        // Every third run is old enough to be pruned.
        r.StartedAt = i % 3 == 0 ? "2024-06-01T00:00:00Z" : "2026-06-01T00:00:00Z";
        // _exit ends each forked writer without running the exit handlers it inherited from the
        // test process.
        if (!Append(dir.path(), r)) ::_exit(1);
      }
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  bool writers_done = false;
  // The parent prunes in a loop until every writer has exited, so prunes overlap with appends. A
  // writer already reaped makes waitpid return -1, which also counts as done.
  while (!writers_done) {
    ASSERT_TRUE(Prune(dir.path(), cutoff));
    writers_done = true;
    for (pid_t pid : pids) {
      if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) writers_done = false;
    }
  }
  // One last prune removes old runs appended after the loop's final prune.
  ASSERT_TRUE(Prune(dir.path(), cutoff));
  auto runs = ReadAll(dir.path());
  ASSERT_TRUE(runs);
  std::map<std::string, int> seen;
  for (const cron::Run& r : *runs) seen[r.RunUID]++;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kRunsEach; ++i) {
      std::string uid = "w" + std::to_string(w) + "-" + std::to_string(i);
      // Of each writer's 150 runs, the 50 with i divisible by three started before the cutoff and
      // must be gone. Each of the other 100 must appear exactly once.
      EXPECT_EQ(seen[uid], i % 3 == 0 ? 0 : 1) << uid;
    }
  }
}

}  // namespace
}  // namespace corvane::cron
