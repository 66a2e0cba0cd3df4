/*
 * Tests the agent directory and config.json with HOME pointed at a temporary folder, so Dir, Load
 * and Save all work under it. Load is checked for the not-enrolled case, for defaults and lenient
 * key matching, and against a list of contents it must reject as corrupt. Save is checked for the
 * exact bytes it writes, its file modes, and keeping the old file when the directory cannot be
 * written. MaskedKey is checked on both sides of ten characters.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "util/temp_dir.h"

namespace corvane::config {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  // Each test gets its own HOME, so the agent directory ~/.corvane resolves inside that test's
  // temporary folder.
  void SetUp() override { setenv("HOME", home_.path().c_str(), 1); }
  std::string AgentDir() const { return home_.Join(".corvane"); }
  void WriteConfig(std::string_view text) { home_.Write(".corvane/config.json", text); }
  TempDir home_;
};

int ModeOf(const std::string& path) {
  struct stat st;
  // Only the permission bits are compared, and -1 marks a missing path, which lets a test assert
  // that config.json.tmp is gone after Save.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

TEST_F(ConfigTest, LoadWithoutConfigIsNotEnrolledAndCreatesDir) {
  auto c = Load();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "not enrolled yet \xE2\x80\x94 run: corvane-agent enroll --key <API_KEY>");
  // Load creates the agent directory, with mode 0700, even though it then fails.
  EXPECT_EQ(ModeOf(AgentDir()), 0700);
  auto again = Dir();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, AgentDir());
}

TEST_F(ConfigTest, DefaultsAndConventions) {
  struct Case {
    const char* text;
    int64_t poll, batch, bytes;
    const char* endpoint;
  } cases[] = {
      {"{}", 60, 200, 2097152, "https://ingest.corvane.dev"},
      {R"({"poll_seconds":null,"batch_max":null,"endpoint":null})", 60, 200, 2097152,
       "https://ingest.corvane.dev"},
      {R"({"poll_seconds":-5,"batch_max":0,"max_request_bytes":-1})", 60, 200, 2097152,
       "https://ingest.corvane.dev"},
      {R"({"POLL_SECONDS":1,"Endpoint":"http://x","unknown":[1,{"a":2}]})", 1, 200, 2097152,
       "http://x"},
  };
  // Null and non-positive numbers fall back to the defaults. Key names match regardless of case,
  // so POLL_SECONDS sets PollSeconds, and unknown members of any shape are skipped.
  for (const auto& c : cases) {
    WriteConfig(c.text);
    auto cfg = Load();
    ASSERT_TRUE(cfg) << c.text << ": " << cfg.error().message();
    EXPECT_EQ(cfg->PollSeconds, c.poll) << c.text;
    EXPECT_EQ(cfg->BatchMax, c.batch) << c.text;
    EXPECT_EQ(cfg->MaxRequestBytes, c.bytes) << c.text;
    EXPECT_EQ(cfg->Endpoint, c.endpoint) << c.text;
    EXPECT_EQ(cfg->APIKey, "");
    EXPECT_EQ(cfg->MachineID, 0);
    EXPECT_FALSE(cfg->RedactPaths);
  }
}

TEST_F(ConfigTest, CorruptFiles) {
  // 100000 nested brackets under one key must still come back as the corrupt error.
  const std::string deep = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  const std::string bad[] = {"", "{", "[]", "null x", R"({"poll_seconds":60.5})",
                             R"({"poll_seconds":"60"})", R"({"machine_id":1e3})",
                             R"({"machine_id":99999999999999999999})", R"({"redact_paths":"yes"})",
                             "\xEF\xBB\xBF{}", R"({"api_key":1})", deep};
  for (const std::string& text : bad) {
    WriteConfig(text);
    auto cfg = Load();
    ASSERT_FALSE(cfg) << text.substr(0, 80);
    EXPECT_TRUE(cfg.error().message().starts_with("config.json is corrupt: ")) << cfg.error().message();
  }
  // A trailing carriage return and line feed after the object are accepted, and so is a bare null.
  WriteConfig("{\"api_key\":\"k\"}\r\n");
  EXPECT_TRUE(Load());
  WriteConfig("null");
  EXPECT_TRUE(Load());
}

TEST_F(ConfigTest, SaveWritesExactFileAndReplacesSafely) {
  Config c;
  c.APIKey = "ck_live_1234567890";
  c.MachineID = 42;
  c.ClaudeDir = "/home/u/a&b";
  ASSERT_TRUE(c.Save());
  EXPECT_EQ(c.PollSeconds, 60);  // defaults land in the caller's record too
  std::string want =
      "{\n"
      "  \"api_key\": \"ck_live_1234567890\",\n"
      "  \"endpoint\": \"https://ingest.corvane.dev\",\n"
      "  \"machine_id\": 42,\n"
      "  \"claude_dir\": \"/home/u/a\\u0026b\",\n"
      "  \"redact_paths\": false,\n"
      "  \"poll_seconds\": 60,\n"
      "  \"batch_max\": 200,\n"
      "  \"max_request_bytes\": 2097152\n"
      "}";
  EXPECT_EQ(home_.Read(".corvane/config.json"), want);
  EXPECT_EQ(ModeOf(AgentDir() + "/config.json"), 0600);
  EXPECT_EQ(ModeOf(AgentDir() + "/config.json.tmp"), -1);

  // An empty ClaudeDir is left out of the file entirely rather than written as an empty string.
  c.ClaudeDir.clear();
  c.MachineID = 43;
  ASSERT_TRUE(c.Save());
  auto loaded = Load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->MachineID, 43);
  EXPECT_EQ(home_.Read(".corvane/config.json").find("claude_dir"), std::string::npos);

  // A read-only agent directory: the save fails and the old file remains.
  if (::geteuid() != 0) {
    ::chmod(AgentDir().c_str(), 0500);
    // This part is skipped as root, because the directory's mode does not stop root's writes.
    c.MachineID = 44;
    EXPECT_FALSE(c.Save());
    ::chmod(AgentDir().c_str(), 0700);
    EXPECT_EQ(Load()->MachineID, 43);
  }
}

TEST_F(ConfigTest, DirFailsWhenAFileIsInTheWay) {
  home_.Write(".corvane", "not a directory");
  auto d = Dir();
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().message().starts_with("cannot create " + AgentDir() + ": "))
      << d.error().message();
}

TEST(MaskedKeyTest, Table) {
  EXPECT_EQ(MaskedKey(""), "(unset)");
  // Keys of up to ten characters become ten asterisks whatever their length. The eleven-character
  // key keeps its first six and last four characters around six asterisks.
  EXPECT_EQ(MaskedKey("a"), "**********");
  EXPECT_EQ(MaskedKey("0123456789"), "**********");
  EXPECT_EQ(MaskedKey("0123456789a"), "012345******789a");
}

}  // namespace
}  // namespace corvane::config
