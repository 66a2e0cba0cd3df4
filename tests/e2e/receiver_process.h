// A corvane-receiver for a test of the agent against the real thing: on a
// free port of 127.0.0.1, with a database of its own and one key, and with
// its database open to the test's questions.
#pragma once

#include <string>
#include <vector>

#include "background_receiver.h"

namespace corvane::e2e {

class ReceiverProcess {
 public:
  // `dir` holds the database, the keys file and the receiver's output.
  // `extra_args` go after the ones this class sets.
  ReceiverProcess(const std::string& dir, std::vector<std::string> extra_args = {});

  // Empty when the receiver did not start.
  const std::string& url() const { return receiver_.url(); }
  const std::string& key() const { return key_; }
  // What the receiver has logged so far, or why it did not start.
  std::string Log() const { return receiver_.error() + receiver_.Log(); }

  // A single integer from an SQL query on the database, or -1.
  long long Count(const std::string& sql) const;
  // Every row of an SQL query, each row's columns joined by '|'.
  std::vector<std::string> Rows(const std::string& sql) const;

 private:
  std::string db_;
  std::string key_;
  BackgroundReceiver receiver_;
};

}  // namespace corvane::e2e
