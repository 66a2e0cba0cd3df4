// The receiver's HTTP server: cpp-httplib's request parsing and routing,
// with the connections run by the receiver itself, so that what a client can
// hold before it has shown a key is bounded.
//
// cpp-httplib (0.11 as Debian ships it) reads a request head with no overall
// deadline (a client sending a byte a second keeps a worker forever), with no
// limit on the number of header lines or the size of one line, and runs
// every connection on a fixed pool of a few threads. Its own settings cannot
// fix that, so this class takes over where the library lets it: the library
// still accepts connections and parses requests, but each accepted socket is
// handed to ServeConnection, which
//   - admits it only under the caps on connections overall and per client
//     address (a refused client gets 503 and the connection closes),
//   - gives it a thread of its own (so a slow client delays nobody else),
//   - does the TLS handshake, when serving HTTPS, within the head deadline,
//   - reads through a stream that ends a request whose head is not complete
//     within head_timeout_seconds or grows past max_head_bytes or
//     max_headers lines (408 or 431), and a body not complete within
//     body_timeout_seconds,
//   - closes a keep-alive connection idle for idle_timeout_seconds.
// The listening socket is the server's own too, without SO_REUSEPORT, so a
// port already in use is an error instead of a second listener.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <httplib.h>

#include "util/error.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace corvane::receiver {

struct Limits {
  int head_timeout_seconds = 10;   // first byte (or accept) to the end of the head
  int body_timeout_seconds = 60;   // end of the head to the end of the body
  int idle_timeout_seconds = 5;    // a keep-alive connection waiting for its next request
  int io_timeout_seconds = 10;     // any one wait for the client to send or take bytes
  int max_head_bytes = 32 * 1024;  // request line and headers together
  int max_headers = 100;
  int max_connections = 256;            // open at once, overall
  int max_connections_per_address = 32;  // open at once, from one client address
  int max_requests_per_connection = 1000;
};

// What the limits turned away since the server started.
struct LimitCounters {
  int64_t connections = 0;          // admitted
  int64_t refused_overall = 0;      // over max_connections
  int64_t refused_per_address = 0;  // over max_connections_per_address
  int64_t head_timeouts = 0;
  int64_t heads_too_large = 0;
  int64_t body_timeouts = 0;
  int64_t idle_closed = 0;
  int64_t tls_failures = 0;  // handshakes that failed or did not finish in time
};

class GuardedServer : public httplib::Server {
 public:
  // `tls`, when not null, makes this an HTTPS server; it must outlive the
  // server. `log` gets a line for every connection that a limit ended.
  GuardedServer(const Limits& limits, SSL_CTX* tls, std::function<void(const std::string&)> log);
  ~GuardedServer() override;

  // Creates the listening socket and returns its port (the chosen one when
  // `port` is 0). Fails with the reason, such as "address already in use".
  [[nodiscard]] Result<int> Listen(const std::string& host, int port);

  // Stops listen_after_bind and ends open connections at their next wait.
  void Shutdown();

  LimitCounters counters() const;
  bool is_https() const { return tls_ != nullptr; }

  // For handlers, about the connection that carries the request being
  // handled on the calling thread:
  // Closes it after the answer (a body left unread would be taken for the
  // next request).
  static void CloseAfterAnswer();
  // Shuts it down now, so that the client gets no answer at all.
  static bool DropNow();
  // Why its request failed before reaching a handler: 408 or 431, or 0.
  static int HeadFailureStatus();

 private:
  class Connection;
  class WorkerPool;

  // The connection that the calling thread serves, for the static helpers.
  static thread_local Connection* current_;

  // Overrides the library's (private, virtual) per-connection entry point.
  bool process_and_close_socket(socket_t sock) override;

  void ServeConnection(Connection& conn);
  bool Admit(const std::string& address);
  void Release(const std::string& address);
  void Note(std::atomic<int64_t>& counter, const std::string& line);

  const Limits limits_;
  SSL_CTX* tls_;
  std::function<void(const std::string&)> log_;
  std::atomic<bool> stopping_{false};

  std::mutex mu_;
  int open_ = 0;
  std::map<std::string, int> open_by_address_;

  std::atomic<int64_t> admitted_{0}, refused_overall_{0}, refused_per_address_{0},
      head_timeouts_{0}, heads_too_large_{0}, body_timeouts_{0}, idle_closed_{0},
      tls_failures_{0};
};

}  // namespace corvane::receiver
