/*
 * Generates a Claude directory of synthetic transcripts, fixed by one seed. WriteSampleClaudeDir
 * runs a loop of sessions, each opening a TranscriptFile that a ConversationWriter fills with
 * prompt, assistant, tool-result, system, summary and snapshot lines until the file's target or
 * the sample's budget is reached. For Task calls it calls back to write sub-agent files. Every
 * random choice comes from one Rng, all prose from one TextPool built from it, and timestamps from
 * one shared millisecond clock, so the order of calls decides the bytes. All counts accumulate in
 * one SampleSummary that every writer points at.
 */
#include "parser/sample.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <vector>

#include "util/json_writer.h"
#include "util/strings.h"

namespace corvane::parser {

namespace {

// splitmix64: tiny, fast and the same everywhere, so a seed always gives the
// same corpus.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t Next() {
    // Each call steps the state by a fixed odd constant and scrambles it with two xor-shift
    // multiplies, so the n-th output depends only on the seed and n.
    uint64_t z = (s_ += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }
  int64_t Range(int64_t lo, int64_t hi) {  // inclusive
    // The range is inclusive at both ends: Range(1, 6) takes Next() % 6, which is 0 to 5, and adds
    // 1.
    return lo + static_cast<int64_t>(Next() % static_cast<uint64_t>(hi - lo + 1));
  }
  // The top 53 bits scaled by 2^-53 give a double in [0, 1), so Chance(0.3) is true for about
  // three draws in ten.
  bool Chance(double p) { return static_cast<double>(Next() >> 11) * 0x1.0p-53 < p; }
  std::string Hex(int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < digits; ++i) out.push_back(kHex[Next() & 0xF]);
    return out;
  }
  std::string Uuid() {
    // The fixed "4" and "a" digits sit at the version and variant positions of a random UUID; the
    // rest is random hex.
    return Hex(8) + "-" + Hex(4) + "-4" + Hex(3) + "-a" + Hex(3) + "-" + Hex(12);
  }
  std::string Base62(int n) {
    static constexpr char kChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string out;
    for (int i = 0; i < n; ++i) out.push_back(kChars[Next() % 62]);
    return out;
  }

 private:
  uint64_t s_;
};

// Text like tool output and model prose: words, code punctuation, quotes,
// tabs and line breaks, some non-ASCII and terminal colour codes. Pieces are
// cut from one pool made at start, so the corpus costs little to write.
class TextPool {
 public:
  explicit TextPool(Rng& rng) {
    // Plain words, and rarer ones that need escapes in JSON; real tool
    // output has an escape every forty bytes or so, mostly line breaks.
    static const char* kWords[] = {"the",   "function", "return", "const",   "value", "error",  "file",
                                   "test",  "src/",     "int64_t", "{",      "}",     "(",      ");",
                                   "=",     "if",       "while",  "self",    "import", "from",  "class",
                                   "void",  "std::",    "vector", "json",    "42",    "3.14",   "café",
                                   "日本語", "ß",        "🙂",      "TODO",    "main",  "config", "path"};
    static const char* kEscaped[] = {"\"path\"", "'quoted'", "\\", "<div>", "&&", "a<b", "->",
                                     "\x1b[32mok\x1b[0m"};
    constexpr size_t kPool = 1 << 22;
    text_.reserve(kPool + 64);
    while (text_.size() < kPool) {
      uint64_t r = rng.Next();
      // One draw decides all three choices: bits from 40 up pick escaped over plain text (one time
      // in 24), the low bits pick the word, and bits from 8 up pick the separator.
      if ((r >> 40) % 24 == 0) {
        text_ += kEscaped[r % (sizeof kEscaped / sizeof kEscaped[0])];
      } else {
        text_ += kWords[r % (sizeof kWords / sizeof kWords[0])];
      }
      switch ((r >> 8) % 32) {
        case 0: case 1: text_ += "\n"; break;
        case 2: text_ += "\n    "; break;
        case 3: text_ += "\t"; break;
        default: text_ += " "; break;
      }
    }
  }

  // About `n` bytes of text, cut at character boundaries.
  std::string_view Take(Rng& rng, size_t n) {
    // Capping n at half the pool keeps text_.size() - n positive, so the modulo below never
    // divides by zero.
    n = std::min(n, text_.size() / 2);
    size_t start = static_cast<size_t>(rng.Next() % (text_.size() - n));
    while (start > 0 && (static_cast<unsigned char>(text_[start]) & 0xC0) == 0x80) --start;
    size_t end = start + n;
    while (end < text_.size() && (static_cast<unsigned char>(text_[end]) & 0xC0) == 0x80) ++end;
    return std::string_view(text_).substr(start, end - start);
  }

 private:
  std::string text_;
};

// Converts milliseconds since the epoch to UTC ISO 8601 with milliseconds: 1735689600123 gives
// "2025-01-01T00:00:00.123Z".
std::string FormatTimestamp(int64_t ms) {
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm;
  gmtime_r(&secs, &tm);
  return StrPrintf("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                   tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}

// A transcript file being written.
class TranscriptFile {
 public:
  TranscriptFile(std::string path, SampleSummary* summary) : path_(std::move(path)), summary_(summary) {}
  ~TranscriptFile() {
    if (f_) std::fclose(f_);
  }

  Status Open() {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
    f_ = std::fopen(path_.c_str(), "wb");
    if (!f_) return Fail(Error::FromErrno(errno, "create " + path_));
    // A 1 MiB buffer, since lines that carry large tool results can be hundreds of kilobytes.
    std::setvbuf(f_, nullptr, _IOFBF, 1 << 20);
    ++summary_->files;
    return Ok();
  }

  void Line(json::Writer& w) {
    const std::string& s = w.str();
    std::fwrite(s.data(), 1, s.size(), f_);
    std::fputc('\n', f_);
    // The newline counts too, both in this file's size and in the sample's total, which the size
    // targets compare against.
    bytes_ += static_cast<int64_t>(s.size()) + 1;
    summary_->bytes += static_cast<int64_t>(s.size()) + 1;
    ++summary_->lines;
  }

  // Closes the file and sets its modification time to `ms`.
  Status Close(int64_t ms) {
    bool ok = std::fclose(f_) == 0;
    f_ = nullptr;
    if (!ok) return Fail(Error::FromErrno(errno, "write " + path_));
    // Access and modification time both get the whole second of ms; the milliseconds are dropped.
    struct timespec times[2] = {{static_cast<time_t>(ms / 1000), 0}, {static_cast<time_t>(ms / 1000), 0}};
    ::utimensat(AT_FDCWD, path_.c_str(), times, 0);
    return Ok();
  }

  int64_t bytes() const { return bytes_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  SampleSummary* summary_;
  std::FILE* f_ = nullptr;
  int64_t bytes_ = 0;
};

// Writes conversations into one transcript: the main thread of a session or
// a sub-agent's sidechain.
class ConversationWriter {
 public:
  ConversationWriter(Rng& rng, TextPool& pool, SampleSummary* summary, int64_t* clock_ms,
                     int64_t total_bytes)
      : rng_(rng), pool_(pool), summary_(summary), clock_(clock_ms), total_bytes_(total_bytes) {}

  struct Thread {
    std::string session;
    std::string cwd;
    std::string version;
    std::string model;
    std::string agent_id;  // non-empty for a sub-agent's file
    std::string parent_uuid;
  };

  // Writes exchanges to `out` until it holds `target` bytes or the whole
  // sample has reached its size. `spawn` is called
  // for Task calls of the main thread, to write the sub-agent's own file.
  template <typename Spawn>
  void Write(TranscriptFile& out, Thread& t, int64_t target, Spawn spawn) {
    if (t.agent_id.empty() && rng_.Chance(0.5)) Summary(out);
    // Every transcript gets at least one exchange, also one that a sub-agent
    // starts after the budget is spent: Claude Code writes no empty ones.
    for (bool first = true; out.bytes() < target && (first || summary_->bytes < total_bytes_);
         first = false) {
      // One exchange is maybe a snapshot, a user prompt, one to six responses of which only the
      // last calls no tools, and then maybe a turn_duration system line.
      if (rng_.Chance(0.3)) Snapshot(out);
      Prompt(out, t);
      int steps = static_cast<int>(rng_.Range(1, 6));
      for (int s = 0; s < steps; ++s) Response(out, t, s == steps - 1, spawn);
      if (rng_.Chance(0.5)) System(out, t);
    }
  }

 private:
  // All writers share one clock, so timestamps keep rising across files unless the spawn callback
  // rewinds it.
  void Tick(int64_t lo, int64_t hi) { *clock_ += rng_.Range(lo, hi); }

  // Opens every line except summaries and snapshots. parentUuid is null at the start of a chain
  // and is otherwise the uuid that End gave the previous line, which links each line to its
  // predecessor.
  void Common(json::Writer& w, Thread& t, std::string_view type) {
    w.Key("parentUuid");
    if (t.parent_uuid.empty()) {
      w.Null();
    } else {
      w.String(t.parent_uuid);
    }
    w.Member("isSidechain", !t.agent_id.empty());
    w.Member("userType", "external");
    w.Member("cwd", t.cwd);
    w.Member("sessionId", t.session);
    w.Member("version", t.version);
    w.Member("gitBranch", "main");
    if (!t.agent_id.empty()) w.Member("agentId", t.agent_id);
    // A "user" line carries its type here, among the leading keys; End writes the type of every
    // other kind after the message.
    if (type == "user") w.Member("type", type);
  }

  void End(json::Writer& w, Thread& t, std::string_view type) {
    if (type != "user") w.Member("type", type);
    t.parent_uuid = rng_.Uuid();
    w.Member("uuid", t.parent_uuid);
    w.Member("timestamp", FormatTimestamp(*clock_));
  }

  void Summary(TranscriptFile& out) {
    json::Writer w;
    w.BeginObject();
    w.Member("type", "summary");
    w.Member("summary", pool_.Take(rng_, 60));
    w.Member("leafUuid", rng_.Uuid());
    w.EndObject();
    out.Line(w);
  }

  void Snapshot(TranscriptFile& out) {
    json::Writer w;
    std::string id = rng_.Uuid();
    w.BeginObject();
    w.Member("type", "file-history-snapshot");
    w.Member("messageId", id);
    w.Key("snapshot");
    w.BeginObject();
    w.Member("messageId", id);
    w.Key("trackedFileBackups");
    w.BeginObject();
    w.EndObject();
    w.Member("timestamp", FormatTimestamp(*clock_));
    w.EndObject();
    w.Member("isSnapshotUpdate", false);
    w.EndObject();
    out.Line(w);
  }

  void System(TranscriptFile& out, Thread& t) {
    json::Writer w;
    w.BeginObject();
    Common(w, t, "system");
    w.Member("subtype", "turn_duration");
    w.Member("durationMs", rng_.Range(1000, 90000));
    w.Member("isMeta", false);
    End(w, t, "system");
    w.EndObject();
    out.Line(w);
  }

  void Prompt(TranscriptFile& out, Thread& t) {
    Tick(5000, 300000);
    json::Writer w;
    w.BeginObject();
    Common(w, t, "user");
    w.Key("message");
    w.BeginObject();
    w.Member("role", "user");
    w.Member("content", pool_.Take(rng_, static_cast<size_t>(rng_.Range(20, 2000))));
    w.EndObject();
    End(w, t, "user");
    w.EndObject();
    out.Line(w);
  }

  struct Block {
    std::string kind;  // "thinking", "text" or "tool_use"
    std::string id;
    std::string name;
  };

  template <typename Spawn>
  void Response(TranscriptFile& out, Thread& t, bool last_step, Spawn spawn) {
    Tick(1000, 20000);
    std::string msg_id = "msg_01" + rng_.Base62(22);
    std::string request_id = "req_011C" + rng_.Base62(20);
    std::vector<Block> blocks;
    if (rng_.Chance(0.4)) blocks.push_back({"thinking", "", ""});
    blocks.push_back({"text", "", ""});
    // The last step of an exchange calls no tools, so its final line gets stop_reason end_turn
    // rather than tool_use.
    int tools = last_step ? 0 : static_cast<int>(rng_.Range(1, 3));
    for (int i = 0; i < tools; ++i) {
      static const char* kTools[] = {"Bash", "Read", "Edit", "Grep", "Glob", "Write", "Task"};
      std::string name = kTools[rng_.Next() % 7];
      // Sub-agents never start a Task, so spawning goes only one level deep.
      if (name == "Task" && !t.agent_id.empty()) name = "Read";
      blocks.push_back({"tool_use", "toolu_01" + rng_.Base62(22), name});
    }
    int64_t input = rng_.Range(1, 40);
    int64_t cache_write = rng_.Range(0, 20000);
    int64_t cache_read = rng_.Range(0, 150000);
    int64_t start_count = rng_.Range(1, 30);
    int64_t final_count = start_count + rng_.Range(20, 3000);
    // Each content block gets its own line. output_tokens shows start_count until the final
    // block's line, which holds final_count: with start 12 and final 512, a thinking, text and
    // tool line read 12, 12, 512.
    for (size_t i = 0; i < blocks.size(); ++i) {
      bool final_line = i + 1 == blocks.size();
      Tick(50, 3000);
      json::Writer w;
      w.BeginObject();
      Common(w, t, "assistant");
      w.Key("message");
      w.BeginObject();
      w.Member("model", t.model);
      w.Member("id", msg_id);
      w.Member("type", "message");
      w.Member("role", "assistant");
      w.Key("content");
      w.BeginArray();
      WriteBlock(w, blocks[i]);
      w.EndArray();
      w.Key("stop_reason");
      if (final_line) {
        w.String(tools > 0 ? "tool_use" : "end_turn");
      } else {
        w.Null();
      }
      w.Key("stop_sequence");
      w.Null();
      w.Key("usage");
      w.BeginObject();
      w.Member("input_tokens", input);
      w.Member("cache_creation_input_tokens", cache_write);
      w.Member("cache_read_input_tokens", cache_read);
      w.Key("cache_creation");
      w.BeginObject();
      // Every cache write is reported as a five-minute write, so the 5m count equals
      // cache_creation_input_tokens and the 1h count is 0.
      w.Member("ephemeral_5m_input_tokens", cache_write);
      w.Member("ephemeral_1h_input_tokens", int64_t{0});
      w.EndObject();
      w.Member("output_tokens", final_line ? final_count : start_count);
      w.Member("service_tier", "standard");
      w.EndObject();
      w.EndObject();
      w.Member("requestId", request_id);
      End(w, t, "assistant");
      w.EndObject();
      out.Line(w);
      ++summary_->assistant_lines;
    }
    // A response is counted once, however many lines it took, and adds only its final output
    // count.
    ++summary_->turns;
    summary_->output_tokens += final_count;
    for (const Block& b : blocks) {
      if (b.kind != "tool_use") continue;
      ++summary_->tool_calls;
      // The sub-agent's whole file is written before this call's tool result, while the parent's
      // file waits.
      if (b.name == "Task") spawn(t);
      ToolResult(out, t, b);
    }
  }

  void WriteBlock(json::Writer& w, const Block& b) {
    w.BeginObject();
    w.Member("type", b.kind);
    if (b.kind == "thinking") {
      w.Member("thinking", pool_.Take(rng_, static_cast<size_t>(rng_.Range(100, 4000))));
      w.Member("signature", rng_.Base62(300));
    } else if (b.kind == "text") {
      w.Member("text", pool_.Take(rng_, static_cast<size_t>(rng_.Range(10, 3000))));
    } else {
      w.Member("id", b.id);
      w.Member("name", b.name);
      w.Key("input");
      w.BeginObject();
      w.Member("command", pool_.Take(rng_, static_cast<size_t>(rng_.Range(10, 400))));
      w.Member("description", pool_.Take(rng_, 40));
      w.EndObject();
    }
    w.EndObject();
  }

  // Most results are small; a few are hundreds of kilobytes.
  size_t ResultSize() {
    int64_t r = rng_.Range(0, 999);
    if (r < 700) return static_cast<size_t>(rng_.Range(5, 1500));
    if (r < 930) return static_cast<size_t>(rng_.Range(1500, 15000));
    if (r < 990) return static_cast<size_t>(rng_.Range(15000, 80000));
    return static_cast<size_t>(rng_.Range(80000, 400000));
  }

  void ToolResult(TranscriptFile& out, Thread& t, const Block& call) {
    Tick(100, 30000);
    bool is_error = rng_.Chance(0.05);
    summary_->tool_errors += is_error;
    std::string_view text = pool_.Take(rng_, ResultSize());
    json::Writer w;
    // Leaves room for the text twice, once in the message and once in toolUseResult, plus the
    // surrounding keys.
    w.Reserve(text.size() * 2 + 1024);
    w.BeginObject();
    Common(w, t, "user");
    w.Key("message");
    w.BeginObject();
    w.Member("role", "user");
    w.Key("content");
    w.BeginArray();
    w.BeginObject();
    w.Member("tool_use_id", call.id);
    w.Member("type", "tool_result");
    w.Member("content", text);
    w.Member("is_error", is_error);
    w.EndObject();
    w.EndArray();
    w.EndObject();
    End(w, t, "user");
    // Claude Code repeats the tool's output in its own shape beside the message.
    w.Key("toolUseResult");
    w.BeginObject();
    w.Member("stdout", text);
    w.Member("stderr", "");
    w.Member("interrupted", false);
    w.Member("isImage", false);
    w.EndObject();
    w.EndObject();
    out.Line(w);
  }

  Rng& rng_;
  TextPool& pool_;
  SampleSummary* summary_;
  int64_t* clock_;
  int64_t total_bytes_;
};

}  // namespace

Result<SampleSummary> WriteSampleClaudeDir(const std::string& claudeDir, const SampleOptions& options) {
  SampleSummary summary;
  Rng rng(options.seed);
  TextPool pool(rng);
  // A random start within the first 24 hours. It is drawn after the pool, so the seed fixes it
  // too.
  int64_t clock = 1735689600000 + rng.Range(0, 86400000);  // 2025-01-01 onwards
  ConversationWriter conv(rng, pool, &summary, &clock, options.total_bytes);
  static const char* kModels[] = {"claude-opus-4-5-20251101", "claude-sonnet-4-5-20250929",
                                  "claude-haiku-4-5-20251001"};
  std::string projects = claudeDir + "/projects";
  bool big_written = options.largest_file_bytes <= 0;
  std::string previous_session;
  // Holds the first error. It tests true while every step has succeeded, so the session loop runs
  // while it does and stops once it holds a failure.
  Status failed = Ok();
  const int projects_count = std::max(1, options.projects);
  // A small sample must still show every project: the first sessions go to
  // the projects in turn, each project gets one even when the budget is
  // spent, and no session takes more than its project's share.
  const int64_t session_cap = std::max<int64_t>(options.total_bytes / projects_count, 16 << 10);
  for (int session_index = 0;
       (summary.bytes < options.total_bytes || session_index < projects_count) && failed;
       ++session_index) {
    // The first projects_count sessions go to projects 0, 1, 2 and so on in turn; the rest go to
    // random projects.
    int project = session_index < projects_count
                      ? session_index
                      : static_cast<int>(rng.Range(0, projects_count - 1));
    std::string cwd = StrPrintf("/home/dev/work/project-%d", project);
    std::string folder = projects + StrPrintf("/-home-dev-work-project-%d", project);
    ConversationWriter::Thread main;
    main.session = rng.Uuid();
    main.cwd = cwd;
    main.version = rng.Chance(0.5) ? "2.0.55" : "1.0.108";
    main.model = kModels[rng.Next() % 3];
    int64_t target = std::min(rng.Range(64 << 10, 12 << 20), session_cap);
    // The big session is placed once it fits the budget with 1 MiB to spare, and it ignores
    // session_cap. The clamp below can still shrink it: a total of 8M with a largest of 8.5M gives
    // 8M.
    if (!big_written && summary.bytes + options.largest_file_bytes <= options.total_bytes + (1 << 20)) {
      target = options.largest_file_bytes;
      big_written = true;
    }
    // No session aims past what is left of the budget, but a late one still gets at least 16 KiB,
    // which is how the total can end above total_bytes.
    target = std::min(target, std::max<int64_t>(options.total_bytes - summary.bytes, 16 << 10));
    TranscriptFile file(folder + "/" + main.session + ".jsonl", &summary);
    // A file that cannot be opened ends the loop, with its error kept in failed.
    if (failed = file.Open(); !failed) break;
    // A session resumed in a new file: its first exchange still carries the
    // session id of the one before, so that session spans two files. Not in
    // the first session of each project, which may be all that a small
    // sample has room for there.
    if (session_index >= projects_count && rng.Chance(0.3)) {
      ConversationWriter::Thread resumed = main;
      resumed.session = previous_session;
      // A target of 1 byte stops the loop as soon as the file holds anything. At most one exchange
      // is written under the previous iteration's session id, and it spawns no sub-agents.
      conv.Write(file, resumed, 1, [](ConversationWriter::Thread&) {});
    }
    auto spawn = [&](ConversationWriter::Thread& parent) {
      ConversationWriter::Thread agent = parent;
      // A sub-agent starts a chain of its own, so its first line has a null parentUuid.
      agent.parent_uuid.clear();
      agent.model = kModels[2];
      // Under version 2, sub-agent files go in <session>/subagents with 17-digit ids; under
      // version 1 they sit beside the session file with 8-digit ids.
      bool nested = parent.version[0] == '2';
      agent.agent_id = nested ? rng.Hex(17) : rng.Hex(8);
      std::string path = nested ? folder + "/" + parent.session + "/subagents/agent-" + agent.agent_id + ".jsonl"
                                : folder + "/agent-" + agent.agent_id + ".jsonl";
      TranscriptFile sub(path, &summary);
      // The sub-agent's lines advance the shared clock. Afterwards the parent resumes 1 to 60
      // seconds after the spawn, so the two timelines overlap.
      int64_t saved = clock;
      if (auto st = sub.Open(); !st) {
        // The error is kept and the parent's Write carries on; the session loop stops at its next
        // test.
        failed = st;
        return;
      }
      conv.Write(sub, agent, rng.Range(8 << 10, 256 << 10), [](ConversationWriter::Thread&) {});
      if (auto st = sub.Close(clock); !st) failed = st;
      clock = saved + rng.Range(1000, 60000);
    };
    conv.Write(file, main, target, spawn);
    // A close error is recorded only if nothing failed earlier, so the first error is the one
    // returned.
    if (auto st = file.Close(clock); !st && failed) failed = st;
    previous_session = main.session;
  }
  if (!failed) return std::unexpected(failed.error());
  return summary;
}

}  // namespace corvane::parser
