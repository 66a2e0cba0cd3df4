#include "receiver_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace corvane::e2e {

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string ReceiverBinary() {
  const char* bin = std::getenv("CORVANE_RECEIVER_BIN");
  return bin ? bin : "corvane-receiver";
}

ReceiverProcess::ReceiverProcess(const std::string& dir, std::vector<std::string> extra_args)
    : db_(dir + "/receiver.db"), key_("e2e-test-key-0123456789abcdef"), log_(dir + "/receiver.log") {
  const std::string keys = dir + "/keys";
  {
    std::ofstream out(keys);
    out << key_ << "\n";
  }
  ::chmod(keys.c_str(), 0600);
  const std::string out_path = dir + "/receiver.out";
  std::vector<std::string> args = {ReceiverBinary(), "--listen", "127.0.0.1:0", "--db", db_,
                                   "--keys-file", keys};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  pid_ = ::fork();
  if (pid_ == 0) {
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // The first line of standard output is the base URL, once it listens.
  for (int i = 0; i < 200 && url_.empty(); ++i) {
    std::string out = ReadAll(out_path);
    size_t nl = out.find('\n');
    if (nl != std::string::npos && out.starts_with("http")) {
      url_ = out.substr(0, nl);
      break;
    }
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

ReceiverProcess::~ReceiverProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string ReceiverProcess::Log() const { return ReadAll(log_); }

std::vector<std::string> ReceiverProcess::Rows(const std::string& sql) const {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        if (c > 0) row += "|";
        const unsigned char* text = sqlite3_column_text(stmt, c);
        row += text ? reinterpret_cast<const char*>(text) : "";
      }
      rows.push_back(std::move(row));
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

long long ReceiverProcess::Count(const std::string& sql) const {
  std::vector<std::string> rows = Rows(sql);
  return rows.size() == 1 ? std::atoll(rows[0].c_str()) : -1;
}

}  // namespace corvane::e2e
