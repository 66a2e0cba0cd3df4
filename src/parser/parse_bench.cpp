// parse_bench: parses every transcript of a Claude directory the way a first
// sync does and prints bytes, lines, turns, tool calls, elapsed time,
// throughput and peak memory, beside `wc -l` over the same files.
//
//   parse_bench [CLAUDE_DIR] [--runs N]
//
// CLAUDE_DIR defaults to the usual resolution (CLAUDE_CONFIG_DIR, ~/.claude).
// Make a corpus with corvane-sample, e.g.
//   corvane-sample --out /tmp/corpus --size 1G --largest 300M
//   parse_bench /tmp/corpus
// The page cache is warmed first; each measured run is a child process of
// its own so that its peak memory is its own. The best of N runs is shown.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "discover/paths.h"
#include "parser/jsonl.h"
#include "util/json_reader.h"

extern char** environ;

namespace corvane::parser {
namespace {

double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double MiB(int64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// What a measured run reports back through a pipe.
struct Figures {
  double seconds = 0;
  double cpu_seconds = 0;
  int64_t peak_rss = 0;  // bytes
  ParseStats stats;
  int64_t sessions = 0;
  int64_t bytes = 0;
};

// Reads every file once, so that every run finds it in the page cache, and
// finds the longest line.
int64_t WarmUp(const std::vector<discover::Transcript>& files, int64_t* lines) {
  std::vector<char> buf(1 << 20);
  int64_t longest = 0;
  for (const auto& t : files) {
    int fd = ::open(t.Path.c_str(), O_RDONLY);
    if (fd < 0) continue;
    int64_t current = 0;
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
      const char* p = buf.data();
      const char* end = p + n;
      while (const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) {
        current += nl - p + 1;
        longest = std::max(longest, current);
        current = 0;
        ++*lines;
        p = nl + 1;
      }
      current += end - p;
    }
    ::close(fd);
  }
  return longest;
}

// Runs `work` in a child process and returns its figures.
template <typename Work>
Figures InChild(Work work) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    Figures f;
    double start = Now();
    work(&f);
    f.seconds = Now() - start;
    struct rusage self, children;
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);  // wc, when the work runs it
    f.peak_rss = static_cast<int64_t>(self.ru_maxrss) * 1024;
    for (const struct rusage* ru : {&self, &children}) {
      f.cpu_seconds += static_cast<double>(ru->ru_utime.tv_sec + ru->ru_stime.tv_sec) +
                       static_cast<double>(ru->ru_utime.tv_usec + ru->ru_stime.tv_usec) * 1e-6;
    }
    if (::write(fds[1], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  Figures f;
  if (::read(fds[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) std::fprintf(stderr, "run failed\n");
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return f;
}

Figures Parse(const std::vector<discover::Transcript>& files, ParseOptions options) {
  return InChild([&](Figures* f) {
    for (const auto& t : files) {
      int fd = ::open(t.Path.c_str(), O_RDONLY);
      if (fd < 0) continue;
      ParseResult r = ParseStream(fd, 0, options);
      ::close(fd);
      f->bytes += r.EndOffset;
      f->sessions += static_cast<int64_t>(r.Sessions.size());
      f->stats.LinesRead += r.Stats.LinesRead;
      f->stats.AssistantLines += r.Stats.AssistantLines;
      f->stats.MalformedLines += r.Stats.MalformedLines;
      f->stats.TurnsEmitted += r.Stats.TurnsEmitted;
      f->stats.ToolCallCount += r.Stats.ToolCallCount;
    }
  });
}

// `wc -l` over the same files, its output thrown away.
Figures WordCount(const std::vector<discover::Transcript>& files) {
  return InChild([&](Figures*) {
    std::vector<char*> argv = {const_cast<char*>("wc"), const_cast<char*>("-l")};
    for (const auto& t : files) argv.push_back(const_cast<char*>(t.Path.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    if (posix_spawnp(&pid, "wc", &actions, nullptr, argv.data(), environ) != 0) std::abort();
    ::waitpid(pid, nullptr, 0);
  });
}

template <typename Run>
Figures Best(int runs, Run run) {
  Figures best;
  for (int i = 0; i < runs; ++i) {
    Figures f = run();
    if (i == 0 || f.seconds < best.seconds) best = f;
  }
  return best;
}

void PrintParse(const char* name, const Figures& f, const Figures& wc, int64_t longest) {
  std::printf("%-22s %8.3f s  %8.1f MiB/s  %5.1f%% of wc -l (by CPU time %.1f%%)  cpu %.3f s  peak RSS %.1f MiB"
              " (target <= 32 MiB + longest line = %.1f MiB)\n",
              name, f.seconds, MiB(f.bytes) / f.seconds, 100.0 * wc.seconds / f.seconds,
              100.0 * wc.cpu_seconds / f.cpu_seconds, f.cpu_seconds, MiB(f.peak_rss), 32.0 + MiB(longest));
  std::printf("%-22s lines=%lld assistant=%lld malformed=%lld turns=%lld tool_calls=%lld sessions=%lld\n", "",
              static_cast<long long>(f.stats.LinesRead), static_cast<long long>(f.stats.AssistantLines),
              static_cast<long long>(f.stats.MalformedLines), static_cast<long long>(f.stats.TurnsEmitted),
              static_cast<long long>(f.stats.ToolCallCount), static_cast<long long>(f.sessions));
}

int Main(int argc, char** argv) {
  std::string given;
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      given = arg;
    }
  }
  auto dir = discover::ClaudeDir(given);
  if (!dir) {
    std::fprintf(stderr, "error: %s\n", dir.error().message().c_str());
    return 1;
  }
  double t0 = Now();
  auto files = discover::FindTranscripts(*dir);
  double listing = Now() - t0;
  if (!files || files->empty()) {
    std::fprintf(stderr, "error: no transcripts under %s\n", dir->c_str());
    return 1;
  }
  int64_t bytes = 0, largest = 0, lines = 0;
  for (const auto& t : *files) {
    bytes += t.Size;
    largest = std::max(largest, t.Size);
  }
  int64_t longest = WarmUp(*files, &lines);
  std::printf("corpus %s: %zu transcripts, %.1f MiB, %lld lines, largest file %.1f MiB, longest line %.1f KiB\n",
              dir->c_str(), files->size(), MiB(bytes), static_cast<long long>(lines), MiB(largest),
              static_cast<double>(longest) / 1024.0);
  std::printf("listing (FindTranscripts) %.4f s; JSON kernel %s; best of %d runs, warm page cache\n", listing,
              std::string(json::Decoder::Kernel()).c_str(), runs);

  Figures wc = Best(runs, [&] { return WordCount(*files); });
  wc.bytes = bytes;
  std::printf("%-22s %8.3f s  %8.1f MiB/s  cpu %.3f s\n", "wc -l", wc.seconds, MiB(bytes) / wc.seconds,
              wc.cpu_seconds);
  PrintParse("ParseStream", Best(runs, [&] { return Parse(*files, {}); }), wc, longest);
  PrintParse("ParseStream, 2-step", Best(runs, [&] { return Parse(*files, {.decode_message_separately = true}); }),
             wc, longest);
  return 0;
}

}  // namespace
}  // namespace corvane::parser

int main(int argc, char** argv) { return corvane::parser::Main(argc, argv); }
