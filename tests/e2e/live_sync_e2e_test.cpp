// The sync cycle against corvane-receiver the way users run it: while
// Claude Code is still writing, on transcripts longer than one request can
// carry, and killed in the middle of a first sync.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <set>

#include "agent_runner.h"
#include "parser/sample.h"
#include "receiver_process.h"
#include "util/file_util.h"
#include "util/temp_dir.h"

namespace corvane::e2e {
namespace {

namespace fs = std::filesystem;

// A user of the agent: a HOME of their own, enrolled with a receiver.
class User {
 public:
  User(const ReceiverProcess& receiver, const std::string& claude_dir) {
    RunResult r = Agent({"enroll", "--key", receiver.key(), "--endpoint", receiver.url(),
                         "--claude-dir", claude_dir});
    enrolled_ = r.code == 0;
    EXPECT_EQ(r.code, 0) << r.out << r.err;
  }

  RunResult Agent(const std::vector<std::string>& args, RunOptions o = {}) const {
    o.env["HOME"] = home_.path();
    o.env["PATH"] = "/usr/bin:/bin";
    o.env["TZ"] = "UTC";
    return RunAgent(args, o);
  }

  std::string State() const { return home_.Read(".corvane/state.json"); }
  bool enrolled() const { return enrolled_; }

 private:
  TempDir home_;
  bool enrolled_ = false;
};

void SetModTime(const std::string& path, time_t when) {
  struct timespec times[2] = {{when, 0}, {when, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

void AgeEveryTranscript(const std::string& claude_dir, time_t seconds) {
  for (const auto& e : fs::recursive_directory_iterator(claude_dir)) {
    if (e.is_regular_file()) SetModTime(e.path(), ::time(nullptr) - seconds);
  }
}

void Append(const std::string& path, std::string_view bytes) {
  fs::create_directories(fs::path(path).parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// What the receiver holds of every turn and tool call, in a fixed order.
std::vector<std::string> StoredTurns(const ReceiverProcess& r) {
  return r.Rows(
      "SELECT dedup_key, request_id, occurred_at, model, input_tokens, output_tokens, "
      "cache_write_tokens, cache_read_tokens, cache_write_1h_tokens, cache_write_5m_tokens, "
      "thinking_tokens, service_tier, source_lines FROM turns ORDER BY dedup_key");
}
std::vector<std::string> StoredToolCalls(const ReceiverProcess& r) {
  return r.Rows(
      "SELECT t.dedup_key, c.tool_use_id, c.tool_name, c.duration_ms, c.is_error, c.result_bytes "
      "FROM tool_calls c JOIN turns t ON c.turn_id = t.id ORDER BY 1, 2");
}

// Where to cut a transcript so that its replay stops in the awkward places:
// between the lines of one response, between a tool call and its result, in
// the middle of lines, and at evenly spread bytes.
std::vector<size_t> CutPoints(const std::string& text) {
  static const std::regex kMessageID(R"re("id":"(msg_[A-Za-z0-9_]+)")re");
  std::set<size_t> cuts;
  std::string previous_id;
  int between_lines = 0, before_result = 0;
  for (size_t begin = 0, end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
    std::string_view line(text.data() + begin, end - begin);
    std::match_results<std::string_view::const_iterator> m;
    std::string id;
    if (line.find(R"("type":"assistant")") != std::string_view::npos &&
        std::regex_search(line.begin(), line.end(), m, kMessageID)) {
      id = m[1];
    }
    if (!id.empty() && id == previous_id && between_lines < 6) {
      cuts.insert(begin);  // the response's next line is not written yet
      ++between_lines;
    }
    if (line.find(R"("type":"tool_result")") != std::string_view::npos && before_result < 6) {
      cuts.insert(begin);  // the tool is still running
      ++before_result;
    }
    previous_id = id;
  }
  for (int i = 1; i < 12; ++i) cuts.insert(text.size() * i / 12);
  cuts.insert(text.size());
  return {cuts.begin(), cuts.end()};
}

// Claude Code writes; `once` runs after every append. What the receiver ends
// up with is exactly what one read of the finished files gives it.
TEST(LiveSyncTest, ReplayedWhileWrittenStoresWhatOneReadOfTheFinishedFilesStores) {
  TempDir finished, live, rx1, rx2;
  // The corpus: every real transcript there is, a generated Claude directory
  // of the same shape, and a session that ends with a tool still running.
  const char* src = std::getenv("CORVANE_SOURCE_DIR");
  const std::string real = std::string(src ? src : ".") + "/../shared/realdata/claude";
  if (fs::is_directory(real)) fs::copy(real, finished.path(), fs::copy_options::recursive);
  parser::SampleOptions sample;
  sample.seed = 11;
  sample.total_bytes = 1 << 20;
  sample.projects = 2;
  ASSERT_TRUE(parser::WriteSampleClaudeDir(finished.path(), sample));
  const std::string running_tool =
      R"({"type":"assistant","sessionId":"s-running","timestamp":"2025-03-01T10:00:00Z","cwd":"/w",)"
      R"("message":{"id":"msg_running","model":"claude-test","stop_reason":"tool_use",)"
      R"("usage":{"input_tokens":5,"output_tokens":7},"content":[{"type":"tool_use","id":"toolu_running","name":"Bash","input":{}}]}})"
      "\n";
  finished.Write("projects/-w/s-running.jsonl", running_tool);

  std::map<std::string, std::string> texts;
  for (const auto& e : fs::recursive_directory_iterator(finished.Join("projects"))) {
    if (!e.is_regular_file()) continue;
    auto text = ReadFile(e.path());
    ASSERT_TRUE(text);
    texts[fs::relative(e.path(), finished.path())] = *text;
  }
  ASSERT_GE(texts.size(), 3u);

  ReceiverProcess receiver(rx1.path());
  ASSERT_FALSE(receiver.url().empty()) << receiver.Log();
  fs::create_directories(live.Join("projects"));
  User user(receiver, live.path());
  ASSERT_TRUE(user.enrolled());

  std::map<std::string, std::vector<size_t>> cuts;
  size_t cycles = 0;
  for (const auto& [name, text] : texts) {
    cuts[name] = CutPoints(text);
    cycles = std::max(cycles, cuts[name].size());
  }
  std::map<std::string, size_t> written;
  for (size_t k = 0; k < cycles; ++k) {
    for (const auto& [name, text] : texts) {
      const std::vector<size_t>& c = cuts[name];
      size_t upto = c[std::min(k, c.size() - 1)];
      Append(live.Join(name), std::string_view(text).substr(written[name], upto - written[name]));
      written[name] = upto;
    }
    RunResult r = user.Agent({"once"});
    ASSERT_EQ(r.code, 0);
    ASSERT_EQ(r.err, "") << "cycle " << k;
  }
  // Every file is complete now, but freshly written: the tool call that is
  // still running has not been sent.
  EXPECT_EQ(receiver.Count("SELECT count(*) FROM turns WHERE dedup_key = 'msg_running'"), 0);

  // A quiet period later, what is still open is sent as it is.
  AgeEveryTranscript(live.path(), 3600);
  RunResult last = user.Agent({"once"});
  ASSERT_EQ(last.err, "");
  EXPECT_EQ(receiver.Rows("SELECT c.result_bytes, c.is_error FROM tool_calls c JOIN turns t "
                          "ON c.turn_id = t.id WHERE t.dedup_key = 'msg_running'"),
            std::vector<std::string>{"0|0"});

  // One read of the finished files, by another user, against another receiver.
  ReceiverProcess reference(rx2.path());
  ASSERT_FALSE(reference.url().empty()) << reference.Log();
  User once_over(reference, finished.path());
  AgeEveryTranscript(finished.path(), 3600);
  RunResult r = once_over.Agent({"once"});
  ASSERT_EQ(r.err, "");
  const std::vector<std::string> expected_turns = StoredTurns(reference);
  EXPECT_GT(expected_turns.size(), 100u);
  EXPECT_EQ(StoredTurns(receiver), expected_turns);
  EXPECT_EQ(StoredToolCalls(receiver), StoredToolCalls(reference));
  EXPECT_GT(reference.Count("SELECT count(*) FROM tool_calls WHERE result_bytes > 0"), 50);
}

// A transcript of one response per line pair, with a tool call and its result.
std::string LongTranscript(const std::string& session, int responses) {
  std::string text;
  for (int i = 0; i < responses; ++i) {
    const std::string id = session + "-" + std::to_string(i);
    text += R"({"type":"assistant","sessionId":")" + session + R"(","timestamp":"2025-02-01T10:00:00.)" +
            std::to_string(100000 + i) + R"(Z","cwd":"/work/long","message":{"id":"msg_)" + id +
            R"(","model":"claude-test","usage":{"input_tokens":3,"output_tokens":)" + std::to_string(i) +
            R"(,"cache_read_input_tokens":1000},"content":[{"type":"tool_use","id":"toolu_)" + id +
            R"(","name":"Read","input":{"file_path":"/work/long/x"}}]}})" "\n";
    text += R"({"type":"user","sessionId":")" + session + R"(","timestamp":"2025-02-01T10:00:01Z",)"
            R"("message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_)" + id +
            R"(","content":"ok"}]}})" "\n";
  }
  return text;
}

// One transcript holds far more than one request may carry at the receiver's
// default limit: it goes out in several batches, none refused.
TEST(LiveSyncTest, ATranscriptLargerThanOneRequestIsSentInParts) {
  TempDir claude, rx;
  const int kResponses = 20000;
  std::string path = claude.Write("projects/-work-long/long.jsonl", LongTranscript("long", kResponses));
  SetModTime(path, ::time(nullptr) - 3600);
  ReceiverProcess receiver(rx.path());
  ASSERT_FALSE(receiver.url().empty()) << receiver.Log();
  User user(receiver, claude.path());

  RunResult r = user.Agent({"once"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "files=1 changed=1 lines=40000 turns=20000 tools=20000 | accepted=20000 "
                   "duplicates=0 rejected=0\n");
  EXPECT_EQ(receiver.Count("SELECT count(*) FROM turns"), kResponses);
  EXPECT_EQ(receiver.Count("SELECT count(*) FROM tool_calls WHERE result_bytes = 4"), kResponses);
  EXPECT_EQ(receiver.Count("SELECT count(DISTINCT session_id) FROM turns"), 1);
  EXPECT_GE(receiver.Count("SELECT count(*) FROM batches"), 3);
  std::cout << kResponses << " responses in one transcript went out in "
            << receiver.Count("SELECT count(*) FROM batches") << " batches\n";
  EXPECT_EQ(receiver.Log().find(" 413 "), std::string::npos) << receiver.Log();

  // Nothing is left to send.
  r = user.Agent({"once"});
  EXPECT_EQ(r.out, "files=1 changed=0 lines=0 turns=0 tools=0 | accepted=0 duplicates=0 rejected=0\n");
}

// A first sync killed after some batches were accepted resumes after them.
TEST(LiveSyncTest, AKilledFirstSyncDoesNotSendAcceptedBatchesAgain) {
  TempDir claude, rx;
  const int kFiles = 40, kResponses = 10;
  for (int f = 0; f < kFiles; ++f) {
    std::string session = "s" + std::to_string(100 + f);
    std::string path = claude.Write("projects/-p/" + session + ".jsonl", LongTranscript(session, kResponses));
    SetModTime(path, ::time(nullptr) - 7200 + f);
  }
  // One batch per transcript, each answered after a quarter of a second.
  ReceiverProcess receiver(rx.path(), {"--batch-max", "10", "--delay-ms", "250"});
  ASSERT_FALSE(receiver.url().empty()) << receiver.Log();
  User user(receiver, claude.path());

  RunOptions kill_after;
  kill_after.timeout_seconds = 3;
  kill_after.timeout_signal = SIGKILL;
  RunResult killed = user.Agent({"once"}, kill_after);
  ASSERT_EQ(killed.code, 128 + SIGKILL);
  const std::string state = user.State();
  static const std::regex kDone(R"re("size_bytes": (\d+),\s*"mtime": \d+,\s*"last_offset": (\d+))re");
  int done = 0;
  for (auto it = std::sregex_iterator(state.begin(), state.end(), kDone); it != std::sregex_iterator(); ++it) {
    if ((*it)[1] == (*it)[2]) ++done;
  }
  EXPECT_GE(done, 1) << state;
  EXPECT_LT(done, kFiles) << state;

  RunResult rest = user.Agent({"once"});
  EXPECT_NE(rest.out.find(" turns=" + std::to_string((kFiles - done) * kResponses) + " "), std::string::npos)
      << rest.out << " with " << done << " transcripts saved";
  EXPECT_EQ(receiver.Count("SELECT count(*) FROM turns"), kFiles * kResponses);
}

}  // namespace
}  // namespace corvane::e2e
