// corvane-cron as a scheduler runs it: the recorded line, the exit status it
// passes through, signal forwarding, file modes, and no run lost while the
// agent prunes the log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <regex>
#include <thread>

#include "agent_runner.h"
#include "cron/cron_log.h"
#include "util/temp_dir.h"

namespace corvane::e2e {
namespace {

std::string CronBinary() {
  const char* bin = std::getenv("CORVANE_CRON_BIN");
  return bin ? bin : "corvane-cron";
}

class CronWrapperTest : public ::testing::Test {
 protected:
  RunResult Wrap(const std::vector<std::string>& args, std::optional<double> timeout = {}) {
    RunOptions o;
    o.env["HOME"] = home_.path();
    o.timeout_seconds = timeout;
    return RunBinary(CronBinary(), args, o);
  }
  std::string Log() { return home_.Read(".corvane/cron-runs.jsonl"); }
  TempDir home_;
};

int ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

TEST_F(CronWrapperTest, RecordsOneExactLinePerRun) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string job;
  } cases[] = {
      {{"--", "true"}, 0, "true"},
      {{"--name", "nightly <report> & co", "--", "sh", "-c", "exit 3"}, 3, "nightly \\u003creport\\u003e \\u0026 co"},
      {{"--", "/definitely/not/here"}, 127, "here"},
      {{"sh", "-c", "kill -KILL $$"}, 137, "sh"},
  };
  for (const auto& c : cases) {
    std::string before = Log();
    RunResult r = Wrap(c.args);
    EXPECT_EQ(r.code, c.code) << c.args.back();
    std::string line = Log().substr(before.size());
    static const std::regex kLine(
        R"(\{"run_uid":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",)"
        R"("job_name":"([^"]|\\")*","cwd":"[^"]*",)"
        R"("started_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}[+-]\d\d:\d\d",)"
        R"("ended_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}[+-]\d\d:\d\d","exit_code":-?\d+\}\n)");
    EXPECT_TRUE(std::regex_match(line, kLine)) << line;
    EXPECT_NE(line.find("\"job_name\":\"" + c.job + "\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"exit_code\":" + std::to_string(c.code) + "}"), std::string::npos) << line;
  }
  RunResult missing = Wrap({"--", "/definitely/not/here"});
  EXPECT_NE(missing.err.find("corvane-cron: cannot run /definitely/not/here"), std::string::npos);

  auto runs = cron::ReadAll(home_.Join(".corvane"));
  ASSERT_TRUE(runs);
  EXPECT_EQ(runs->size(), 5u);
  EXPECT_EQ(ModeOf(home_.Join(".corvane")), 0700);
  EXPECT_EQ(ModeOf(home_.Join(".corvane/cron-runs.jsonl")), 0600);
}

TEST_F(CronWrapperTest, UsageErrorsHelpAndVersion) {
  const std::string usage = "usage: corvane-cron [--name NAME] [--] COMMAND [ARG...]\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } errors[] = {
      {{}, "corvane-cron: no command to run\n"},
      {{"--"}, "corvane-cron: no command to run\n"},
      {{"--name"}, "corvane-cron: --name needs a value\n"},
      {{"--name", "x"}, "corvane-cron: no command to run\n"},
      {{"--bogus", "--", "true"}, "corvane-cron: unknown option \"--bogus\"\n"},
      {{"--name=x", "true"}, "corvane-cron: unknown option \"--name=x\"\n"},
  };
  for (const auto& c : errors) {
    RunResult r = Wrap(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err + usage);
  }

  // Help and version: on standard output, status 0, as the wrapper's options
  // or as the very first word, and nothing run or recorded.
  for (auto args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}, {"--name", "x", "--help", "--", "false"}}) {
    RunResult r = Wrap(args);
    EXPECT_EQ(r.code, 0) << args[0];
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with("usage: corvane-cron [--name NAME] [--] COMMAND [ARG...]\n"
                                  "       corvane-cron --help | --version\n"))
        << r.out;
  }
  for (auto args : std::vector<std::vector<std::string>>{{"--version"}, {"version"}, {"version", "--name", "x"}}) {
    RunResult r = Wrap(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(corvane-cron 0\.1\.0 \(linux/amd64, .+\)\n)"))) << r.out;
  }
  EXPECT_EQ(Log(), "");

  // After the wrapper's options, every word is the job's.
  std::string bin = home_.Write("bin/version", "#!/bin/sh\necho \"job: $*\"\n");
  ::chmod(bin.c_str(), 0755);
  RunOptions o;
  o.env["HOME"] = home_.path();
  o.env["PATH"] = home_.Join("bin") + ":/usr/bin:/bin";
  RunResult named = RunBinary(CronBinary(), {"--", "version", "--help"}, o);
  EXPECT_EQ(named.out, "job: --help\n");
  EXPECT_EQ(named.code, 0);
  RunResult job = RunBinary(CronBinary(), {"--name", "n", "sh", "-c", "echo \"$0 $1\"", "--version", "-h"}, o);
  EXPECT_EQ(job.out, "--version -h\n");
  EXPECT_EQ(job.code, 0);
  EXPECT_NE(Log().find("\"job_name\":\"version\""), std::string::npos) << Log();
  EXPECT_NE(Log().find("\"job_name\":\"n\""), std::string::npos) << Log();
}

TEST_F(CronWrapperTest, ForwardsTerminationToTheJob) {
  // The wrapper gets SIGTERM after a moment; the job must get it too and the
  // run is still recorded with 128 + 15.
  RunResult r = Wrap({"--", "sleep", "30"}, 0.5);
  EXPECT_EQ(r.code, 143);
  EXPECT_NE(Log().find("\"exit_code\":143}"), std::string::npos) << Log();
}

TEST_F(CronWrapperTest, NoRunLostWhilePruning) {
  constexpr int kThreads = 3;
  constexpr int kRunsEach = 25;
  std::string dir = home_.Join(".corvane");
  ASSERT_EQ(Wrap({"--name", "seed", "--", "true"}).code, 0);
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRunsEach; ++i) {
        Wrap({"--name", "t" + std::to_string(t) + "-" + std::to_string(i), "--", "true"});
      }
      done++;
    });
  }
  Instant cutoff = ParseRfc3339("2000-01-01T00:00:00Z");
  int prunes = 0;
  while (done.load() < kThreads) {
    ASSERT_TRUE(cron::Prune(dir, cutoff));
    ++prunes;
  }
  for (auto& th : threads) th.join();
  auto runs = cron::ReadAll(dir);
  ASSERT_TRUE(runs);
  std::map<std::string, int> seen;
  for (const auto& r : *runs) seen[r.JobName]++;
  EXPECT_EQ(runs->size(), 1u + kThreads * kRunsEach) << "after " << prunes << " prunes";
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRunsEach; ++i) {
      EXPECT_EQ(seen["t" + std::to_string(t) + "-" + std::to_string(i)], 1);
    }
  }
}

}  // namespace
}  // namespace corvane::e2e
