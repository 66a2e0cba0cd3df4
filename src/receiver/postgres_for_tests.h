// Test helper: a real PostgreSQL server for the tests of one test binary,
// made with Debian's initdb and pg_ctl in a temporary folder and listening
// on a free port of 127.0.0.1 (and a socket in that folder). When the test
// runs as root, the server runs as the unprivileged user "nobody", since
// PostgreSQL refuses to run as root. Each test takes a fresh database of
// its own, which keeps tests apart without a server each.
#pragma once

#include <memory>
#include <string>

#include "util/error.h"
#include "util/temp_dir.h"

namespace corvane::receiver {

class TestPostgres {
 public:
  // The binary's server, started on first use and stopped when the program
  // ends. Null when it could not be started; then why() says why. Tests
  // run it without flushes to the disk; `durable` (for benchmarks, and
  // decided by the first call) keeps a production server's fsync and
  // synchronous commits.
  static TestPostgres* Shared(bool durable = false);
  static const std::string& why();

  ~TestPostgres();

  // A new, empty database; returns its key=value connection string.
  [[nodiscard]] Result<std::string> CreateDatabase();
  // Ends every session of the receiver (by its application name) on
  // `conninfo`'s database, as an administrator would with
  // pg_terminate_backend; returns how many it ended.
  [[nodiscard]] Result<int> TerminateReceiverConnections(const std::string& conninfo);

  int port() const { return port_; }

 private:
  TestPostgres() = default;
  [[nodiscard]] Status Start(bool durable);
  void Stop();
  std::string AdminConninfo() const;

  TempDir dir_;
  int port_ = 0;
  bool running_ = false;
};

// Whether a test that needs PostgreSQL must fail rather than skip when no
// server could be started: on CI (CI=true), where install-deps.sh installs
// it.
bool PostgresRequired();

}  // namespace corvane::receiver

// In a test body: a database of its own on the shared server, into the
// std::string `conninfo`; skips the test when there is no PostgreSQL, or
// fails it on CI.
#define CORVANE_TEST_DATABASE(conninfo)                                              \
  std::string conninfo;                                                              \
  do {                                                                               \
    ::corvane::receiver::TestPostgres* pg_ = ::corvane::receiver::TestPostgres::Shared(); \
    if (pg_ == nullptr) {                                                            \
      if (::corvane::receiver::PostgresRequired()) {                                 \
        FAIL() << "no PostgreSQL: " << ::corvane::receiver::TestPostgres::why();     \
      }                                                                              \
      GTEST_SKIP() << "no PostgreSQL: " << ::corvane::receiver::TestPostgres::why(); \
    }                                                                                \
    auto db_ = pg_->CreateDatabase();                                                \
    ASSERT_TRUE(db_) << db_.error().message();                                       \
    conninfo = *db_;                                                                 \
  } while (0)
