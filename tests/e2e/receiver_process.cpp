/*
 * Starts a receiver on a free loopback port with its own database and one key, then answers test
 * queries by opening that database read-only with SQLite. Rows flattens each row to a '|'-joined
 * string, and Count reads one number from that.
 */
#include "receiver_process.h"

#include <sqlite3.h>

#include <cstdlib>

namespace corvane::e2e {

ReceiverProcess::ReceiverProcess(const std::string& dir, std::vector<std::string> extra_args)
    : db_(dir + "/receiver.db"), key_("e2e-test-key-0123456789abcdef") {
  std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--db", db_, "--keys-file",
                                   WriteKeysFile(dir, {key_})};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  receiver_.Start(args, dir);
}

std::vector<std::string> ReceiverProcess::Rows(const std::string& sql) const {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  // sqlite3_close also runs on failure, since sqlite3_open_v2 may have allocated a handle.
  if (sqlite3_open_v2(db_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  // Waits up to 5 s when the running receiver holds a lock, instead of failing at once.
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
  // Any row count but exactly one gives -1.
  return rows.size() == 1 ? std::atoll(rows[0].c_str()) : -1;
}

}  // namespace corvane::e2e
