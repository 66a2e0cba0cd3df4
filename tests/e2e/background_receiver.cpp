/*
 * Starts the receiver binary with fork and execv, its output and error sent to files under the
 * given directory. It rereads the output file until the first line appears and keeps that line as
 * the URL. pid_ holds the child until Stop or a detected exit sets it to -1, which marks "not
 * running"; the destructor also calls Stop. Peak memory is read from the child's /proc status.
 */
#include "background_receiver.h"

#include <fcntl.h>
#include <signal.h>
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

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string BackgroundReceiver::Binary() {
  const char* bin = std::getenv("CORVANE_RECEIVER_BIN");
  // execv does no PATH search, so the bare default name is resolved against the working directory.
  return bin ? bin : "corvane-receiver";
}

bool BackgroundReceiver::Start(const std::vector<std::string>& args, const std::string& dir) {
  out_path_ = dir + "/receiver.out";
  err_path_ = dir + "/receiver.err";
  std::vector<std::string> argv_strings{BackgroundReceiver::Binary()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  // Opened before fork so the child inherits them; O_CLOEXEC drops these originals at exec,
  // leaving only descriptors 1 and 2.
  int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
  // Every 20 ms the whole output file is reread. A newline ends the wait, and a child that has
  // already exited is reaped here so its error file can be reported.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = Output();
    if (size_t nl = text.find('\n'); nl != std::string::npos) {
      url_ = text.substr(0, nl);
      return true;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "the receiver exited: " + Slurp(err_path_);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error_ = "the receiver printed no URL within 10 s: " + Slurp(err_path_);
  // Stop kills and reaps the child that printed nothing, so pid_ is -1 afterwards.
  Stop();
  return false;
}

int BackgroundReceiver::port() const { return std::atoi(url_.substr(url_.rfind(':') + 1).c_str()); }

std::string BackgroundReceiver::Output() const { return Slurp(out_path_); }
std::string BackgroundReceiver::Log() const { return Slurp(err_path_); }

int64_t BackgroundReceiver::PeakResidentKiB() const {
  if (pid_ <= 0) return -1;
  std::string status = Slurp("/proc/" + std::to_string(pid_) + "/status");
  size_t at = status.find("VmHWM:");
  if (at == std::string::npos) return -1;
  // atoll skips the spaces after the label and stops at the unit, so "VmHWM:   1234 kB" gives
  // 1234.
  return std::atoll(status.c_str() + at + 6);
}

int BackgroundReceiver::Stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // A signal death maps to 128 + signal, as RunBinary reports it.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

std::string WriteKeysFile(const std::string& dir, const std::vector<std::string>& lines) {
  std::string path = dir + "/keys";
  std::ofstream out(path, std::ios::trunc);
  for (const std::string& line : lines) out << line << "\n";
  out.close();
  ::chmod(path.c_str(), 0600);
  return path;
}

}  // namespace corvane::e2e
