// corvane-sample as a developer runs it: its command line, and a small
// sample that shows every project it was asked for, with no empty transcript.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>

#include "agent_runner.h"
#include "discover/paths.h"
#include "util/temp_dir.h"

namespace corvane::e2e {
namespace {

// CORVANE_SAMPLE_BIN names the binary when set; otherwise the bare name is passed to RunBinary.
std::string SampleBinary() {
  const char* bin = std::getenv("CORVANE_SAMPLE_BIN");
  return bin ? bin : "corvane-sample";
}

RunResult Sample(const std::vector<std::string>& args) { return RunBinary(SampleBinary(), args, {}); }

TEST(SampleToolTest, HelpVersionAndUsageErrors) {
  for (const char* help : {"--help", "-h"}) {
    // Help wins even after a valid option: exit 0, nothing on standard error, and the usage text
    // on standard output.
    RunResult r = Sample({"--seed", "3", help});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with("usage: corvane-sample --out DIR ")) << r.out;
  }
  RunResult v = Sample({"--version"});
  EXPECT_EQ(v.code, 0);
  // The version line also names the platform and a build detail in parentheses, which .+ matches
  // loosely.
  EXPECT_TRUE(std::regex_match(v.out, std::regex(R"(corvane-sample 0\.1\.0 \(linux/amd64, .+\)\n)"))) << v.out;

  // Every usage error gives exit code 2 and no standard output. Standard error gets the program
  // name, the reason and then this exact usage line.
  const std::string usage =
      "usage: corvane-sample --out DIR [--seed N] [--size BYTES] [--largest BYTES] [--projects N]\n";
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  } cases[] = {
      {{}, "--out is required"},
      {{"--seed", "1"}, "--out is required"},
      {{"--out"}, "--out needs a value"},
      {{"--out", ""}, "--out needs a directory"},
      {{"--out", "d", "--bogus", "1"}, "unknown option \"--bogus\""},
      {{"--out", "d", "--size", "12Q"}, "--size takes a size such as 1500K or 1G, not \"12Q\""},
      {{"--out", "d", "--size", "99999999999G"}, "--size takes a size such as 1500K or 1G, not \"99999999999G\""},
      {{"--out", "d", "--projects", "0"}, "--projects takes a number from 1 to 1000, not \"0\""},
  };
  for (const auto& c : cases) {
    RunResult r = Sample(c.args);
    EXPECT_EQ(r.code, 2) << c.reason;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "corvane-sample: " + c.reason + "\n" + usage);
  }
}

TEST(SampleToolTest, SmallSampleShowsEveryProjectAndNoEmptyTranscript) {
  TempDir dir;
  // Asks for three projects at a total size of 300K. The check below expects exactly those three
  // project directories and no empty transcript among them.
  RunResult r = Sample({"--out", dir.path(), "--seed", "2", "--size", "300K", "--projects", "3"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("files=")) << r.out;
  auto list = discover::FindTranscripts(dir.path());
  ASSERT_TRUE(list);
  std::set<std::string> projects;
  for (const auto& t : *list) {
    EXPECT_GT(t.Size, 0) << t.Path;
    // Strips the prefix dir + "/projects/" and keeps the first path component, which is the
    // project directory.
    std::string rel = t.Path.substr(dir.path().size() + std::string("/projects/").size());
    projects.insert(rel.substr(0, rel.find('/')));
  }
  EXPECT_EQ(projects, (std::set<std::string>{"-home-dev-work-project-0", "-home-dev-work-project-1",
                                             "-home-dev-work-project-2"}));
}

}  // namespace
}  // namespace corvane::e2e
