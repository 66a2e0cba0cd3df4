// The HTTP side of the receiver: the four operations that the agent calls,
// each a POST answered with the JSON envelope {"ok":..., "data":...} or
// {"ok":false, "error":{"code":..., "message":...}}.
//
// Every request goes through the same steps: its body is read (never more
// than max_request_bytes), faults are injected when asked for, the API key
// is checked, a gzip body is decompressed (again never beyond
// max_request_bytes), the body is decoded and checked, and only then does
// anything reach the store. Bodies that fail a step get the matching 4xx
// envelope and leave the database as it was.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "receiver/faults.h"
#include "receiver/keys.h"
#include "receiver/store.h"
#include "util/error.h"

namespace httplib {
class Server;
struct Request;
}  // namespace httplib

namespace corvane::receiver {

// The settings handed out at enrolment, with the agent's own defaults.
// max_request_bytes is also the receiver's limit on request bodies.
struct Settings {
  int64_t poll_interval_seconds = 60;
  int64_t batch_max = 200;
  int64_t max_request_bytes = 2097152;
};

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0 picks a free port
  Settings settings;
  FaultOptions faults;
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
  // `store` must outlive the receiver. `log`, when not null, gets one line
  // per request (never a key).
  Receiver(Store* store, KeySet keys, ServerOptions options, FILE* log);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Opens the listening socket and returns the base URL, such as
  // "http://127.0.0.1:41234".
  [[nodiscard]] Result<std::string> Bind();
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
  Answer AnswerEnrol(const std::string& body);
  Answer AnswerIngest(const std::string& body, int64_t machine);
  Answer AnswerBackfill(const std::string& body, int64_t machine);
  Answer AnswerHeartbeat(const std::string& body, int64_t machine);
  // The refusal for an operation whose machine is not enrolled here, if any.
  std::optional<Answer> RefuseUnknownMachine(int64_t machine);
  void Log(const std::string& line);

  Store* store_;
  KeySet keys_;
  ServerOptions options_;
  FaultInjector faults_;
  FILE* log_;
  std::mutex log_mu_;
  // Stop may come before Serve has started the server; these two let it
  // wait for that instead of being lost.
  std::atomic<bool> serving_{false};
  std::atomic<bool> stop_requested_{false};
  std::unique_ptr<httplib::Server> server_;
};

}  // namespace corvane::receiver
