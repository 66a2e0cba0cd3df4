/*
 * Checks ParseCommandLine against the defaults, every serve and report option, the help and
 * version forms and a list of refused command lines. Errors are matched by substrings of their
 * messages. It then checks that KeySet loads a keys file, reports bad keys by line, checks the
 * file's mode, and that BearerToken parses headers. Each test builds its own inputs. The KeySet
 * cases write files into a TempDir and set their mode with chmod before loading, because the mode
 * decides whether AddFile accepts them.
 */
#include "receiver/options.h"

#include <gtest/gtest.h>

#include "receiver/keys.h"
#include "util/temp_dir.h"

#include <sys/stat.h>

namespace corvane::receiver {
namespace {

// An empty argument list must give serve with every default. The second parse sets every serve
// option at once: --listen is given twice to show that the later one overwrites the earlier, and
// --key twice to show that keys add up.
TEST(OptionsTest, DefaultsAndEveryOption) {
  auto cl = ParseCommandLine({});
  ASSERT_TRUE(cl);
  EXPECT_EQ(cl->command, CommandLine::Command::kServe);
  EXPECT_EQ(cl->db_path, "corvane-receiver.db");
  EXPECT_EQ(cl->server.host, "127.0.0.1");
  EXPECT_EQ(cl->server.port, 8765);
  // 2097152 is 2 × 1024 × 1024, the default cap on a request's bytes.
  EXPECT_EQ(cl->server.settings.max_request_bytes, 2097152);

  // The seed given is 18446744073709551615, which is 2^64 − 1, so the parser must accept the whole
  // unsigned 64-bit range and not only the signed one.
  cl = ParseCommandLine({"serve", "--listen", "[::1]:0", "--db", "/tmp/x.db", "--key", "a",
                         "--key", "b", "--keys-file", "k.txt", "--allow-insecure-keys-file",
                         "--tls-cert", "c.pem", "--tls-key", "k.pem", "--max-connections", "9",
                         "--max-connections-per-address", "3", "--head-timeout-seconds", "4",
                         "--body-timeout-seconds", "5", "--idle-timeout-seconds", "6", "--poll-interval-seconds", "5",
                         "--batch-max", "10", "--max-request-bytes", "1000", "--fail-rate", "0.25",
                         "--drop-rate", "0.5", "--delay-ms", "0", "--seed", "18446744073709551615",
                         "--listen", "localhost:9000", "--db-connections", "3"});
  // The error's message is printed on failure, so the option at fault shows in the test log.
  ASSERT_TRUE(cl) << cl.error().message();
  EXPECT_EQ(cl->db_connections, 3);
  EXPECT_EQ(cl->server.host, "localhost");  // the later --listen wins
  EXPECT_EQ(cl->server.port, 9000);
  EXPECT_EQ(cl->db_path, "/tmp/x.db");
  EXPECT_EQ(cl->keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cl->keys_files, std::vector<std::string>{"k.txt"});
  EXPECT_TRUE(cl->allow_insecure_keys_file);
  EXPECT_EQ(cl->tls_cert, "c.pem");
  EXPECT_EQ(cl->tls_key, "k.pem");
  EXPECT_EQ(cl->server.limits.max_connections, 9);
  EXPECT_EQ(cl->server.limits.max_connections_per_address, 3);
  EXPECT_EQ(cl->server.limits.head_timeout_seconds, 4);
  EXPECT_EQ(cl->server.limits.body_timeout_seconds, 5);
  EXPECT_EQ(cl->server.limits.idle_timeout_seconds, 6);
  EXPECT_EQ(cl->server.settings.poll_interval_seconds, 5);
  EXPECT_EQ(cl->server.settings.batch_max, 10);
  EXPECT_EQ(cl->server.settings.max_request_bytes, 1000);
  EXPECT_DOUBLE_EQ(cl->server.faults.fail_rate, 0.25);
  EXPECT_DOUBLE_EQ(cl->server.faults.drop_rate, 0.5);
  EXPECT_EQ(cl->server.faults.seed, 18446744073709551615u);
  EXPECT_TRUE(cl->seed_given);

  // A bracketed IPv6 host is stored without its brackets, and port 0 is accepted.
  cl = ParseCommandLine({"--listen", "[::1]:0"});
  ASSERT_TRUE(cl);
  EXPECT_EQ(cl->server.host, "::1");
  EXPECT_EQ(cl->server.port, 0);

  cl = ParseCommandLine({"report", "--db", "r.db"});
  ASSERT_TRUE(cl);
  EXPECT_EQ(cl->command, CommandLine::Command::kReport);
  EXPECT_EQ(cl->db_path, "r.db");

  // Each of the three spellings, given alone, asks for the overview, so help_topic stays empty.
  for (const char* help : {"help", "-h", "--help"}) {
    cl = ParseCommandLine({help});
    ASSERT_TRUE(cl);
    EXPECT_EQ(cl->command, CommandLine::Command::kHelp);
    EXPECT_EQ(cl->help_topic, "");
  }
  // Each command has its own help.
  const std::vector<std::pair<std::vector<std::string>, std::string>> topics = {
      {{"serve", "--help"}, "serve"},  {{"report", "-h"}, "report"},
      {{"help", "report"}, "report"},  {{"--listen", "x:1", "--help"}, "serve"},
      {{"report", "--db", "x", "--help"}, "report"}};
  // The topic is the command in force when --help appears. It is an explicit serve or report, the
  // word after help, or serve when only serve options come before it.
  for (const auto& [args, topic] : topics) {
    cl = ParseCommandLine(args);
    ASSERT_TRUE(cl);
    EXPECT_EQ(cl->command, CommandLine::Command::kHelp);
    EXPECT_EQ(cl->help_topic, topic) << args[0];
  }
  // --version selects the version command wherever it appears, even after a command name.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"version"}, {"--version"}, {"serve", "--version"}, {"report", "--version"}}) {
    cl = ParseCommandLine(args);
    ASSERT_TRUE(cl);
    EXPECT_EQ(cl->command, CommandLine::Command::kVersion);
  }
}

// Each case must fail on its own. Two examples: an unbracketed IPv6 address with a port is
// refused, and a fail rate of 0.6 with a drop rate of 0.5 is refused because together they exceed
// 1. TLS needs both the certificate and the key.
TEST(OptionsTest, RefusesBadCommandLines) {
  const std::vector<std::vector<std::string>> cases = {
      {"frobnicate"},
      {"--nope"},
      {"--db"},
      {"--db", ""},
      {"report", "--key", "k"},  // serve options do not apply to report
      {"--listen", "8080"},
      {"--listen", ":8080"},
      {"--listen", "::1:8080"},
      {"--listen", "host:65536"},
      {"--listen", "host:-1"},
      {"--listen", "host:"},
      {"--fail-rate", "1.5"},
      {"--fail-rate", "-0.1"},
      {"--fail-rate", "nan"},
      {"--drop-rate", "half"},
      {"--fail-rate", "0.6", "--drop-rate", "0.5"},
      {"--delay-ms", "-1"},
      {"--batch-max", "0"},
      {"--poll-interval-seconds", "1.5"},
      {"--max-request-bytes", "2MB"},
      {"--seed", "-3"},
      {"--tls-cert", "c.pem"},  // without --tls-key
      {"--tls-key", "k.pem"},
      {"--max-connections", "0"},
      {"--max-connections-per-address", "100000"},
      {"--head-timeout-seconds", "0"},
      {"--db-connections", "0"},
      {"report", "--db-connections", "2"},  // the report needs one
      {"report", "--allow-insecure-keys-file"},
      {"version", "extra"},
      {"help", "nothing"},
  };
  for (const auto& args : cases) {
    auto cl = ParseCommandLine(args);
    // The first one or two words are printed, so a case that unexpectedly parses can be found.
    EXPECT_FALSE(cl) << args[0] << (args.size() > 1 ? " " + args[1] : "");
  }
}

// Viewer keys, viewer key files and --pricing are serve options, and --pricing is also a report
// option. The second parse fills the report's range, grouping, format and filters.
TEST(OptionsTest, DashboardAndReportViewOptions) {
  auto cl = ParseCommandLine({"--key", "k", "--viewer-key", "v", "--viewer-key-file", "viewers.txt",
                              "--pricing", "prices.txt"});
  ASSERT_TRUE(cl) << cl.error().message();
  EXPECT_EQ(cl->viewer_keys, std::vector<std::string>{"v"});
  EXPECT_EQ(cl->viewer_keys_files, std::vector<std::string>{"viewers.txt"});
  EXPECT_EQ(cl->pricing_file, "prices.txt");

  cl = ParseCommandLine({"report", "--from", "2025-01-01", "--to", "2025-01-31", "--by", "session",
                         "--format", "csv", "--machine", "3", "--model", "m", "--pricing", "p"});
  ASSERT_TRUE(cl) << cl.error().message();
  EXPECT_EQ(cl->from_day, "2025-01-01");
  EXPECT_EQ(cl->to_day, "2025-01-31");
  EXPECT_EQ(cl->by, "session");
  EXPECT_EQ(cl->format, "csv");
  EXPECT_EQ(cl->machine_id, 3);
  EXPECT_EQ(cl->model, "m");
  EXPECT_EQ(cl->pricing_file, "p");

  // Each bad case is matched by a substring of its message, so messages can grow without breaking
  // the test. The list also shows that options of one command are refused by name under the other.
  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{"report", "--from", "2025-1-1"}, "--from takes a day such as 2025-01-31"},
      {{"report", "--from", "2025-02-01", "--to", "2025-01-31"}, "--from comes after --to"},
      {{"report", "--by", "team"}, "--by takes day, person, machine"},
      {{"report", "--format", "xml", "--by", "day"}, "--format takes text, json or csv"},
      {{"report", "--format", "json"}, "--format json needs --by"},
      {{"report", "--machine", "0"}, "--machine takes a whole number from 1"},
      {{"report", "--viewer-key", "v"}, "unknown option \"--viewer-key\" for report"},
      {{"serve", "--by", "day"}, "unknown option \"--by\" for serve"},
      {{"report", "--pricing", ""}, "--pricing needs a path"},
  };
  for (const auto& [args, error] : bad) {
    auto r = ParseCommandLine(args);
    // args[1] is printed, not args[0], because every case starts with its command word.
    ASSERT_FALSE(r) << args[1];
    EXPECT_NE(r.error().message().find(error), std::string::npos) << r.error().message();
  }
}

// The keys file mixes comment lines, a blank line, surrounding spaces, a CRLF ending, tab- and
// space-separated labels, and a commented-out key that must not be read, so exactly three keys
// load.
TEST(KeySetTest, KeysFileAndChecks) {
  TempDir dir;
  const std::string alpha = "alpha-0123456789abcdef", beta = "beta-0123456789abcdef";
  std::string path = dir.Write("keys", "# team keys\n\n  " + alpha + "  \r\n" + beta +
                                           "\talice@example.com \n" + "#gamma-0123456789abcdef\n" +
                                           "gamma-0123456789abcdef   Platform team\n");
  // The file is made readable by its owner alone first, since a file that others can read is
  // refused unless that is allowed.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  KeySet keys;
  ASSERT_TRUE(keys.AddFile(path));
  EXPECT_EQ(keys.size(), 3u);
  auto owner = keys.Find(alpha);
  ASSERT_TRUE(owner);
  // A key with no label gets an empty label, and its Name falls back to "key " plus its
  // 16-character KeyId.
  EXPECT_EQ(owner->label, "");
  EXPECT_EQ(owner->id, KeyId(alpha));
  EXPECT_EQ(owner->id.size(), 16u);
  EXPECT_EQ(owner->Name(), "key " + owner->id);
  EXPECT_EQ(keys.Find(beta)->label, "alice@example.com");
  EXPECT_EQ(keys.Find("gamma-0123456789abcdef")->label, "Platform team");
  // Matching is exact. The commented line's text, the key without its first character, the key
  // with an extra character and the empty string are each refused.
  EXPECT_FALSE(keys.Accepts("#gamma-0123456789abcdef"));
  EXPECT_FALSE(keys.Accepts(alpha.substr(1)));
  EXPECT_FALSE(keys.Accepts(alpha + "a"));
  EXPECT_FALSE(keys.Accepts(""));

  // A missing file fails with an error that IsNotExist recognises, not with a parse error.
  auto missing = keys.AddFile(dir.Join("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist()) << missing.error().message();

  // Bad keys are reported by line, without the key itself.
  struct Case {
    std::string content;
    std::string message;
  };
  // Each bad file must name the line at fault. A 6-character key is too short, a repeated key is
  // refused even with a different label, and a control character in a label is refused.
  const Case bad[] = {
      {alpha + "\nsecret\n", "line 2: an API key is 6 characters long; keys need at least 16"},
      {alpha + "\n" + alpha + " again\n", "line 2: an API key is given twice"},
      {"secret-0123456789abcdef label\x01\n", "line 1: a key's label contains a control"},
  };
  // Each case rewrites the same file and loads it into a fresh KeySet. Every case's key contains
  // "secret", so the last check proves that the key text never appears in the message.
  for (const Case& c : bad) {
    std::string file = dir.Write("bad", c.content);
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    auto st = KeySet().AddFile(file);
    ASSERT_FALSE(st) << c.content;
    EXPECT_NE(st.error().message().find(c.message), std::string::npos) << st.error().message();
    EXPECT_EQ(st.error().message().find("secret"), std::string::npos) << st.error().message();
  }

  // A file that others may read is refused unless allowed.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  // At mode 0644 loading fails with a message that names the mode and the flag that allows it.
  // Passing allow_insecure then loads the same file.
  auto open = KeySet().AddFile(path);
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().message().find("mode 0644"), std::string::npos) << open.error().message();
  EXPECT_NE(open.error().message().find("--allow-insecure-keys-file"), std::string::npos);
  EXPECT_TRUE(KeySet().AddFile(path, /*allow_insecure=*/true));

  // BearerToken matches the scheme regardless of case and drops trailing spaces from the token. It
  // returns empty for a missing token, for another scheme, and when no space follows the scheme.
  EXPECT_EQ(BearerToken("Bearer abc"), "abc");
  EXPECT_EQ(BearerToken("bEaReR abc "), "abc");
  EXPECT_EQ(BearerToken("Bearer"), "");
  EXPECT_EQ(BearerToken("Basic abc"), "");
  EXPECT_EQ(BearerToken("Bearerabc"), "");
}

}  // namespace
}  // namespace corvane::receiver
