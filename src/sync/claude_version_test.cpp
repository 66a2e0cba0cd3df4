/*
 * Tests the version rule on fixed strings and, through a fake claude script placed first on PATH,
 * the running of the real command, including a failing, a hanging and an absent program.
 */
#include "sync/claude_version.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "util/process.h"
#include "util/temp_dir.h"

namespace corvane::sync {
namespace {

TEST(ClaudeVersionTest, OutputRule) {
  EXPECT_EQ(VersionFromOutput("2.1.114 (Claude Code)\n"), "2.1.114");
  EXPECT_EQ(VersionFromOutput("  1.0.24\n"), "1.0.24");
  EXPECT_EQ(VersionFromOutput(""), "");
  EXPECT_EQ(VersionFromOutput("\t\n"), "");
}

class FakeClaude : public ::testing::Test {
 protected:
  // Writes an executable shell script named claude into a temporary directory and puts that
  // directory ahead of PATH, saving the old value for TearDown.
  void Install(const std::string& script) {
    std::string p = bin_.Write("claude", "#!/bin/sh\n" + script + "\n");
    ::chmod(p.c_str(), 0755);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (bin_.path() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    if (!old_path_.empty()) setenv("PATH", old_path_.c_str(), 1);
  }
  TempDir bin_;
  std::string old_path_;
};

TEST_F(FakeClaude, Cases) {
  Install("echo 'noise' >&2; echo ' 2.0.5 (Claude Code)'");
  EXPECT_EQ(claudeCodeVersion(), "2.0.5");
  // A non-zero exit gives the empty text even though a version was printed.
  Install("echo 1.2.3; exit 1");
  EXPECT_EQ(claudeCodeVersion(), "");
}

TEST_F(FakeClaude, HangingProgramIsKilledAfterTheLimit) {
  Install("echo 9.9.9; exec sleep 60");
  auto start = std::chrono::steady_clock::now();
  auto out = RunAndCapture({"claude", "--version"}, 0.3);
  EXPECT_FALSE(out);
  // The 0.3-second limit must end the 60-second sleep well before 10 seconds pass.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(ClaudeVersionMissingTest, NotOnPath) {
  TempDir empty;
  std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", empty.path().c_str(), 1);
  EXPECT_EQ(claudeCodeVersion(), "");
  setenv("PATH", old.c_str(), 1);
}

}  // namespace
}  // namespace corvane::sync
