// The receiver under a flood of hostile clients while agents upload: 64
// clients that send their request heads a byte a second, and 4 that send
// header lines of 4 KB without end, from their own loopback addresses,
// against the real corvane-receiver, while 8 real corvane-agent processes
// enrol and upload generated transcripts. Every agent's turns must be
// stored exactly once and the receiver's memory must stay bounded. It
// prints what it measured.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>
#include <vector>

#include "agent_runner.h"
#include "parser/sample.h"
#include "receiver/sqlite.h"
#include "background_receiver.h"
#include "util/temp_dir.h"

namespace corvane::e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSlowClients = 64;
constexpr int kHugeClients = 4;
constexpr int kAgents = 8;
// The flood lasts at least this long, so that slow clients meet the
// receiver's head deadline (10 s by default) and come back.
constexpr auto kMinFlood = std::chrono::seconds(12);
// Peak resident memory of the receiver that the test accepts. Without the
// limits, four huge-header clients alone took it to 956 MB.
constexpr int64_t kPeakBoundKiB = 64 * 1024;

int Connect(int port, const std::string& from) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The first line the server sent, if it sent one and closed.
std::string AnswerLine(int fd) {
  char buf[512];
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 1000) <= 0) return "";
  ssize_t n = recv(fd, buf, sizeof(buf), 0);
  if (n <= 0) return "";
  std::string text(buf, static_cast<size_t>(n));
  return text.substr(0, text.find("\r\n"));
}

struct FloodCounts {
  std::atomic<int64_t> connections{0};
  std::atomic<int64_t> answered_408{0};
  std::atomic<int64_t> answered_431{0};
  std::atomic<int64_t> answered_503{0};
  std::atomic<int64_t> header_bytes{0};

  void Count(const std::string& line) {
    if (line.rfind("HTTP/1.1 408", 0) == 0) ++answered_408;
    if (line.rfind("HTTP/1.1 431", 0) == 0) ++answered_431;
    if (line.rfind("HTTP/1.1 503", 0) == 0) ++answered_503;
  }
};

// Sends a request head one byte a second until the receiver gives up on
// it, then starts over.
void SlowClient(int port, std::string from, const std::atomic<bool>& stop, FloodCounts* counts) {
  while (!stop) {
    int fd = Connect(port, from);
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    ++counts->connections;
    std::string head = "POST /api/v1/ingest HTTP/1.1\r\nHost: receiver\r\nX-Slow: ";
    bool open = send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
    while (open && !stop) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 1000) > 0) {
        counts->Count(AnswerLine(fd));
        break;
      }
      open = send(fd, "a", 1, MSG_NOSIGNAL) == 1;
    }
    close(fd);
  }
}

// Sends header lines of 4 KB as fast as the receiver takes them.
void HugeClient(int port, std::string from, const std::atomic<bool>& stop, FloodCounts* counts) {
  const std::string line = "X-Huge: " + std::string(4096, 'h') + "\r\n";
  while (!stop) {
    int fd = Connect(port, from);
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    ++counts->connections;
    std::string start = "POST /api/v1/ingest HTTP/1.1\r\nHost: receiver\r\n";
    bool open = send(fd, start.data(), start.size(), MSG_NOSIGNAL) > 0;
    while (open && !stop) {
      ssize_t n = send(fd, line.data(), line.size(), MSG_NOSIGNAL);
      open = n > 0;
      if (open) counts->header_bytes += n;
      // Stops at the answer, as a client reading it would.
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 0) > 0) break;
    }
    counts->Count(AnswerLine(fd));
    close(fd);
    // A short pause between rounds keeps the two cores of a CI machine for
    // the agents; the receiver's limits do not depend on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

struct AgentRun {
  int64_t machine_id = 0;
  int64_t expected_turns = 0;
  std::string once_out;
  std::string error;
  double seconds = 0;
};

TEST(ReceiverLoadTest, FloodsOfSlowAndHugeHeadsLeaveAgentsServed) {
  TempDir dir;
  // One key per agent, as every workstation here has the same host name
  // and one key enrols one machine per host; two teams share them.
  std::vector<std::string> keys, key_lines;
  for (int i = 0; i < kAgents; ++i) {
    keys.push_back("agent-key-" + std::to_string(i) + "-0123456789abcdef");
    key_lines.push_back(keys.back() + (i % 2 == 0 ? "\tteam-a@example.com" : "\tteam-b"));
  }
  std::string keys_file = WriteKeysFile(dir.path(), key_lines);
  std::string db = dir.Join("load.db");
  BackgroundReceiver receiver;
  ASSERT_TRUE(receiver.Start({"--listen", "127.0.0.1:0", "--db", db, "--keys-file", keys_file},
                             dir.path()))
      << receiver.error();

  std::vector<AgentRun> agents(kAgents);
  for (int i = 0; i < kAgents; ++i) {
    parser::SampleOptions sample;
    sample.seed = static_cast<uint64_t>(i + 1);
    sample.total_bytes = 3 << 20;
    auto summary = parser::WriteSampleClaudeDir(dir.Join("claude" + std::to_string(i)), sample);
    ASSERT_TRUE(summary) << summary.error().message();
    agents[i].expected_turns = summary->turns;
  }

  std::atomic<bool> stop{false};
  FloodCounts slow_counts, huge_counts;
  std::vector<std::thread> flood;
  const auto flood_start = Clock::now();
  for (int i = 0; i < kSlowClients; ++i) {
    flood.emplace_back(SlowClient, receiver.port(), "127.0.0." + std::to_string(2 + i % 8),
                       std::cref(stop), &slow_counts);
  }
  for (int i = 0; i < kHugeClients; ++i) {
    flood.emplace_back(HugeClient, receiver.port(), "127.0.0." + std::to_string(10 + i),
                       std::cref(stop), &huge_counts);
  }
  // The slow clients hold their connections before the agents start.
  std::this_thread::sleep_for(std::chrono::seconds(1));

  const auto agents_start = Clock::now();
  std::vector<std::thread> runners;
  for (int i = 0; i < kAgents; ++i) {
    runners.emplace_back([&, i] {
      AgentRun& run = agents[i];
      auto start = Clock::now();
      RunOptions o;
      o.env["HOME"] = dir.Join("home" + std::to_string(i));
      o.timeout_seconds = 120;
      RunResult enrolled = RunAgent({"enroll", "--key", keys[i], "--endpoint", receiver.url(),
                                     "--claude-dir", dir.Join("claude" + std::to_string(i))},
                                    o);
      std::smatch m;
      if (enrolled.code != 0 ||
          !std::regex_search(enrolled.out, m, std::regex(R"(machine id\s*:\s*(\d+))"))) {
        run.error = "enroll: " + enrolled.out + enrolled.err;
        return;
      }
      run.machine_id = std::stoll(m[1]);
      RunResult once = RunAgent({"once"}, o);
      run.once_out = once.out + once.err;
      if (once.code != 0) run.error = "once: " + run.once_out;
      run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    });
  }
  for (std::thread& t : runners) t.join();
  const double agents_seconds = std::chrono::duration<double>(Clock::now() - agents_start).count();
  while (Clock::now() - flood_start < kMinFlood) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const int64_t peak_kib = receiver.PeakResidentKiB();
  stop = true;
  for (std::thread& t : flood) t.join();
  const double flood_seconds = std::chrono::duration<double>(Clock::now() - flood_start).count();
  EXPECT_EQ(receiver.Stop(), 0);

  auto database = receiver::Database::Open(db, receiver::Database::Mode::kReadOnly);
  ASSERT_TRUE(database) << database.error().message();
  int64_t expected_total = 0;
  double slowest = 0;
  for (const AgentRun& run : agents) {
    EXPECT_EQ(run.error, "");
    expected_total += run.expected_turns;
    slowest = std::max(slowest, run.seconds);
    // Every turn accepted once, none lost, none twice.
    EXPECT_NE(run.once_out.find("accepted=" + std::to_string(run.expected_turns) +
                                " duplicates=0 rejected=0"),
              std::string::npos)
        << run.once_out;
    auto stmt = (*database)->Prepare(
        "SELECT count(*), count(DISTINCT dedup_key) FROM turns WHERE machine_id = ?1");
    ASSERT_TRUE(stmt);
    stmt->Bind(1, run.machine_id);
    ASSERT_TRUE(*stmt->Step());
    EXPECT_EQ(stmt->ColumnInt(0), run.expected_turns) << "machine " << run.machine_id;
    EXPECT_EQ(stmt->ColumnInt(1), run.expected_turns) << "machine " << run.machine_id;
  }
  auto machines = (*database)->Prepare("SELECT count(*), count(DISTINCT key_label) FROM machines");
  ASSERT_TRUE(machines);
  ASSERT_TRUE(*machines->Step());
  EXPECT_EQ(machines->ColumnInt(0), kAgents);
  EXPECT_EQ(machines->ColumnInt(1), 2);

  std::printf(
      "receiver load: %d slow-head clients, %d huge-head clients, %d agents\n"
      "  agents: %lld turns stored exactly once; all done in %.2f s, slowest %.2f s\n"
      "  flood: %.1f s; slow clients %lld connections, %lld answered 408, %lld 503;\n"
      "         huge clients %lld connections, %lld answered 431, %.1f MB of headers pushed into their sockets\n"
      "  receiver peak resident memory: %.1f MiB (bound %.0f MiB)\n",
      kSlowClients, kHugeClients, kAgents, static_cast<long long>(expected_total), agents_seconds,
      slowest, flood_seconds, static_cast<long long>(slow_counts.connections.load()),
      static_cast<long long>(slow_counts.answered_408.load()),
      static_cast<long long>(slow_counts.answered_503.load()),
      static_cast<long long>(huge_counts.connections.load()),
      static_cast<long long>(huge_counts.answered_431.load()),
      static_cast<double>(huge_counts.header_bytes.load()) / 1e6,
      static_cast<double>(peak_kib) / 1024, static_cast<double>(kPeakBoundKiB) / 1024);
  EXPECT_GT(slow_counts.answered_408.load(), 0);
  EXPECT_GT(huge_counts.answered_431.load(), 0);
  // Sanitizers multiply memory use; the bound holds for the plain build.
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_GT(peak_kib, 0);
  EXPECT_LT(peak_kib, kPeakBoundKiB);
#endif
}

}  // namespace
}  // namespace corvane::e2e
