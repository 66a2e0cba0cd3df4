// Runs the built corvane-receiver binary for a test: on a free port of
// 127.0.0.1, with its own database and a keys file holding one key, and
// stops it when the test is done.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace corvane::e2e {

class ReceiverProcess {
 public:
  // `dir` holds the database, the keys file and the receiver's log.
  // `extra_args` go after the ones this class sets.
  ReceiverProcess(const std::string& dir, std::vector<std::string> extra_args = {});
  ~ReceiverProcess();
  ReceiverProcess(const ReceiverProcess&) = delete;
  ReceiverProcess& operator=(const ReceiverProcess&) = delete;

  // Empty when the receiver did not start.
  const std::string& url() const { return url_; }
  const std::string& key() const { return key_; }
  const std::string& db() const { return db_; }
  // What the receiver has logged so far (one line per request).
  std::string Log() const;

  // A single integer from an SQL query on the database, or -1.
  long long Count(const std::string& sql) const;
  // Every row of an SQL query, each row's columns joined by '|'.
  std::vector<std::string> Rows(const std::string& sql) const;

 private:
  std::string db_;
  std::string key_;
  std::string log_;
  std::string url_;
  pid_t pid_ = -1;
};

// The path of the receiver binary (from CORVANE_RECEIVER_BIN).
std::string ReceiverBinary();

}  // namespace corvane::e2e
