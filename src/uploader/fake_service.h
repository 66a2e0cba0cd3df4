// Test support for code that talks to the service: an in-process fake of the
// hosted service (cpp-httplib on 127.0.0.1, plain or TLS) that records every
// request, a bare TCP server that records requests byte for byte and answers
// with scripted bytes, test certificates, and small helpers. Used by the
// uploader's tests and by the sync engine's end-to-end tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "uploader/backoff.h"
#include "util/error.h"

namespace httplib {
class Server;
}

namespace corvane::uploader::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string path;  // as sent, query string excluded
  HeaderList headers;
  // The body; a gzip body has already been decompressed by the server (the
  // raw bytes are what RawServer records).
  std::string body;
  int remote_port = -1;  // tells connections apart

  // How many headers have this name (case-insensitive), and the first one's
  // value ("" when there is none).
  size_t HeaderCount(std::string_view name) const;
  std::string Header(std::string_view name) const;
};

struct FakeResponse {
  FakeResponse() = default;
  FakeResponse(int status, std::string body, std::string content_type = "application/json")
      : status(status), body(std::move(body)), content_type(std::move(content_type)) {}

  int status = 200;
  std::string body = R"({"ok":true})";
  std::string content_type = "application/json";
  HeaderList headers;
  // Waits this long before answering (cut short when the service stops).
  std::chrono::milliseconds delay{0};
};

// The fake service. A request is answered by the first of: the queued
// responses (in order, each used once), the handler (when it returns a
// response), and the built-in answers:
//  - /api/v1/machines/enroll: machine id 42 and the default settings;
//  - /api/v1/ingest: every turn whose dedup_key it has not seen before is
//    accepted, the others are duplicates; sessions, tool calls and cron
//    runs are counted;
//  - anything else: {"ok":true}.
class FakeService {
 public:
  struct TlsFiles {
    std::string cert_file;
    std::string key_file;
  };
  using Handler = std::function<std::optional<FakeResponse>(const RecordedRequest&)>;

  FakeService();                             // http://127.0.0.1:<port>
  explicit FakeService(const TlsFiles& tls);  // https://127.0.0.1:<port>
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const { return port_; }
  std::string BaseURL() const;

  void Enqueue(FakeResponse response, int times = 1);
  void SetHandler(Handler handler);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(std::string_view path) const;
  void ClearRequests();

 private:
  void Start();
  FakeResponse Answer(const RecordedRequest& req);
  FakeResponse BuiltInAnswer(const RecordedRequest& req);

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
  std::deque<FakeResponse> queue_;
  Handler handler_;
  std::set<std::string> seen_dedup_keys_;
};

// A bare HTTP/1.1 server that records each request's head and body exactly
// as they arrived and answers with scripted bytes, for what cpp-httplib
// hides (the compressed body) or will not send (a short body, a stall).
// One connection at a time; keeps it open between requests unless told.
class RawServer {
 public:
  struct Reply {
    Reply() = default;
    Reply(std::string bytes, bool close_after = false, bool stall = false)
        : bytes(std::move(bytes)), close_after(close_after), stall(stall) {}

    std::string bytes;  // the whole answer, status line included
    bool close_after = false;
    bool stall = false;  // answers nothing and keeps the connection open
  };
  struct Captured {
    std::string head;  // request line and headers, up to the blank line
    std::string body;
    int connection = 0;  // 1 for the first connection, and so on
  };

  RawServer();
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string BaseURL() const;

  // Queued replies are used in order; then every request gets
  // 200 {"ok":true}.
  void Enqueue(Reply reply);
  std::vector<Captured> Requests() const;

 private:
  void Serve();
  void ServeConnection(int fd, int connection);

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  bool stop_ = false;
  std::deque<Reply> replies_;
  std::vector<Captured> requests_;
};

// A port on 127.0.0.1 on which nothing listens.
int ClosedPort();

// Decompresses a gzip (RFC 1952) stream with zlib.
Result<std::string> Gunzip(std::string_view data);

// A certificate authority and a server certificate for 127.0.0.1 and
// localhost that it signed, written by the openssl command into `dir`.
struct TestCertificates {
  std::string ca_file;    // the authority's certificate (PEM)
  std::string ca_dir;     // a folder holding only that, with OpenSSL's hash links
  std::string cert_file;  // the server's certificate (PEM)
  std::string key_file;   // the server's private key (PEM)
};
Result<TestCertificates> MakeTestCertificates(const std::string& dir);

// Records the waits of the retry loop instead of sleeping, for the lifetime
// of the object.
class SleepRecorder {
 public:
  SleepRecorder();
  ~SleepRecorder();
  SleepRecorder(const SleepRecorder&) = delete;
  SleepRecorder& operator=(const SleepRecorder&) = delete;

  const std::vector<std::chrono::nanoseconds>& waits() const { return *waits_; }

 private:
  std::shared_ptr<std::vector<std::chrono::nanoseconds>> waits_;
  SleepFunction previous_;
};

// Sets (or, with nullopt, unsets) an environment variable for the lifetime
// of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace corvane::uploader::testing
