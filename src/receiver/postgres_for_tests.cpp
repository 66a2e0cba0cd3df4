#include "receiver/postgres_for_tests.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "receiver/postgres.h"
#include "util/strings.h"

namespace corvane::receiver {

namespace {

constexpr const char* kBinDir = "/usr/lib/postgresql/15/bin";
// PostgreSQL will not run as root; tests run as root get this user for it.
constexpr const char* kServerUser = "nobody";

std::string g_why;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A port that was free a moment ago on 127.0.0.1.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// Runs a PostgreSQL program (as kServerUser when we are root), its output
// appended to `log`; fails with that output when it exits non-zero.
Status RunTool(std::vector<std::string> args, const std::string& log) {
  const std::string tool = args[0];
  if (geteuid() == 0) {
    args.insert(args.begin(), {"/usr/sbin/runuser", "-u", kServerUser, "--"});
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return Fail(Error::FromErrno(errno, "fork"));
  if (pid == 0) {
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    int null = open("/dev/null", O_RDONLY);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    if (null >= 0) dup2(null, 0);
    // The server must outlive nothing of ours: pg_ctl's child keeps no
    // descriptor of the test's.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail(StrPrintf("%s failed (status %d): %s", tool.c_str(), status, Slurp(log).c_str()));
  }
  return Ok();
}

// Gives the folder to the server's user, who must write in it.
Status HandOver(const std::string& dir) {
  if (geteuid() != 0) return Ok();
  passwd* pw = getpwnam(kServerUser);
  if (pw == nullptr) return Fail(StrPrintf("no user %s to run PostgreSQL as", kServerUser));
  if (chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
    return Fail(Error::FromErrno(errno, "chown " + dir));
  }
  // The test's own temporary folder may be closed to others.
  if (chmod(dir.c_str(), 0700) != 0) return Fail(Error::FromErrno(errno, "chmod " + dir));
  return Ok();
}

// Stops the server at `data` once this process has ended, however it
// ended: a child waits for the end of a pipe that only this process holds
// open, then runs pg_ctl. A test binary that crashes leaves no server.
void StopWhenWeEnd(const std::string& data) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  std::vector<std::string> args = {std::string(kBinDir) + "/pg_ctl", "-D", data, "-m",
                                   "immediate", "-w", "stop"};
  if (geteuid() == 0) args.insert(args.begin(), {"/usr/sbin/runuser", "-u", kServerUser, "--"});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Only what is safe between fork and exec in a process with threads.
    close(fds[1]);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    // Out of the test's process group, so that a signal to the group
    // does not end the watch before the server.
    setsid();
    char byte;
    while (read(fds[0], &byte, 1) != 0) {
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fds[0]);
  // fds[1] stays open, unseen by exec'd children, until this process ends.
}

}  // namespace

bool PostgresRequired() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

const std::string& TestPostgres::why() { return g_why; }

TestPostgres* TestPostgres::Shared(bool durable) {
  static std::unique_ptr<TestPostgres> server = [durable] {
    std::unique_ptr<TestPostgres> s(new TestPostgres());
    if (auto st = s->Start(durable); !st) {
      g_why = st.error().message();
      s->Stop();
      return std::unique_ptr<TestPostgres>();
    }
    return s;
  }();
  return server.get();
}

TestPostgres::~TestPostgres() { Stop(); }

Status TestPostgres::Start(bool durable) {
  if (access((std::string(kBinDir) + "/initdb").c_str(), X_OK) != 0) {
    return Fail(std::string(kBinDir) + "/initdb is missing: install postgresql-15 "
                "(scripts/install-deps.sh)");
  }
  if (dir_.path().empty()) return Fail("no temporary folder");
  if (auto st = HandOver(dir_.path()); !st) return st;
  const std::string data = dir_.Join("data");
  const std::string log = dir_.Join("tools.log");
  if (auto st = RunTool({std::string(kBinDir) + "/initdb", "-D", data, "-U", "postgres", "-A",
                         "trust", "-E", "UTF8", "--locale=C", "--no-sync", "--no-instructions"},
                        dir_.Join("initdb.log"));
      !st) {
    return st;
  }
  // Another process may take the port between the look and the start;
  // then a second port is tried.
  Status started;
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = FreePort();
    // Durability is not what tests are about; without fsync a test
    // database is made and filled in a moment.
    std::string options = StrPrintf(
        "-p %d -k %s -c listen_addresses=127.0.0.1 -c max_connections=200 %s", port_,
        dir_.path().c_str(),
        durable ? "-c shared_buffers=128MB"
                : "-c fsync=off -c synchronous_commit=off -c full_page_writes=off "
                  "-c shared_buffers=16MB");
    started = RunTool({std::string(kBinDir) + "/pg_ctl", "-D", data, "-l", dir_.Join("server.log"),
                       "-w", "-t", "30", "-o", options, "start"},
                      log);
    if (started) break;
  }
  if (!started) {
    return Fail(Error::Wrap("", started.error(), " " + Slurp(dir_.Join("server.log"))));
  }
  running_ = true;
  StopWhenWeEnd(data);
  return Ok();
}

void TestPostgres::Stop() {
  if (!running_) return;
  running_ = false;
  (void)RunTool({std::string(kBinDir) + "/pg_ctl", "-D", dir_.Join("data"), "-m", "immediate",
                 "-w", "stop"},
                dir_.Join("tools.log"));
}

std::string TestPostgres::AdminConninfo() const {
  return StrPrintf("host=127.0.0.1 port=%d user=postgres dbname=postgres", port_);
}

Result<std::string> TestPostgres::CreateDatabase() {
  static std::atomic<int> next{0};
  std::string name = StrPrintf("test_%d_%d", static_cast<int>(getpid()), ++next);
  auto admin = PgConnection::Connect(AdminConninfo());
  if (!admin) return std::unexpected(admin.error());
  if (auto st = (*admin)->Exec("CREATE DATABASE " + name); !st) {
    return std::unexpected(st.error());
  }
  return StrPrintf("host=127.0.0.1 port=%d user=postgres dbname=%s", port_, name.c_str());
}

Result<int> TestPostgres::TerminateReceiverConnections(const std::string& conninfo) {
  auto admin = PgConnection::Connect(conninfo);
  if (!admin) return std::unexpected(admin.error());
  auto rows = (*admin)->Query(R"sql(
      SELECT count(*) FILTER (WHERE pg_terminate_backend(pid)) FROM pg_stat_activity
      WHERE datname = current_database() AND application_name = 'corvane-receiver' AND
            pid <> pg_backend_pid())sql");
  if (!rows) return std::unexpected(rows.error());
  return static_cast<int>(rows->Int(0, 0));
}

}  // namespace corvane::receiver
