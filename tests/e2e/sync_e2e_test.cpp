// The main job as a user runs it: `once`, `run`, `enroll` and `doctor` as the
// real binary, with a temporary HOME, a temporary Claude directory and an
// in-process fake service.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <set>

#include "agent_runner.h"
#include "uploader/fake_service.h"
#include "util/temp_dir.h"

namespace corvane::e2e {
namespace {

using uploader::testing::FakeResponse;
using uploader::testing::FakeService;
using uploader::testing::RecordedRequest;

// A transcript line of an API response. Each response here is one line
// unless the test writes several lines with the same message id.
std::string Assistant(const std::string& session, const std::string& msg, const std::string& ts,
                      int in, int out, const std::string& content = "[]",
                      const std::string& cwd = "/work/proj") {
  // Builds one complete JSON line ending in a line feed, so calls concatenate into a transcript.
  // The tests expect msg to come back as the turn's dedup_key and "req_" + msg as its request_id,
  // with in and out as the input and output tokens and both cache counts zero.
  return R"({"type":"assistant","sessionId":")" + session + R"(","requestId":"req_)" + msg +
         R"(","timestamp":")" + ts + R"(","cwd":")" + cwd +
         R"(","entrypoint":"cli","message":{"id":")" + msg +
         R"(","model":"claude-test","role":"assistant","usage":{"input_tokens":)" +
         std::to_string(in) + R"(,"output_tokens":)" + std::to_string(out) +
         R"(,"cache_creation_input_tokens":0,"cache_read_input_tokens":0},"content":)" + content +
         "}}\n";
}

// content is inserted as raw JSON, so callers pass either a quoted string such as "\"hi\"" or an
// array of blocks.
std::string User(const std::string& session, const std::string& ts, const std::string& content) {
  return R"({"type":"user","sessionId":")" + session + R"(","timestamp":")" + ts +
         R"(","message":{"role":"user","content":)" + content + "}}\n";
}

// Every dedup_key in a request body, in order.
std::vector<std::string> DedupKeys(const std::string& body) {
  // Captures only the string value after each "dedup_key" in the body; the pattern is built once
  // because it is static.
  static const std::regex kKey(R"re("dedup_key":"([^"]*)")re");
  std::vector<std::string> keys;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), kKey); it != std::sregex_iterator(); ++it) {
    keys.push_back((*it)[1]);
  }
  return keys;
}

// CORVANE_CRON_BIN names the wrapper binary when set; otherwise the bare name is used.
std::string CronBinary() {
  const char* bin = std::getenv("CORVANE_CRON_BIN");
  return bin ? bin : "corvane-cron";
}

FakeResponse Reply(int status, std::string body) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Each test gets a fresh HOME with a config already enrolled against its own in-process fake
// service. It also gets an empty projects tree and a stub claude first on PATH that prints a
// version.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    claude_ = home_.Join(".claude");
    ::mkdir(claude_.c_str(), 0755);
    ::mkdir((claude_ + "/projects").c_str(), 0755);
    // batch_max 200 keeps each test's turns in one batch unless the test rewrites the config.
    WriteConfig(200);
    // The stub's output is where the 2.0.14 in heartbeat, enrol and doctor output comes from.
    InstallClaude("echo '2.0.14 (Claude Code)'");
  }

  void WriteConfig(int batch_max, const std::string& extra = "") {
    // extra is pasted just before the closing brace, so it must begin with a comma. poll_seconds 1
    // lets a run loop cycle several times within a short timeout.
    home_.Write(".corvane/config.json",
                R"({"api_key":"ck_test_key_123456","endpoint":")" + svc_.BaseURL() +
                    R"(","machine_id":42,"poll_seconds":1,"batch_max":)" +
                    std::to_string(batch_max) + extra + "}");
  }

  void InstallClaude(const std::string& script) {
    // Written into bin_, which Agent puts first on PATH, so this script is the claude the agent
    // runs.
    std::string p = bin_.Write("claude", "#!/bin/sh\n" + script + "\n");
    ::chmod(p.c_str(), 0755);
  }

  std::string Transcript(const std::string& name, const std::string& content, time_t mtime = 0) {
    std::string p = home_.Write(".claude/projects/" + name, content);
    // mtime 0 keeps the write time. A fixed mtime gives state.json a known value to check, such as
    // "mtime": 1000.
    if (mtime != 0) {
      struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
      ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    }
    return p;
  }

  // `once` and `run` get --quiet-period 0 unless a test chooses its own
  // (quiet_period_ empty: none given): these tests write transcripts that
  // are finished, however recently they were written.
  RunResult Agent(std::vector<std::string> args, std::optional<double> timeout = {},
                  const std::string& stdin_text = "") {
    // An empty quiet_period_ passes no flag at all, leaving the agent's own default.
    if (!args.empty() && (args[0] == "once" || args[0] == "run") && !quiet_period_.empty()) {
      args.push_back("--quiet-period");
      args.push_back(quiet_period_);
    }
    RunOptions o;
    o.stdin_text = stdin_text;
    o.env["HOME"] = home_.path();
    o.env["PATH"] = bin_.path() + ":/usr/bin:/bin";
    o.env["CORVANE_TEST_NO_BACKOFF"] = "1";
    // Fixes the time zone so times the agent formats do not depend on the machine running the
    // test.
    o.env["TZ"] = "UTC";
    o.timeout_seconds = timeout;
    return RunAgent(args, o);
  }

  std::vector<RecordedRequest> Ingests() { return svc_.RequestsTo("/api/v1/ingest"); }
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const auto& r : svc_.Requests()) out.push_back(r.path);
    return out;
  }
  std::string StateJson() { return home_.Read(".corvane/state.json"); }
  // Finds the file's quoted entry in state.json, then the first "last_offset": after it, and reads
  // the number 15 characters on (the length of that key text, its quotes, colon and space). It
  // returns -1 when the file has no entry. It relies on the pretty-printed spacing of the state
  // file.
  int64_t Offset(const std::string& path) {
    std::string s = StateJson();
    size_t at = s.find("\"" + path + "\"");
    if (at == std::string::npos) return -1;
    size_t off = s.find("\"last_offset\": ", at);
    return std::stoll(s.substr(off + 15));
  }

  TempDir home_;
  TempDir bin_;
  std::string claude_;
  FakeService svc_;
  std::string quiet_period_ = "0";
};

TEST_F(SyncTest, FirstCycleSendsOneBatchAndSavesState) {
  std::string a = Transcript(
      "p1/a.jsonl",
      Assistant("s1", "msg_1", "2025-01-01T00:00:01.000Z", 10, 5,
                R"([{"type":"tool_use","id":"tu_1","name":"Bash","input":{"command":"ls"}}])") +
          User("s1", "2025-01-01T00:00:01.250Z",
               R"([{"type":"tool_result","tool_use_id":"tu_1","content":"ok","is_error":true}])") +
          R"({"type":"summary","summary":"x"})" "\n",
      1000);
  std::string b = Transcript("b.jsonl", User("s2", "2025-01-01T00:00:00Z", "\"hello\""), 2000);

  RunResult r = Agent({"once"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 0);
  // The 4 lines are the assistant, user and summary lines of a and the one user line of b. They
  // yield one turn, and its single tool call gets its result from the following user line.
  EXPECT_EQ(r.out,
            "files=2 changed=2 lines=4 turns=1 tools=1 | accepted=1 duplicates=0 rejected=0\n");
  // Each cycle reports backfill status as running, ingests, reports status complete, and then
  // sends a heartbeat.
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/api/v1/backfill/status", "/api/v1/ingest",
                                               "/api/v1/backfill/status", "/api/v1/heartbeat"}));
  auto reqs = svc_.Requests();
  EXPECT_EQ(reqs[0].body, R"({"files_done":0,"files_total":2,"status":"running"})");
  EXPECT_EQ(reqs[2].body, R"({"files_done":2,"files_total":2,"status":"complete"})");
  EXPECT_EQ(reqs[3].body, R"({"agent_version":"0.1.0","claude_code_version":"2.0.14"})");
  EXPECT_EQ(reqs[1].Header("Content-Encoding"), "gzip");
  EXPECT_EQ(reqs[1].Header("X-Machine-Id"), "42");

  std::string body = reqs[1].body;
  std::smatch m;
  // The batch id is digits followed by "-1"; only the rest of the body is compared exactly.
  ASSERT_TRUE(std::regex_match(body, m, std::regex(R"re(\{"batch_id":"(\d+)-1",(.*))re")));
  // duration_ms 250 is the gap from the assistant line at 00:00:01.000 to the tool result at
  // 00:00:01.250. The session's started_at and ended_at both come from the assistant line alone.
  EXPECT_EQ(m[2].str(),
            R"("machine_id":42,"agent_version":"0.1.0","sessions":[{"session_uuid":"s1",)"
            R"("project_path":"/work/proj","started_at":"2025-01-01T00:00:01.000Z",)"
            R"("ended_at":"2025-01-01T00:00:01.000Z","source":"interactive","entrypoint":"cli",)"
            R"("turns":[{"dedup_key":"msg_1","request_id":"req_msg_1",)"
            R"("occurred_at":"2025-01-01T00:00:01.000Z","model":"claude-test","input_tokens":10,)"
            R"("output_tokens":5,"cache_write_tokens":0,"cache_read_tokens":0,"source_lines":1,)"
            R"("tool_calls":[{"tool_use_id":"tu_1","tool_name":"Bash",)"
            R"("occurred_at":"2025-01-01T00:00:01.000Z","duration_ms":250,"is_error":true,)"
            R"("result_bytes":4}]}]}]})");

  struct stat sa, sb;
  ASSERT_EQ(::stat(a.c_str(), &sa), 0);
  ASSERT_EQ(::stat(b.c_str(), &sb), 0);
  // Each offset reaches the file's full size, because every line was complete.
  EXPECT_EQ(Offset(a), sa.st_size);
  EXPECT_EQ(Offset(b), sb.st_size);
  EXPECT_NE(StateJson().find("\"mtime\": 1000"), std::string::npos);

  // Nothing new: no ingest, entries rewritten, status and heartbeat still go.
  svc_.ClearRequests();
  r = Agent({"once"});
  EXPECT_EQ(r.out,
            "files=2 changed=0 lines=0 turns=0 tools=0 | accepted=0 duplicates=0 rejected=0\n");
  EXPECT_EQ(Ingests().size(), 0u);
  // Three requests: the two status reports and the heartbeat, but no ingest.
  EXPECT_EQ(Paths().size(), 3u);
}

TEST_F(SyncTest, ResumesAfterAppendsAndWaitsForUnfinishedLines) {
  // Over 1 KiB, so that appending keeps the fingerprint.
  std::string first;
  for (int i = 0; i < 8; ++i) {
    first += Assistant("s1", "m" + std::to_string(i), "2025-01-01T00:00:0" + std::to_string(i) + "Z", 1, 1);
  }
  std::string path = Transcript("t.jsonl", first);
  ASSERT_EQ(Agent({"once"}).code, 0);
  EXPECT_EQ(Offset(path), static_cast<int64_t>(first.size()));

  std::string next = Assistant("s1", "m8", "2025-01-01T00:00:08Z", 1, 1);
  std::string partial = Assistant("s1", "m9", "2025-01-01T00:00:09Z", 1, 1);
  partial.pop_back();  // Claude Code is still writing this line
  // Writes the eight old lines, one new complete line, and the first 40 bytes of an unfinished
  // one.
  home_.Write(".claude/projects/t.jsonl", first + next + partial.substr(0, 40));
  svc_.ClearRequests();
  RunResult r = Agent({"once"});
  EXPECT_EQ(r.out, "files=1 changed=1 lines=1 turns=1 tools=0 | accepted=1 duplicates=0 rejected=0\n");
  ASSERT_EQ(Ingests().size(), 1u);
  EXPECT_EQ(DedupKeys(Ingests()[0].body), std::vector<std::string>{"m8"});
  // The offset stops at the end of the last complete line, so the fragment is read again on the
  // next cycle.
  EXPECT_EQ(Offset(path), static_cast<int64_t>(first.size() + next.size()));

  // Still unfinished: parsed again, nothing consumed.
  svc_.ClearRequests();
  r = Agent({"once"});
  // changed=1 because the file still extends past the saved offset, but lines=0 because only the
  // fragment lies beyond it.
  EXPECT_EQ(r.out, "files=1 changed=1 lines=0 turns=0 tools=0 | accepted=0 duplicates=0 rejected=0\n");
  EXPECT_EQ(Ingests().size(), 0u);

  // The unfinished line, now whole with its line feed.
  home_.Write(".claude/projects/t.jsonl", first + next + partial + "\n");
  svc_.ClearRequests();
  r = Agent({"once"});
  EXPECT_EQ(r.out, "files=1 changed=1 lines=1 turns=1 tools=0 | accepted=1 duplicates=0 rejected=0\n");
  EXPECT_EQ(DedupKeys(Ingests()[0].body), std::vector<std::string>{"m9"});
}

TEST_F(SyncTest, ShrunkOrReplacedTranscriptIsReadFromTheStart) {
  std::string big;
  for (int i = 0; i < 10; ++i) big += Assistant("s", "a" + std::to_string(i), "2025-01-01T00:00:00Z", 1, 1);
  std::string path = Transcript("t.jsonl", big);
  ASSERT_EQ(Agent({"once"}).code, 0);

  // Cut short.
  std::string small = Assistant("s", "b0", "2025-01-01T00:00:00Z", 1, 1);
  // small is shorter than the saved offset, so reading must restart from byte 0.
  home_.Write(".claude/projects/t.jsonl", small);
  svc_.ClearRequests();
  ASSERT_EQ(Agent({"once"}).code, 0);
  // Only b0 is sent, and the offset becomes the new file's size.
  EXPECT_EQ(DedupKeys(Ingests().at(0).body), std::vector<std::string>{"b0"});
  EXPECT_EQ(Offset(path), static_cast<int64_t>(small.size()));

  // Replaced by a longer file with another beginning.
  std::string replaced;
  for (int i = 0; i < 12; ++i) replaced += Assistant("s", "c" + std::to_string(i), "2025-01-01T00:00:00Z", 1, 1);
  // The replacement is longer than the saved offset of one line, but its first bytes differ, so
  // all 12 turns are expected.
  home_.Write(".claude/projects/t.jsonl", replaced);
  svc_.ClearRequests();
  ASSERT_EQ(Agent({"once"}).code, 0);
  EXPECT_EQ(DedupKeys(Ingests().at(0).body).size(), 12u);
}

TEST_F(SyncTest, LimitDryRunAndRedaction) {
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    // f0 has an empty cwd; f1 and f2 use /a&b, so f2, sent in the second run, is the one that
    // shows the redaction.
    paths.push_back(Transcript("f" + std::to_string(i) + ".jsonl",
                               Assistant("s" + std::to_string(i), "m" + std::to_string(i),
                                         "2025-01-01T00:00:00Z", 1, 1, "[]", i == 0 ? "" : "/a&b"),
                               1000 + i));
  }
  // --limit 2 takes two of the three files. The dry run sends nothing, yet still saves offsets for
  // the files it read.
  RunResult r = Agent({"once", "--dry-run", "--limit", "2"});
  EXPECT_EQ(r.out, "files=2 changed=2 lines=2 turns=2 tools=0 | accepted=0 duplicates=0 rejected=0\n");
  EXPECT_TRUE(svc_.Requests().empty());
  EXPECT_GT(Offset(paths[0]), 0);
  // -1 means the third file has no entry in the state at all.
  EXPECT_EQ(Offset(paths[2]), -1);

  // The dry run's lines are not sent later; the third file is, redacted.
  r = Agent({"once", "--redact-paths"});
  // changed=1 because the dry run's saved offsets leave only f2 to read.
  EXPECT_EQ(r.out, "files=3 changed=1 lines=1 turns=1 tools=0 | accepted=1 duplicates=0 rejected=0\n");
  ASSERT_EQ(Ingests().size(), 1u);
  std::string body = Ingests()[0].body;
  EXPECT_EQ(DedupKeys(body), std::vector<std::string>{"m2"});
  // The path becomes "redacted:" plus 16 hex digits. Neither the plain path nor its JSON-escaped
  // form may appear anywhere in the body.
  EXPECT_TRUE(std::regex_search(body, std::regex(R"re("project_path":"redacted:[0-9a-f]{16}","path_redacted":true)re")))
      << body;
  EXPECT_EQ(body.find("/a&b"), std::string::npos);
  EXPECT_EQ(body.find("a\\u0026b"), std::string::npos);
  auto reqs = svc_.RequestsTo("/api/v1/backfill/status");
  // files_done counts all three files, including the two finished by the dry run.
  EXPECT_EQ(reqs.back().body, R"({"files_done":3,"files_total":3,"status":"complete"})");
}

TEST_F(SyncTest, ServiceDownLosesNothing) {
  WriteConfig(200, "");
  std::string cfg = home_.Read(".corvane/config.json");
  // Points the endpoint at ClosedPort(), so every request fails with a network error.
  home_.Write(".corvane/config.json",
              std::regex_replace(cfg, std::regex("http://127\\.0\\.0\\.1:\\d+"),
                                 "http://127.0.0.1:" + std::to_string(uploader::testing::ClosedPort())));
  std::string with_turns = Transcript("a.jsonl", Assistant("s", "m1", "2025-01-01T00:00:00Z", 1, 1), 1000);
  std::string without = Transcript("b.jsonl", User("s", "2025-01-01T00:00:00Z", "\"hi\""), 2000);
  RunResult r = Agent({"once"});
  EXPECT_EQ(r.code, 0);
  // A failed cycle prints no summary and exactly one line on standard error, yet still exits 0.
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("poll failed: network: ")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  // The file with a turn keeps no offset and will be read again. The file with only a user line
  // had nothing to send, so its offset is saved anyway.
  EXPECT_EQ(Offset(with_turns), -1);
  EXPECT_GT(Offset(without), 0);
}

TEST_F(SyncTest, GarbageAnswerFailsTheCycleAndTheNextOneSendsEverything) {
  Transcript("a.jsonl", Assistant("s", "m1", "2025-01-01T00:00:00Z", 1, 1));
  FakeResponse html;
  html.status = 200;
  html.body = "<html>oops</html>";
  html.content_type = "text/html";
  // Only ingest gets an HTML body with status 200. Returning nullopt leaves every other path to
  // the fake service's default reply.
  svc_.SetHandler([&](const RecordedRequest& req) -> std::optional<FakeResponse> {
    if (req.path == "/api/v1/ingest") return html;
    return std::nullopt;
  });
  RunResult r = Agent({"once"});
  // A 200 whose body is not the expected JSON fails the cycle, and the message quotes the body.
  EXPECT_EQ(r.err, "poll failed: bad response from /api/v1/ingest (HTTP 200): <html>oops</html>\n");
  EXPECT_EQ(r.code, 0);
  // nullptr restores the default replies for every path.
  svc_.SetHandler(nullptr);
  r = Agent({"once"});
  // The failed cycle committed nothing, so the same turn is sent and accepted now.
  EXPECT_EQ(r.out, "files=1 changed=1 lines=1 turns=1 tools=0 | accepted=1 duplicates=0 rejected=0\n");
}

// Uploads fail in the middle of a cycle over several transcripts: nothing is
// lost, and no saved offset runs ahead of what the service accepted.
TEST_F(SyncTest, NoTurnLostWhenAnUploadFailsMidCycle) {
  // With batch_max 2 and two turns in each of five files, the cycle needs several ingest calls,
  // and the handler refuses the third.
  WriteConfig(2);
  std::map<std::string, std::vector<std::string>> keys_of;  // path -> dedup keys
  for (int f = 0; f < 5; ++f) {
    std::string content;
    for (int t = 0; t < 2; ++t) {
      std::string key = "f" + std::to_string(f) + "t" + std::to_string(t);
      content += Assistant("s" + std::to_string(f), key, "2025-01-01T00:00:00Z", 1, 1);
      keys_of[home_.Join(".claude/projects/f" + std::to_string(f) + ".jsonl")].push_back(key);
    }
    Transcript("f" + std::to_string(f) + ".jsonl", content, 1000 + f);
  }
  int ingest_calls = 0;
  std::set<std::string> accepted;
  svc_.SetHandler([&](const RecordedRequest& req) -> std::optional<FakeResponse> {
    if (req.path != "/api/v1/ingest") return std::nullopt;
    // The refused call's keys are never added to accepted, so any file committed with them fails
    // the check below.
    if (++ingest_calls == 3) return Reply(400, R"({"ok":false,"error":{"code":"bad","message":"no"}})");
    for (const auto& k : DedupKeys(req.body)) accepted.insert(k);
    return std::nullopt;
  });
  RunResult r = Agent({"once"});
  // The code and message from the 400 body make up the error text "bad: no".
  EXPECT_EQ(r.err, "poll failed: bad: no\n");
  for (const auto& [path, keys] : keys_of) {
    // Any file with a saved offset must have all of its keys accepted. A file without an offset is
    // left for the next cycle.
    if (Offset(path) > 0) {
      for (const auto& k : keys) EXPECT_TRUE(accepted.contains(k)) << path << " committed before " << k << " was accepted";
    }
  }
  // ingest_calls is already past 3, so this cycle's uploads all succeed and every file gets
  // committed.
  r = Agent({"once"});
  EXPECT_EQ(r.err, "");
  for (const auto& [path, keys] : keys_of) {
    for (const auto& k : keys) EXPECT_TRUE(accepted.contains(k)) << k;
    EXPECT_GT(Offset(path), 0);
  }
}

TEST_F(SyncTest, CorruptStateRereadsEverything) {
  Transcript("a.jsonl", Assistant("s", "m1", "2025-01-01T00:00:00Z", 1, 1));
  ASSERT_EQ(Agent({"once"}).code, 0);
  // Truncated JSON, which the agent cannot parse.
  home_.Write(".corvane/state.json", "{\"files\": [garbage");
  RunResult r = Agent({"once"});
  // The unparseable state counts as none, so the turn is read and sent again, and the fake service
  // answers it as a duplicate.
  EXPECT_EQ(r.out, "files=1 changed=1 lines=1 turns=1 tools=0 | accepted=0 duplicates=1 rejected=0\n");
}

TEST_F(SyncTest, UnreadableTranscriptsAndFoldersArePassedOver) {
  // Root can read files of mode 0, so nothing here would be unreadable.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads everything";
  std::string locked = Transcript("locked.jsonl", Assistant("s", "m1", "2025-01-01T00:00:00Z", 1, 1), 1000);
  Transcript("closed/x.jsonl", Assistant("s", "m2", "2025-01-01T00:00:00Z", 1, 1), 1000);
  Transcript("ok.jsonl", Assistant("s", "m3", "2025-01-01T00:00:00Z", 1, 1), 2000);
  ::chmod(locked.c_str(), 0);
  ::chmod(home_.Join(".claude/projects/closed").c_str(), 0);
  RunResult r = Agent({"once"});
  // files=2 counts locked.jsonl and ok.jsonl; the closed folder cannot be listed, so x.jsonl is
  // never seen. Only ok.jsonl yields a line.
  EXPECT_EQ(r.out, "files=2 changed=1 lines=1 turns=1 tools=0 | accepted=1 duplicates=0 rejected=0\n");
  // The locked file gets no offset, so it will be tried again once it can be read.
  EXPECT_EQ(Offset(locked), -1);
}

TEST_F(SyncTest, CronRunsAreUploadedEveryCycleAndPrunedAfterSuccess) {
  // Two runs: "old" has no ended_at and an early start, while "new" has both times set in the
  // future.
  home_.Write(".corvane/cron-runs.jsonl",
              R"({"run_uid":"old","job_name":"j","cwd":"/","started_at":"2020-01-01T00:00:00Z","exit_code":0})" "\n"
              R"({"run_uid":"new","job_name":"j","cwd":"/","started_at":"2099-01-01T00:00:00Z","ended_at":"2099-01-01T00:01:00Z","exit_code":3})" "\n");
  // A failing cron upload leaves the log alone.
  svc_.Enqueue(Reply(200, R"({"ok":true})"));  // backfill running
  svc_.Enqueue(Reply(400, R"({"ok":false})"));   // cron batch
  // Even with no transcripts the summary prints all zeros, and the failed cron upload does not
  // show in it.
  RunResult r = Agent({"once"});
  EXPECT_EQ(r.out, "files=0 changed=0 lines=0 turns=0 tools=0 | accepted=0 duplicates=0 rejected=0\n");
  // After the refused upload the log still holds the "old" run.
  EXPECT_NE(home_.Read(".corvane/cron-runs.jsonl").find("\"old\""), std::string::npos);

  svc_.ClearRequests();
  r = Agent({"once"});
  // This single ingest carries only cron runs: sessions is null and the batch id begins with
  // "cron-".
  ASSERT_EQ(Ingests().size(), 1u);
  std::string body = Ingests()[0].body;
  EXPECT_TRUE(std::regex_match(body, std::regex(
      R"re(\{"batch_id":"cron-\d+","machine_id":42,"agent_version":"0.1.0","sessions":null,"cron_runs":\[)re"
      R"re(\{"run_uid":"old","job_name":"j","cwd":"/","started_at":"2020-01-01T00:00:00Z","exit_code":0\},)re"
      R"re(\{"run_uid":"new","job_name":"j","cwd":"/","started_at":"2099-01-01T00:00:00Z","ended_at":"2099-01-01T00:01:00Z","exit_code":3\}\]\})re")))
      << body;
  // After the successful upload only the "new" run remains in the log.
  EXPECT_EQ(home_.Read(".corvane/cron-runs.jsonl"),
            R"({"run_uid":"new","job_name":"j","cwd":"/","started_at":"2099-01-01T00:00:00Z","ended_at":"2099-01-01T00:01:00Z","exit_code":3})" "\n");

  // A dry run reads the log but neither sends nor prunes it.
  svc_.ClearRequests();
  r = Agent({"once", "--dry-run"});
  // Neither the cron batch nor any other request reaches the service.
  EXPECT_TRUE(svc_.Requests().empty());
}

// A wrapper's append that a full disk cut short leaves a fragment without
// its line feed; the next run must still be recorded and uploaded.
TEST_F(SyncTest, ATornCronLogLineCostsNoLaterRun) {
  home_.Write(".corvane/cron-runs.jsonl",
              R"({"run_uid":"whole","job_name":"j","cwd":"/","started_at":"2099-01-01T00:00:00Z","exit_code":0})" "\n"
              R"({"run_uid":"torn","job_name":"j","cwd":"/","sta)");
  RunOptions o;
  o.env["HOME"] = home_.path();
  // The wrapper appends a record of running true, after the torn fragment that has no line feed.
  RunResult wrapped = RunBinary(CronBinary(), {"--name", "after-the-tear", "--", "true"}, o);
  ASSERT_EQ(wrapped.code, 0) << wrapped.err;

  RunResult r = Agent({"once"});
  ASSERT_EQ(Ingests().size(), 1u) << r.err;
  const std::string body = Ingests()[0].body;
  EXPECT_NE(body.find(R"("run_uid":"whole")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("job_name":"after-the-tear")"), std::string::npos) << body;
  // The fragment is dropped while the whole line before it and the wrapper's new record are both
  // sent.
  EXPECT_EQ(body.find("torn"), std::string::npos) << body;
}

// The agent's own files are read only when they are regular files: a FIFO
// in their place is an error or a fresh start, never a hang.
TEST_F(SyncTest, OwnFilesThatAreNotRegularFilesNeverHang) {
  Transcript("a.jsonl", Assistant("s", "m1", "2025-01-01T00:00:00Z", 1, 1), 1000);
  // Opening a FIFO for reading blocks until a writer appears, so the agent must not open it as it
  // would a regular state file.
  ASSERT_EQ(::mkfifo(home_.Join(".corvane/state.json").c_str(), 0600), 0);
  // The 20 s timeout turns a hang into a test failure.
  RunResult r = Agent({"once"}, 20);
  // The FIFO state counts as a fresh start, so the transcript is read and sent, and its offset is
  // saved.
  EXPECT_EQ(r.out, "files=1 changed=1 lines=1 turns=1 tools=0 | accepted=1 duplicates=0 rejected=0\n") << r.err;
  EXPECT_GT(Offset(home_.Join(".claude/projects/a.jsonl")), 0);

  const std::string config = home_.Join(".corvane/config.json");
  ::unlink(config.c_str());
  ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
  // A FIFO in place of the config is a hard error with exit 1 for both commands, naming the path.
  for (const char* command : {"once", "status"}) {
    r = Agent({command}, 20);
    EXPECT_EQ(r.code, 1) << command;
    EXPECT_EQ(r.err, "error: read " + config + ": not a regular file\n") << command;
  }
}

// A person at a terminal sees how a long cycle gets on; anything that
// captures the output sees exactly the summary line.
TEST_F(SyncTest, ProgressShowsOnATerminalOnly) {
  // batch_max 1 makes each of the eight turns its own batch.
  WriteConfig(1);
  for (int i = 0; i < 8; ++i) {
    std::string n = std::to_string(i);
    Transcript("p/t" + n + ".jsonl", Assistant("s" + n, "m" + n, "2025-01-01T00:00:00Z", 1, 1), 1000 + i);
  }
  // Each batch answered after half a second: with two batches on their way
  // at once, the cycle reads for about two seconds.
  svc_.SetHandler([](const RecordedRequest& r) -> std::optional<FakeResponse> {
    if (r.path != "/api/v1/ingest") return std::nullopt;
    // Each reply reports one accepted turn, matching one turn per batch, so the summary adds up to
    // 8.
    FakeResponse slow(200, R"({"ok":true,"data":{"accepted":1}})");
    slow.delay = std::chrono::milliseconds(500);
    return slow;
  });
  RunOptions o;
  o.env["HOME"] = home_.path();
  o.env["PATH"] = bin_.path() + ":/usr/bin:/bin";
  o.env["CORVANE_TEST_NO_BACKOFF"] = "1";
  // Marks standard error as a terminal, which is what turns the progress display on.
  o.stderr_is_terminal = true;
  RunResult on_terminal = RunAgent({"once", "--quiet-period", "0"}, o);
  EXPECT_EQ(on_terminal.out, "files=8 changed=8 lines=8 turns=8 tools=0 | accepted=8 duplicates=0 rejected=0\n");
  // Each progress line begins with a carriage return and shows a count out of 8.
  EXPECT_NE(on_terminal.err.find("\rreading transcripts: "), std::string::npos) << on_terminal.err;
  EXPECT_NE(on_terminal.err.find(" of 8, "), std::string::npos) << on_terminal.err;
  // The final write returns to the line start and erases it with the terminal's
  // erase-to-end-of-line sequence.
  EXPECT_TRUE(on_terminal.err.ends_with("\r\x1b[K")) << on_terminal.err;

  ::unlink(home_.Join(".corvane/state.json").c_str());
  // Removing the state makes this captured run read all eight files again, so its summary matches
  // and standard error stays empty.
  RunResult captured = Agent({"once"});
  EXPECT_EQ(captured.out, on_terminal.out);
  EXPECT_EQ(captured.err, "");
}

TEST_F(SyncTest, OverridesAndNotEnrolled) {
  FakeService other;
  Transcript("a.jsonl", Assistant("s", "m1", "2025-01-01T00:00:00Z", 1, 1));
  std::string cfg_before = home_.Read(".corvane/config.json");
  // The endpoint override, given with a trailing slash, reaches the other service. The config's
  // key is still sent, not the --key value, and neither override is written back.
  RunResult r = Agent({"once", "--endpoint", other.BaseURL() + "/", "--key", "ignored"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(other.RequestsTo("/api/v1/ingest").size(), 1u);
  EXPECT_EQ(other.Requests()[0].Header("Authorization"), "Bearer ck_test_key_123456");
  EXPECT_TRUE(svc_.Requests().empty());
  EXPECT_EQ(home_.Read(".corvane/config.json"), cfg_before);

  // The default endpoint given explicitly keeps the configured one.
  r = Agent({"once", "--endpoint", "https://ingest.corvane.dev/"});
  // The heartbeat still reaches the configured fake service.
  EXPECT_EQ(svc_.RequestsTo("/api/v1/heartbeat").size(), 1u);

  r = Agent({"once", "--bogus"});
  // An unknown flag is an error with exit 1.
  EXPECT_EQ(r.err, "error: unexpected argument \"--bogus\"\n");
  EXPECT_EQ(r.code, 1);

  ::unlink(home_.Join(".corvane/config.json").c_str());
  r = Agent({"once"});
  EXPECT_EQ(r.err, "error: not enrolled yet \xE2\x80\x94 run: corvane-agent enroll --key <API_KEY>\n");
  EXPECT_EQ(r.code, 1);
}

TEST_F(SyncTest, RunLoopsUntilStopped) {
  Transcript("a.jsonl", Assistant("s", "m1", "2025-01-01T00:00:00Z", 1, 1));
  RunResult r = Agent({"run", "--dry-run"}, 2.5);
  EXPECT_GE(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
  EXPECT_TRUE(svc_.Requests().empty());
}

TEST_F(SyncTest, EnrollWritesConfigAndReports) {
  ::unlink(home_.Join(".corvane/config.json").c_str());
  // The service answers machine 77 with poll interval 0 and batch_max -1. The saved config keeps
  // 60 and 200 instead.
  svc_.Enqueue(Reply(200, R"({"ok":true,"data":{"machine_id":77,"poll_interval_seconds":0,"batch_max":-1}})"));
  // The endpoint's two trailing slashes are gone from the saved config, which checks that they are
  // trimmed.
  RunResult r = Agent({"enroll", "--key", "ck_live_abcdefghij", "--endpoint", svc_.BaseURL() + "//",
                       "--claude-dir", claude_, "--redact-paths", "--dry-run"});
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(r.err, "");
  // The key is shown as its first six and last four characters around six asterisks.
  EXPECT_EQ(r.out, "Enrolled.\n"
                   "  machine id  : 77\n"
                   "  hostname    : " + std::string(host) + " (linux/amd64)\n"
                   "  claude dir  : " + claude_ + "\n"
                   "  api key     : ck_liv******ghij\n"
                   "  config      : " + home_.Join(".corvane/config.json") + " (mode 0600)\n"
                   "\nNext: corvane-agent once\n");
  EXPECT_EQ(home_.Read(".corvane/config.json"),
            "{\n  \"api_key\": \"ck_live_abcdefghij\",\n  \"endpoint\": \"" + svc_.BaseURL() +
                "\",\n  \"machine_id\": 77,\n  \"claude_dir\": \"" + claude_ +
                "\",\n  \"redact_paths\": true,\n  \"poll_seconds\": 60,\n  \"batch_max\": 200,\n"
                "  \"max_request_bytes\": 2097152\n}");
  auto reqs = svc_.RequestsTo("/api/v1/machines/enroll");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"agent_version":"0.1.0","arch":"amd64","claude_code_version":"2.0.14","hostname":")" +
                              std::string(host) + R"(","os":"linux"})");
  // An enrolment request carries no X-Machine-Id header.
  EXPECT_EQ(reqs[0].HeaderCount("X-Machine-Id"), 0u);

  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"enroll"}, "error: --key is required (create one in Settings on the web app)\n"},
      {{"enroll", "--claude-dir", "/nope"}, "error: --key is required (create one in Settings on the web app)\n"},
      {{"enroll", "--key", "k", "--claude-dir", "/nope"},
       "error: Claude Code directory not found at /nope: stat /nope: no such file or directory\n"},
  };
  // A missing key is reported before a missing Claude directory. With a key, the directory is
  // checked and reported.
  for (const auto& c : cases) {
    r = Agent(c.args);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.code, 1);
  }
  svc_.Enqueue(Reply(401, R"({"ok":false,"error":{"code":"unauthorized","message":"bad key"}})"));
  std::string before = home_.Read(".corvane/config.json");
  // A refused enrolment exits 1 and leaves the earlier config unchanged.
  r = Agent({"enroll", "--key", "wrong", "--endpoint", svc_.BaseURL(), "--claude-dir", claude_});
  EXPECT_EQ(r.err, "error: enrolment refused: unauthorized: bad key\n");
  EXPECT_EQ(home_.Read(".corvane/config.json"), before);
}

TEST_F(SyncTest, EnrollReadsTheKeyFromAFileOrStandardInput) {
  const std::string key = "ck_live_secret_0123456789";
  // Leading spaces and the trailing line feed must be trimmed, just as the \r\n after the key sent
  // on standard input.
  std::string key_file = home_.Write("corvane.key", "  " + key + "\n");
  auto saved_key = [&] {
    std::string cfg = home_.Read(".corvane/config.json");
    // Extracts the api_key value from the pretty-printed config; 12 is the length of "api_key": "
    // with its opening quote.
    size_t at = cfg.find("\"api_key\": \"") + 12;
    return cfg.substr(at, cfg.find('"', at) - at);
  };
  struct Case {
    std::vector<std::string> args;
    std::string stdin_text;
  } good[] = {
      {{"--key-file", "-"}, key + "\r\n"},
      {{"--key-file", key_file}, ""},
  };
  for (const auto& c : good) {
    std::vector<std::string> args = {"enroll", "--endpoint", svc_.BaseURL(), "--claude-dir", claude_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Agent(args, {}, c.stdin_text);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(saved_key(), key);
    EXPECT_NE(r.out.find("  api key     : ck_liv******6789\n"), std::string::npos) << r.out;
    // The full key must appear in neither output stream.
    EXPECT_EQ(r.out.find(key), std::string::npos) << "the key was echoed";
    EXPECT_EQ(r.err.find(key), std::string::npos) << "the key was echoed";
  }
  // The last enrolment authenticates with the full key as a bearer token.
  EXPECT_EQ(svc_.RequestsTo("/api/v1/machines/enroll").back().Header("Authorization"), "Bearer " + key);

  // Refused before anything is sent or written.
  svc_.ClearRequests();
  std::string two_lines = home_.Write("two.key", "k1\nk2\n");
  struct Bad {
    std::vector<std::string> args;
    std::string stdin_text, err;
  } bad[] = {
      {{"--key-file", "-"}, "", "error: no API key in standard input\n"},
      {{"--key-file", "-"}, " \n", "error: no API key in standard input\n"},
      {{"--key-file", two_lines}, "", "error: " + two_lines + " must hold the API key alone, on one line\n"},
      {{"--key-file", home_.Join("none")}, "",
       "error: cannot read the key file: open " + home_.Join("none") + ": no such file or directory\n"},
      {{"--key", "k", "--key-file", key_file}, "", "error: give --key or --key-file, not both\n"},
      {{"--key-file"}, "", "error: --key-file needs a value\n"},
  };
  // Each refusal exits 1, so the key saved by the good cases must stay in the config.
  for (const auto& c : bad) {
    std::vector<std::string> args = {"enroll", "--endpoint", svc_.BaseURL(), "--claude-dir", claude_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Agent(args, {}, c.stdin_text);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(saved_key(), key);
  }
  // None of the refused commands reached the service.
  EXPECT_TRUE(svc_.Requests().empty());
}

// Read positions belong to the service they were reached with: enrolling
// with another endpoint sets them aside so that the new service receives the
// whole history, while enrolling again with the same one keeps them.
TEST_F(SyncTest, EnrollingWithAnotherServiceSendsTheWholeHistoryAgain) {
  Transcript("p/a.jsonl", Assistant("s1", "m1", "2025-01-01T00:00:00Z", 1, 1) +
                              Assistant("s1", "m2", "2025-01-01T00:00:01Z", 1, 1));
  Transcript("b.jsonl", Assistant("s2", "m3", "2025-01-01T00:00:02Z", 1, 1));
  // Two files with three turns, all sent to the first service.
  ASSERT_EQ(Agent({"once"}).out, "files=2 changed=2 lines=3 turns=3 tools=0 | accepted=3 duplicates=0 rejected=0\n");
  const std::string state = StateJson();
  auto enroll = [&](const std::string& endpoint) {
    return Agent({"enroll", "--key-file", "-", "--endpoint", endpoint, "--claude-dir", claude_}, {},
                 "ck_test_key_123456\n");
  };
  auto backups = [&] {
    std::vector<std::string> names;
    // The unique_ptr closes the directory handle when the lambda returns.
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(home_.Join(".corvane").c_str()), ::closedir);
    while (dirent* e = ::readdir(d.get())) {
      if (std::string(e->d_name).starts_with("state.json.")) names.push_back(e->d_name);
    }
    return names;
  };

  // The same service, its URL written with a trailing slash: nothing is sent again.
  RunResult r = enroll(svc_.BaseURL() + "/");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find("old state"), std::string::npos) << r.out;
  // The state is untouched and no "old state" line is printed.
  EXPECT_EQ(StateJson(), state);
  svc_.ClearRequests();
  EXPECT_EQ(Agent({"once"}).out, "files=2 changed=0 lines=0 turns=0 tools=0 | accepted=0 duplicates=0 rejected=0\n");
  EXPECT_TRUE(Ingests().empty());
  EXPECT_TRUE(backups().empty());

  // Another service: everything again, the old positions kept aside.
  FakeService other;
  r = enroll(other.BaseURL());
  EXPECT_EQ(r.code, 0) << r.err;
  // Exactly one backup exists, named state.json. plus a UTC timestamp of 8 digits, T, 6 digits and
  // Z. It holds the old contents with mode 0600.
  ASSERT_EQ(backups().size(), 1u);
  std::string backup = home_.Join(".corvane/" + backups()[0]);
  EXPECT_TRUE(std::regex_match(backups()[0], std::regex(R"(state\.json\.\d{8}T\d{6}Z)"))) << backup;
  EXPECT_EQ(home_.Read(".corvane/" + backups()[0]), state);
  struct stat st;
  ASSERT_EQ(::stat(backup.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(r.out.find("  config      : " + home_.Join(".corvane/config.json") + " (mode 0600)\n"
                       "  old state   : " + backup + " (read positions at " + svc_.BaseURL() +
                       "; the new service gets the whole history)\n\nNext: corvane-agent once\n"),
            std::string::npos)
      << r.out;
  // The live state file is gone, so the next cycle reads every file from the start.
  EXPECT_EQ(::access(home_.Join(".corvane/state.json").c_str(), F_OK), -1);

  r = Agent({"once"});
  EXPECT_EQ(r.out, "files=2 changed=2 lines=3 turns=3 tools=0 | accepted=3 duplicates=0 rejected=0\n");
  std::set<std::string> keys;
  for (const auto& req : other.RequestsTo("/api/v1/ingest")) {
    for (const auto& k : DedupKeys(req.body)) keys.insert(k);
  }
  EXPECT_EQ(keys, (std::set<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(other.RequestsTo("/api/v1/backfill/status").back().body,
            R"({"files_done":2,"files_total":2,"status":"complete"})");
  // The old service's ingest list, kept from the clear after the first enrolment, is still empty.
  EXPECT_TRUE(Ingests().empty()) << "the old service was sent something";

  // A refused enrolment with a third endpoint changes nothing.
  FakeService third;
  third.Enqueue(Reply(401, R"({"ok":false,"error":{"code":"unauthorized","message":"bad key"}})"));
  std::string now = StateJson();
  // The refused enrolment exits 1 and makes no second backup.
  EXPECT_EQ(enroll(third.BaseURL()).code, 1);
  EXPECT_EQ(StateJson(), now);
  EXPECT_EQ(backups().size(), 1u);
}

TEST_F(SyncTest, DoctorReports) {
  std::string head = "corvane-agent 0.1.0  linux/amd64  g++ 12.2.0\n\n";
  // Nothing set up.
  ::unlink(home_.Join(".corvane/config.json").c_str());
  InstallClaude("exit 1");
  // The stray extra argument is accepted, and doctor exits 0 even when checks fail.
  RunResult r = Agent({"doctor", "--claude-dir", home_.Join("missing"), "stray"});
  EXPECT_EQ(r.code, 0);
  // The stub claude exits 1, so the claude code check fails with an empty version.
  EXPECT_EQ(r.out, head +
                       "  FAIL claude directory      Claude Code directory not found at " + home_.Join("missing") +
                       ": stat " + home_.Join("missing") + ": no such file or directory\n"
                       "  OK   agent state directory " + home_.Join(".corvane") + "\n"
                       "  FAIL state kept OUTSIDE claude dir  false\n"
                       "  FAIL enrolment             not enrolled yet \xE2\x80\x94 run: corvane-agent enroll --key <API_KEY>\n"
                       "  FAIL claude code           \n");

  // Enrolled, a reachable service, transcripts, Claude Code installed.
  WriteConfig(200);
  InstallClaude("echo '2.0.14 (Claude Code)'");
  std::string lines;
  for (int i = 0; i < 4; ++i) {
    // m0 spans three lines and m1 to m3 two each: 9 assistant lines and 4 turns, so the fan-out is
    // 9/4 = 2.25.
    for (int k = 0; k < (i == 0 ? 3 : 2); ++k) lines += Assistant("s", "m" + std::to_string(i), "2025-01-01T00:00:00Z", 1, 1);
  }
  // "oops" brings the lines read to 10, with 1 of them malformed.
  Transcript("big.jsonl", lines + "oops\n");
  Transcript("small.jsonl", "\n");
  r = Agent({"doctor", "--claude-dir", claude_});
  // The size is big.jsonl's lines plus the 5 bytes of "oops\n" and small.jsonl's 1 byte, so
  // lines.size() + 6.
  EXPECT_EQ(r.out, head +
                       "  OK   claude directory      " + claude_ + "\n"
                       "  OK   transcripts found     2 files, " + std::to_string(lines.size() + 6) + " B\n"
                       "  OK   agent state directory " + home_.Join(".corvane") + "\n"
                       "  OK   state kept OUTSIDE claude dir  true\n"
                       "  OK   enrolment             machine 42, key ck_tes******3456\n"
                       "  OK   server reachable      " + svc_.BaseURL() + " \n"
                       "  OK   claude code           2.0.14\n"
                       "\n  sample parse of big.jsonl\n"
                       "    lines read        10\n"
                       "    assistant lines   9\n"
                       "    turns emitted     4\n"
                       "    fan-out ratio     2.25x  (lines per API response)\n"
                       "    malformed lines   1\n"
                       "    tool calls        0\n"
                       "    sessions          1\n");

  // The agent directory inside the Claude directory.
  r = Agent({"doctor", "--claude-dir", home_.path()});
  // With HOME as the Claude directory, .corvane lies inside it, and HOME has no projects folder,
  // so it finds no transcripts.
  EXPECT_NE(r.out.find("  FAIL state kept OUTSIDE claude dir  false\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  FAIL transcripts found     0 files, 0 B\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace corvane::e2e
