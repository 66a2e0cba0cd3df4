// corvane-receiver as a team runs it: the real binary, its command line,
// its start-up errors, and the real agent talking to it over TLS.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include "agent_runner.h"
#include "parser/sample.h"
#include "background_receiver.h"
#include "uploader/fake_service.h"
#include "util/temp_dir.h"

namespace corvane::e2e {
namespace {

// Long enough for the receiver's 16-character minimum. The TLS test enrols the agent with it, and
// the start-up test also passes it as --viewer-key to provoke the clash with the agent key of the
// same value.
constexpr const char* kKey = "team-key-0123456789abcdef";

// Runs the receiver binary to its exit with a 10 s limit. It is for commands expected to finish on
// their own: help, version, report and every start-up error.
RunResult RunReceiver(const std::vector<std::string>& args) {
  RunOptions o;
  o.timeout_seconds = 10;
  return RunBinary(BackgroundReceiver::Binary(), args, o);
}

TEST(ReceiverCommandLineTest, HelpVersionAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // a piece of standard output ("" for none at all)
    std::string err;  // a piece of standard error ("" for none at all)
  };
  // Help and version exit 0 and write only to standard output. Usage errors exit 2 and write only
  // to standard error, so each case leaves one stream empty, which the loop checks exactly.
  const Case cases[] = {
      {{"--help"}, 0, "usage: corvane-receiver [serve] [options]", ""},
      {{"help"}, 0, "corvane-receiver report [--db DB]", ""},
      {{"serve", "--help"}, 0, "--tls-cert FILE", ""},
      {{"report", "--help"}, 0, "tokens by key owner", ""},
      {{"--version"}, 0, "corvane-receiver 0.1.0\n", ""},
      {{"version"}, 0, "corvane-receiver 0.1.0\n", ""},
      {{"frobnicate"}, 2, "", "error: unknown command \"frobnicate\"\nRun 'corvane-receiver --help'"},
      {{"--listen"}, 2, "", "error: --listen needs a value"},
      {{"report", "--key", "x"}, 2, "", "unknown option \"--key\" for report"},
      {{"--tls-cert", "c.pem"}, 2, "", "--tls-cert and --tls-key go together"},
      {{"--db", "x.db"}, 2, "", "no API keys to accept"},
  };
  for (const Case& c : cases) {
    RunResult r = RunReceiver(c.args);
    // A label of the first one or two arguments for failure messages, such as "report --key".
    std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r.code, c.code) << what << "\n" << r.out << r.err;
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "") << what;
    } else {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << what << "\n" << r.out;
    }
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << what;
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << what << "\n" << r.err;
    }
  }
}

TEST(ReceiverStartTest, StartUpProblemsAreErrors) {
  TempDir dir;
  // WriteKeysFile gives a keys file the receiver accepts. open_keys (mode 0644) and short_keys (a
  // 6-character key) each break one rule, and unreadable.db has mode 0, so only a non-root run can
  // fail to open it.
  std::string keys = WriteKeysFile(dir.path(), {std::string(kKey) + "\talice@example.com"});
  std::string open_keys = dir.Write("open-keys", std::string(kKey) + "\n");
  ::chmod(open_keys.c_str(), 0644);
  std::string short_keys = dir.Write("short-keys", "abc123\n");
  ::chmod(short_keys.c_str(), 0600);
  std::string unreadable = dir.Write("unreadable.db", "");
  ::chmod(unreadable.c_str(), 0);
  std::string db = dir.Join("r.db");

  // This receiver keeps serving through the cases. Its port makes the first case fail with address
  // in use, and its clean Stop with status 0 at the end shows the failed starts left it alone.
  BackgroundReceiver first;
  ASSERT_TRUE(first.Start({"--listen", "127.0.0.1:0", "--db", db, "--keys-file", keys},
                          dir.path()))
      << first.error();
  const std::string port = std::to_string(first.port());

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each case changes one thing from a command line that would otherwise start, and names the
  // message expected on standard error.
  std::vector<Case> cases = {
      {{"--listen", "127.0.0.1:" + port, "--db", dir.Join("2.db"), "--keys-file", keys},
       "error: cannot listen on 127.0.0.1 port " + port + ": Address already in use"},
      {{"--listen", "127.0.0.1:0", "--db", db, "--keys-file", open_keys},
       "has mode 0644: group or others may read it"},
      {{"--listen", "127.0.0.1:0", "--db", db, "--keys-file", short_keys},
       "line 1: an API key is 6 characters long; keys need at least 16"},
      {{"--listen", "127.0.0.1:0", "--db", db, "--key", "short"},
       "--key: an API key is 5 characters long"},
      {{"--listen", "127.0.0.1:0", "--db", dir.Join("no/such/dir/r.db"), "--keys-file", keys},
       "error: open database"},
      {{"--listen", "127.0.0.1:0", "--db", db, "--keys-file", keys, "--tls-cert",
        dir.Join("none.pem"), "--tls-key", dir.Join("none.key")},
       "error: cannot use TLS certificate"},
      {{"--listen", "127.0.0.1:0", "--db", db, "--keys-file", keys, "--viewer-key", kKey},
       "error: a viewer key is also an agent's API key"},
      {{"--listen", "127.0.0.1:0", "--db", db, "--keys-file", keys, "--viewer-key-file", open_keys},
       "has mode 0644: group or others may read it"},
      {{"--listen", "127.0.0.1:0", "--db", db, "--keys-file", keys, "--pricing",
        dir.Join("none.txt")},
       "error: read pricing table"},
  };
  // Root can open a mode-0 file, so this case is added only for other users.
  if (::geteuid() != 0) {
    cases.push_back({{"--listen", "127.0.0.1:0", "--db", unreadable, "--keys-file", keys},
                     "error: "});
  }
  // Every start-up problem exits 1 and prints nothing to standard output.
  for (const Case& c : cases) {
    RunResult r = RunReceiver(c.args);
    EXPECT_EQ(r.code, 1) << c.err << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << c.err;
  }
  // The insecure file is taken when asked for.
  BackgroundReceiver lenient;
  // --allow-insecure-keys-file accepts the same mode-0644 file that an earlier case refused.
  EXPECT_TRUE(lenient.Start({"--listen", "127.0.0.1:0", "--db", dir.Join("3.db"), "--keys-file",
                             open_keys, "--allow-insecure-keys-file"},
                            dir.path()))
      << lenient.error();
  // The first receiver is still alone on its port and still serving.
  EXPECT_EQ(first.Stop(), 0);
}

TEST(ReceiverTlsTest, TheAgentUploadsOverTlsOnlyWhenItTrustsTheAuthority) {
  TempDir dir;
  auto certs = uploader::testing::MakeTestCertificates(dir.path());
  ASSERT_TRUE(certs) << certs.error().message();
  std::string keys = WriteKeysFile(dir.path(), {std::string(kKey) + " alice@example.com"});
  std::string db = dir.Join("r.db");
  BackgroundReceiver receiver;
  ASSERT_TRUE(receiver.Start({"--listen", "127.0.0.1:0", "--db", db, "--keys-file", keys,
                              "--tls-cert", certs->cert_file, "--tls-key", certs->key_file},
                             dir.path()))
      << receiver.error();
  // Given a certificate and key, the receiver advertises an https URL on the loopback address.
  ASSERT_EQ(receiver.url().rfind("https://127.0.0.1:", 0), 0u) << receiver.url();

  std::string claude = dir.Join("claude");
  parser::SampleOptions sample;
  // 200 << 10 is 204800 bytes of generated transcripts.
  sample.total_bytes = 200 << 10;
  auto summary = parser::WriteSampleClaudeDir(claude, sample);
  ASSERT_TRUE(summary) << summary.error().message();

  RunOptions o;
  o.env["HOME"] = dir.Join("home");
  o.env["CORVANE_TEST_NO_BACKOFF"] = "1";
  o.timeout_seconds = 60;
  const std::vector<std::string> enroll = {"enroll", "--key", kKey, "--endpoint", receiver.url(),
                                           "--claude-dir", claude};
  // Without the authority the agent refuses the receiver's certificate.
  RunResult untrusted = RunAgent(enroll, o);
  // Without SSL_CERT_FILE set, enrolment fails with a certificate error. Pointing SSL_CERT_FILE at
  // the test authority's file then lets the very same command succeed.
  EXPECT_EQ(untrusted.code, 1) << untrusted.out << untrusted.err;
  EXPECT_NE(untrusted.err.find("certificate"), std::string::npos) << untrusted.err;

  o.env["SSL_CERT_FILE"] = certs->ca_file;
  RunResult enrolled = RunAgent(enroll, o);
  ASSERT_EQ(enrolled.code, 0) << enrolled.out << enrolled.err;
  RunResult once = RunAgent({"once"}, o);
  EXPECT_EQ(once.code, 0) << once.out << once.err;
  // All generated turns are accepted on this first upload, and none are duplicates; summary->turns
  // comes from the sample writer.
  EXPECT_NE(once.out.find("accepted=" + std::to_string(summary->turns) + " duplicates=0"),
            std::string::npos)
      << once.out << once.err;

  // report runs as a separate process on the same database while the receiver is still serving.
  RunResult report = RunReceiver({"report", "--db", db});
  EXPECT_EQ(report.code, 0) << report.err;
  EXPECT_NE(report.out.find("alice@example.com"), std::string::npos) << report.out;
  // The request log shows the requests, each with its time.
  std::string log = receiver.Output();
  // The receiver's log line for the upload names the key owner taken from the keys file.
  EXPECT_NE(log.find("POST /api/v1/ingest 200 owner=\"alice@example.com\""), std::string::npos)
      << log;
}

}  // namespace
}  // namespace corvane::e2e
