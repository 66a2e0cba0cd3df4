#include "receiver/options.h"

#include <gtest/gtest.h>

#include "receiver/keys.h"
#include "util/temp_dir.h"

namespace corvane::receiver {
namespace {

TEST(OptionsTest, DefaultsAndEveryOption) {
  auto cl = ParseCommandLine({});
  ASSERT_TRUE(cl);
  EXPECT_EQ(cl->command, CommandLine::Command::kServe);
  EXPECT_EQ(cl->db_path, "corvane-receiver.db");
  EXPECT_EQ(cl->server.host, "127.0.0.1");
  EXPECT_EQ(cl->server.port, 8765);
  EXPECT_EQ(cl->server.settings.max_request_bytes, 2097152);

  cl = ParseCommandLine({"serve", "--listen", "[::1]:0", "--db", "/tmp/x.db", "--key", "a",
                         "--key", "b", "--keys-file", "k.txt", "--poll-interval-seconds", "5",
                         "--batch-max", "10", "--max-request-bytes", "1000", "--fail-rate", "0.25",
                         "--drop-rate", "0.5", "--delay-ms", "0", "--seed", "18446744073709551615",
                         "--listen", "localhost:9000"});
  ASSERT_TRUE(cl) << cl.error().message();
  EXPECT_EQ(cl->server.host, "localhost");  // the later --listen wins
  EXPECT_EQ(cl->server.port, 9000);
  EXPECT_EQ(cl->db_path, "/tmp/x.db");
  EXPECT_EQ(cl->keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cl->keys_files, std::vector<std::string>{"k.txt"});
  EXPECT_EQ(cl->server.settings.poll_interval_seconds, 5);
  EXPECT_EQ(cl->server.settings.batch_max, 10);
  EXPECT_EQ(cl->server.settings.max_request_bytes, 1000);
  EXPECT_DOUBLE_EQ(cl->server.faults.fail_rate, 0.25);
  EXPECT_DOUBLE_EQ(cl->server.faults.drop_rate, 0.5);
  EXPECT_EQ(cl->server.faults.seed, 18446744073709551615u);
  EXPECT_TRUE(cl->seed_given);

  cl = ParseCommandLine({"--listen", "[::1]:0"});
  ASSERT_TRUE(cl);
  EXPECT_EQ(cl->server.host, "::1");
  EXPECT_EQ(cl->server.port, 0);

  cl = ParseCommandLine({"report", "--db", "r.db"});
  ASSERT_TRUE(cl);
  EXPECT_EQ(cl->command, CommandLine::Command::kReport);
  EXPECT_EQ(cl->db_path, "r.db");

  for (const char* help : {"help", "-h", "--help"}) {
    cl = ParseCommandLine({help});
    ASSERT_TRUE(cl);
    EXPECT_EQ(cl->command, CommandLine::Command::kHelp);
  }
}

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
  };
  for (const auto& args : cases) {
    auto cl = ParseCommandLine(args);
    EXPECT_FALSE(cl) << args[0] << (args.size() > 1 ? " " + args[1] : "");
  }
}

TEST(KeySetTest, KeysFileAndChecks) {
  TempDir dir;
  std::string path = dir.Write("keys", "# team keys\n\n  alpha  \r\nbeta\n#gamma\n");
  KeySet keys;
  ASSERT_TRUE(keys.AddFile(path));
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_TRUE(keys.Accepts("alpha"));
  EXPECT_TRUE(keys.Accepts("beta"));
  EXPECT_FALSE(keys.Accepts("#gamma"));
  EXPECT_FALSE(keys.Accepts("alph"));
  EXPECT_FALSE(keys.Accepts("alphaa"));
  EXPECT_FALSE(keys.Accepts(""));

  auto missing = keys.AddFile(dir.Join("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
  // A bad key is reported by line, without the key itself.
  std::string bad = dir.Write("bad", "ok-key\nsecret with space\n");
  auto st = KeySet().AddFile(bad);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("line 2"), std::string::npos);
  EXPECT_EQ(st.error().message().find("secret"), std::string::npos);

  EXPECT_EQ(BearerToken("Bearer abc"), "abc");
  EXPECT_EQ(BearerToken("bEaReR abc "), "abc");
  EXPECT_EQ(BearerToken("Bearer"), "");
  EXPECT_EQ(BearerToken("Basic abc"), "");
  EXPECT_EQ(BearerToken("Bearerabc"), "");
}

}  // namespace
}  // namespace corvane::receiver
