// The front end as a user meets it: dispatch, usage, version, option errors
// and `status`, run as the real binary with a temporary HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent_runner.h"
#include "util/temp_dir.h"

namespace corvane::e2e {
namespace {

// The exact usage text expected on stdout, both for help and for an unknown command.
const std::string kUsage =
    "corvane-agent \xE2\x80\x94 Claude Code token usage monitoring\n"
    "\n"
    "  corvane-agent enroll --key <API_KEY> [--endpoint URL] [--claude-dir DIR] [--redact-paths]\n"
    "  corvane-agent once                 read new data, upload, exit\n"
    "  corvane-agent run                  the same, on a loop\n"
    "  corvane-agent status               what has been tracked so far\n"
    "  corvane-agent doctor               check everything and explain any problem\n"
    "  corvane-agent version\n"
    "\n"
    "It never writes inside your Claude Code directory, and never uploads the\n"
    "contents of your prompts, your code, or your tool output.\n";

class CliTest : public ::testing::Test {
 protected:
  // Each run gets only HOME (plus the PATH RunBinary adds), pointed at this test's own temporary
  // directory, so nothing from the real home is read.
  RunResult Run(const std::vector<std::string>& args) {
    RunOptions o;
    o.env["HOME"] = home_.path();
    return RunAgent(args, o);
  }
  TempDir home_;
};

// Only the first argument picks the command: arguments after help, -h, --help or version are
// ignored, names are case-sensitive, and an option before the command counts as an unknown
// command; non-printable bytes in the name are escaped.
TEST_F(CliTest, DispatchTable) {
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    // 0 for help and version, 2 for a missing or unknown command, 1 for an option error inside a
    // command.
    int code;
  } cases[] = {
      {{}, kUsage, "", 2},
      {{"help", "x"}, kUsage, "", 0},
      {{"-h"}, kUsage, "", 0},
      {{"--help", "--bogus"}, kUsage, "", 0},
      {{""}, kUsage, "unknown command \"\"\n", 2},
      {{"Status"}, kUsage, "unknown command \"Status\"\n", 2},
      {{"ENROLL"}, kUsage, "unknown command \"ENROLL\"\n", 2},
      {{"--dry-run", "once"}, kUsage, "unknown command \"--dry-run\"\n", 2},
      {{"bad\x01"}, kUsage, "unknown command \"bad\\x01\"\n", 2},
      {{"version", "extra"}, "corvane-agent 0.1.0 (linux/amd64, g++ 12.2.0)\n", "", 0},
      {{"enroll", "--key=abc"}, "", "error: unexpected argument \"--key=abc\"\n", 1},
      {{"once", "--limit"}, "", "error: --limit needs a value\n", 1},
      {{"run", "--key"}, "", "error: --key needs a value\n", 1},
      // --key-file is enroll's alone.
      {{"once", "--key-file", "k"}, "", "error: unexpected argument \"--key-file\"\n", 1},
      {{"run", "--dry-run", "--key-file", "-"}, "", "error: unexpected argument \"--key-file\"\n", 1},
      {{"enroll", "--key-file"}, "", "error: --key-file needs a value\n", 1},
  };
  for (const auto& c : cases) {
    RunResult r = Run(c.args);
    // Failures are labelled by the first argument only, since the vector itself cannot be
    // streamed.
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
    EXPECT_EQ(r.code, c.code) << name;
  }
}

// The not-enrolled error comes first even with an unknown option, and ~/.corvane is still created
// with mode 0700.
TEST_F(CliTest, StatusBeforeEnrolment) {
  RunResult r = Run({"status", "--whatever"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: not enrolled yet \xE2\x80\x94 run: corvane-agent enroll --key <API_KEY>\n");
  EXPECT_EQ(r.code, 1);
  struct stat st;
  ASSERT_EQ(::stat(home_.Join(".corvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(CliTest, StatusReport) {
  // An empty endpoint falls back to the default, a missing claude_dir prints empty, missing state
  // shows zeros, and the five-character key is fully masked.
  home_.Write(".corvane/config.json",
              R"({"api_key":"short","machine_id":7,"redact_paths":true,"endpoint":""})");
  RunResult r = Run({"status"});
  EXPECT_EQ(r.out,
            "endpoint   : https://ingest.corvane.dev\n"
            "machine id : 7\n"
            "api key    : **********\n"
            "claude dir : \n"
            "files seen : 0\n"
            "bytes read : 0\n"
            "redact     : true\n");
  EXPECT_EQ(r.code, 0);

  home_.Write(".corvane/config.json",
              R"({"api_key":"ck_1234567890abcd","endpoint":"http://127.0.0.1:1","claude_dir":"/c"})");
  home_.Write(".corvane/state.json",
              R"({"files":{"/a":{"last_offset":4000000000},"/b":{"last_offset":5,"size_bytes":9}}})");
  // A longer key keeps its first six and last four characters. Files seen counts state entries and
  // bytes read sums last_offset: 4000000000 + 5, beyond 32 bits.
  r = Run({"status"});
  EXPECT_EQ(r.out,
            "endpoint   : http://127.0.0.1:1\n"
            "machine id : 0\n"
            "api key    : ck_123******abcd\n"
            "claude dir : /c\n"
            "files seen : 2\n"
            "bytes read : 4000000005\n"
            "redact     : false\n");

  // A corrupt state file counts as empty and the status still exits 0.
  home_.Write(".corvane/state.json", "{corrupt");
  r = Run({"status"});
  EXPECT_NE(r.out.find("files seen : 0\nbytes read : 0\n"), std::string::npos);
  EXPECT_EQ(r.code, 0);

  // A quoted value for poll_seconds makes the config rejected outright: nothing on stdout, exit 1.
  home_.Write(".corvane/config.json", R"({"poll_seconds":"60"})");
  r = Run({"status"});
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("error: config.json is corrupt: ")) << r.err;
  EXPECT_EQ(r.code, 1);
}

}  // namespace
}  // namespace corvane::e2e
