// The HTTP side of the receiver: the four operations that the agent calls,
// each a POST answered with the JSON envelope {"ok":..., "data":...} or
// {"ok":false, "error":{"code":..., "message":...}}.
//
// Every request goes through the same steps: its head is read within the
// limits of GuardedServer, the API key is checked (before a byte of the body
// is read), its body is read (never more than max_request_bytes), faults
// are injected when asked for, a gzip body is decompressed (again never
// beyond max_request_bytes), the body is decoded and checked, the machine
// is checked to belong to the key, and only then does anything reach the
// store. Requests that fail a step get the matching 4xx envelope and leave
// the database as it was.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "receiver/dashboard.h"
#include "receiver/faults.h"
#include "receiver/http_server.h"
#include "receiver/keys.h"
#include "receiver/store.h"
#include "util/error.h"

namespace corvane::receiver {

// The settings handed out at enrolment. max_request_bytes is also the
// receiver's limit on request bodies. batch_max is larger than the agent's
// own default: every batch costs the receiver a flush to the disk, and a first
// backfill of a long history sends thousands of turns, so fewer, larger
// batches store it several times faster; the agent still splits any batch
// that would exceed max_request_bytes.
struct Settings {
  int64_t poll_interval_seconds = 60;
  int64_t batch_max = 1000;
  int64_t max_request_bytes = 2097152;
};

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0 picks a free port
  Settings settings;
  FaultOptions faults;
  Limits limits;
};

// What one request is answered with, before it goes on the wire.
struct Answer {
  int status = 200;
  std::string body;          // the envelope
  int retry_after = 0;       // seconds, sent as Retry-After when > 0
  bool drop = false;         // close the connection instead of answering
  std::string log;           // what the request log says about it
};

class Receiver {
 public:
  // `store` must outlive the receiver, and so must `tls`, which when not
  // null makes it serve HTTPS. `log`, when not null, gets one line per
  // request and per connection that a limit ended, each starting with the
  // time (never a key).
  Receiver(Store* store, KeySet keys, ServerOptions options, FILE* log, SSL_CTX* tls = nullptr);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Serves `dashboard` (which must outlive the receiver) on the same
  // listener: its page, assets and report. Call before Serve.
  void ServeDashboard(Dashboard* dashboard);

  // Opens the listening socket and returns the base URL, such as
  // "http://127.0.0.1:41234". Listening on every interface (0.0.0.0 or
  // ::), the URL names the host by its name.
  [[nodiscard]] Result<std::string> Bind();
  // The port Bind opened.
  int port() const { return port_; }
  LimitCounters counters() const { return server_->counters(); }
  // Answers requests until Stop; returns once the server has stopped.
  [[nodiscard]] Status Serve();
  // Stops Serve; safe to call from any thread, also before Serve runs.
  void Stop();

  // One request, without the HTTP plumbing: `path` names the operation,
  // `body` is what was read (cut short when `body_too_large`).
  Answer Handle(std::string_view path, const httplib::Request& request, const std::string& body,
                bool body_too_large);

 private:
  // The operations, once the body is known to be authorised and within
  // bounds. `machine` is the X-Machine-Id header, 0 when absent.
  Answer AnswerEnrol(const std::string& body, const KeyOwner& owner);
  Answer AnswerIngest(const std::string& body, int64_t machine, const KeyOwner& owner);
  Answer AnswerBackfill(const std::string& body, int64_t machine, const KeyOwner& owner);
  Answer AnswerHeartbeat(const std::string& body, int64_t machine, const KeyOwner& owner);
  // The refusal for an operation on a machine that is not enrolled here or
  // was enrolled with another key, if any.
  std::optional<Answer> RefuseMachine(int64_t machine, const KeyOwner& owner);
  void Log(const std::string& line);

  Store* store_;
  Dashboard* dashboard_ = nullptr;
  KeySet keys_;
  ServerOptions options_;
  FaultInjector faults_;
  FILE* log_;
  std::mutex log_mu_;
  // Stop may come before Serve has started the server; these two let it
  // wait for that instead of being lost.
  std::atomic<bool> serving_{false};
  std::atomic<bool> stop_requested_{false};
  int port_ = 0;
  std::unique_ptr<GuardedServer> server_;
};

}  // namespace corvane::receiver
