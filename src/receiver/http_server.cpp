#include "receiver/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "receiver/wire.h"
#include "util/strings.h"

namespace corvane::receiver {

namespace {

using Clock = std::chrono::steady_clock;

// Waits are cut into slices this long so that Shutdown is seen soon.
constexpr int kSliceMs = 250;
constexpr size_t kReadChunk = 16 * 1024;
constexpr int kListenBacklog = 512;
// A closing connection is drained for at most this long and this much.
constexpr int kLingerMs = 1000;
constexpr size_t kLingerBytes = 1 << 20;

std::string NumericHost(const sockaddr_storage& addr, socklen_t len, int* port) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof(host), serv,
                  sizeof(serv), NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    *port = -1;
    return "?";
  }
  *port = std::atoi(serv);
  return host;
}

std::string RawAnswer(int status, const char* reason, std::string_view code,
                      std::string_view message) {
  std::string body = ErrorEnvelope(code, message);
  return StrPrintf(
      "HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %zu\r\n"
      "Connection: close\r\n%s\r\n%s",
      status, reason, body.size(), status == 503 ? "Retry-After: 1\r\n" : "", body.c_str());
}

// Closes our side for writing, then reads and drops what the client still
// sends, for a bounded time, before the socket is closed. Closing a socket
// with unread bytes makes the kernel reset the connection, and a client
// still sending a body we refused could lose our answer to the reset.
void Linger(int fd) {
  ::shutdown(fd, SHUT_WR);
  auto end = Clock::now() + std::chrono::milliseconds(kLingerMs);
  size_t drained = 0;
  char sink[16 * 1024];
  while (drained < kLingerBytes) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    ssize_t n = ::recv(fd, sink, sizeof(sink), 0);
    if (n <= 0) return;
    drained += static_cast<size_t>(n);
  }
}

}  // namespace

// One accepted connection: its socket, TLS session, what was received and
// not yet consumed, and where the current request stands against its
// deadlines. It is the Stream the library parses requests from.
class GuardedServer::Connection : public httplib::Stream {
 public:
  enum class Failure { kNone, kHeadTimeout, kHeadTooLarge, kBodyTimeout, kClosed };

  Connection(int fd, const Limits& limits, const std::atomic<bool>& stopping)
      : fd_(fd), limits_(limits), stopping_(stopping) {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      remote_ = NumericHost(addr, len, &remote_port_);
    }
    len = sizeof(addr);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      local_ = NumericHost(addr, len, &local_port_);
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  ~Connection() override {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }

  using httplib::Stream::write;

  const std::string& remote() const { return remote_; }
  int fd() const { return fd_; }
  Failure failure() const { return failure_; }
  bool wrote_anything() const { return wrote_; }
  bool close_after = false;

  // A request's head begins; it must be complete by `deadline`.
  void StartHead(Clock::time_point deadline) {
    head_ = true;
    head_bytes_ = 0;
    head_lines_ = 0;
    line_bytes_ = 0;
    wrote_ = false;
    deadline_ = deadline;
  }

  // The TLS handshake, within the current deadline.
  bool Handshake(SSL_CTX* ctx) {
    ssl_ = SSL_new(ctx);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return false;
    for (;;) {
      ERR_clear_error();
      int rc = SSL_accept(ssl_);
      if (rc == 1) return true;
      int err = SSL_get_error(ssl_, rc);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return false;
      if (Wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline_) <= 0) return false;
    }
  }

  // Waits for the first byte of the next request, at most `idle`. False
  // when the client closed, went quiet or the server stops.
  bool WaitForRequest(std::chrono::seconds idle) {
    if (Buffered()) return true;
    return Wait(POLLIN, Clock::now() + idle) > 0;
  }

  bool is_readable() const override {
    return Buffered() || const_cast<Connection*>(this)->Wait(POLLIN, IoDeadline()) > 0;
  }
  bool is_writable() const override {
    return const_cast<Connection*>(this)->Wait(POLLOUT, IoDeadline()) > 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
      ssize_t n = Fill();
      if (n <= 0) return n;
    }
    size_t available = buf_.size() - pos_;
    if (!head_) {
      size_t n = std::min(size, available);
      std::memcpy(ptr, buf_.data() + pos_, n);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    // Within the head, bytes go out up to its end and no further, so that
    // the body is read under the body's deadline.
    size_t n = 0;
    while (n < size && n < available && head_) {
      char c = buf_[pos_ + n];
      ptr[n++] = c;
      ++head_bytes_;
      if (c == '\n') {
        ++head_lines_;
        if (line_bytes_ == 0) {
          head_ = false;
          deadline_ = Clock::now() + std::chrono::seconds(limits_.body_timeout_seconds);
        }
        line_bytes_ = 0;
      } else if (c != '\r') {
        ++line_bytes_;
      }
    }
    pos_ += n;
    // The request line is one of the lines, hence the + 1.
    if (head_ && (head_bytes_ > static_cast<size_t>(limits_.max_head_bytes) ||
                  head_lines_ > limits_.max_headers + 1)) {
      failure_ = Failure::kHeadTooLarge;
      return -1;
    }
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    size_t done = 0;
    while (done < size) {
      ssize_t n;
      int want = POLLOUT;
      if (ssl_ != nullptr) {
        ERR_clear_error();
        int chunk = static_cast<int>(std::min<size_t>(size - done, 1 << 30));
        int rc = SSL_write(ssl_, ptr + done, chunk);
        if (rc > 0) {
          n = rc;
        } else {
          int err = SSL_get_error(ssl_, rc);
          if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return -1;
          want = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
          n = -1;
          errno = EAGAIN;
        }
      } else {
        n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
      }
      if (n > 0) {
        done += static_cast<size_t>(n);
        wrote_ = true;
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
      if (Wait(want, IoDeadline()) <= 0) return -1;
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = remote_;
    port = remote_port_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = local_;
    port = local_port_;
  }
  socket_t socket() const override { return fd_; }

 private:
  bool Buffered() const {
    return pos_ < buf_.size() || (ssl_ != nullptr && SSL_pending(ssl_) > 0);
  }

  // The end of one wait for the client: the request's deadline, or sooner.
  Clock::time_point IoDeadline() const {
    return std::min(deadline_, Clock::now() + std::chrono::seconds(limits_.io_timeout_seconds));
  }

  // Polls for `events` until `until`, in slices so that a stopping server
  // is noticed. 1 ready, 0 timed out or stopping, -1 error.
  int Wait(short events, Clock::time_point until) {
    for (;;) {
      if (stopping_) return 0;
      // Rounded up, so that a wait never ends before `until`.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return 0;
      pollfd p{fd_, events, 0};
      int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), kSliceMs)));
      if (rc > 0) return 1;
      if (rc < 0 && errno != EINTR) return -1;
    }
  }

  // Receives what the client has sent into buf_: the count, 0 when it
  // closed, -1 on an error or a missed deadline (recorded in failure_).
  ssize_t Fill() {
    buf_.resize(kReadChunk);
    for (;;) {
      ssize_t n;
      int want = POLLIN;
      if (ssl_ != nullptr) {
        ERR_clear_error();
        int rc = SSL_read(ssl_, buf_.data(), static_cast<int>(buf_.size()));
        if (rc > 0) {
          n = rc;
        } else {
          int err = SSL_get_error(ssl_, rc);
          if (err == SSL_ERROR_ZERO_RETURN) {
            n = 0;
          } else if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            want = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
            n = -1;
            errno = EAGAIN;
          } else {
            n = -1;
            errno = EIO;
          }
        }
      } else {
        n = ::recv(fd_, buf_.data(), buf_.size(), 0);
      }
      if (n >= 0) {
        buf_.resize(static_cast<size_t>(n));
        if (n == 0) failure_ = Failure::kClosed;
        return n;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
      if (Wait(want, IoDeadline()) <= 0) {
        if (!stopping_ && Clock::now() >= deadline_) {
          failure_ = head_ ? Failure::kHeadTimeout : Failure::kBodyTimeout;
        }
        break;
      }
    }
    buf_.clear();
    return -1;
  }

  int fd_;
  SSL* ssl_ = nullptr;
  const Limits& limits_;
  const std::atomic<bool>& stopping_;
  std::string remote_, local_;
  int remote_port_ = -1, local_port_ = -1;

  std::string buf_;
  size_t pos_ = 0;
  bool head_ = true;
  size_t head_bytes_ = 0;
  int head_lines_ = 0;
  size_t line_bytes_ = 0;
  bool wrote_ = false;
  Clock::time_point deadline_ = Clock::now();
  Failure failure_ = Failure::kNone;
};

namespace {

// Set while a connection is handed over with every worker busy: it is to
// be refused at once, on the accepting thread.
thread_local bool t_refuse = false;

}  // namespace

thread_local GuardedServer::Connection* GuardedServer::current_ = nullptr;

// Threads for connections, one each, started as needed up to a cap and
// kept for the next ones. The library's own pool has a fixed few
// threads that any slow client can occupy.
class GuardedServer::WorkerPool : public httplib::TaskQueue {
 public:
  explicit WorkerPool(size_t max_threads) : max_threads_(max_threads) {}
  ~WorkerPool() override = default;

  void enqueue(std::function<void()> fn) override {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (idle_ > jobs_.size() || threads_.size() < max_threads_) {
        jobs_.push_back(std::move(fn));
        if (idle_ >= jobs_.size()) {
          cv_.notify_one();
        } else {
          threads_.emplace_back([this] { Work(); });
        }
        return;
      }
    }
    t_refuse = true;
    fn();
    t_refuse = false;
  }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      shutdown_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

 private:
  void Work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [this] { return !jobs_.empty() || shutdown_; });
      --idle_;
      if (jobs_.empty()) return;
      std::function<void()> fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  const size_t max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool shutdown_ = false;
};

GuardedServer::GuardedServer(const Limits& limits, SSL_CTX* tls,
                             std::function<void(const std::string&)> log)
    : limits_(limits), tls_(tls), log_(std::move(log)) {
  // Refused connections take a thread for a moment too; the slack keeps
  // them from being refused without a word.
  const size_t threads = static_cast<size_t>(limits_.max_connections) + 16;
  new_task_queue = [threads] { return new WorkerPool(threads); };
}

GuardedServer::~GuardedServer() {
  socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
  if (sock != INVALID_SOCKET) ::close(sock);
}

Result<int> GuardedServer::Listen(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  // "" and "*" stand for every interface.
  const char* node = host.empty() || host == "*" ? nullptr : host.c_str();
  if (int rc = getaddrinfo(node, service.c_str(), &hints, &found); rc != 0) {
    return Fail(StrPrintf("cannot listen on %s: %s", host.c_str(), gai_strerror(rc)));
  }
  int last_errno = 0;
  int fd = -1;
  for (addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    // SO_REUSEADDR lets a restarted receiver bind while old connections
    // linger; unlike SO_REUSEPORT, which the library sets, it never lets two
    // processes listen on one port.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, kListenBacklog) != 0) {
      last_errno = errno;
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) {
    return Fail(StrPrintf("cannot listen on %s port %d: %s", host.c_str(), port,
                          std::strerror(last_errno)));
  }
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  int bound = port;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    NumericHost(addr, len, &bound);
  }
  socket_t old = svr_sock_.exchange(fd);
  if (old != INVALID_SOCKET) ::close(old);
  return bound;
}

void GuardedServer::Shutdown() {
  stopping_ = true;
  stop();
}

LimitCounters GuardedServer::counters() const {
  LimitCounters c;
  c.connections = admitted_;
  c.refused_overall = refused_overall_;
  c.refused_per_address = refused_per_address_;
  c.head_timeouts = head_timeouts_;
  c.heads_too_large = heads_too_large_;
  c.body_timeouts = body_timeouts_;
  c.idle_closed = idle_closed_;
  c.tls_failures = tls_failures_;
  return c;
}

void GuardedServer::CloseAfterAnswer() {
  if (current_ != nullptr) current_->close_after = true;
}

bool GuardedServer::DropNow() {
  if (current_ == nullptr) return false;
  current_->close_after = true;
  return ::shutdown(current_->fd(), SHUT_RDWR) == 0;
}

int GuardedServer::HeadFailureStatus() {
  if (current_ == nullptr) return 0;
  switch (current_->failure()) {
    case Connection::Failure::kHeadTimeout:
      return 408;
    case Connection::Failure::kHeadTooLarge:
      return 431;
    default:
      return 0;
  }
}

void GuardedServer::Note(std::atomic<int64_t>& counter, const std::string& line) {
  ++counter;
  if (log_) log_(line);
}

bool GuardedServer::Admit(const std::string& address) {
  std::lock_guard<std::mutex> lock(mu_);
  if (t_refuse || open_ >= limits_.max_connections) {
    ++refused_overall_;
    return false;
  }
  int& mine = open_by_address_[address];
  if (mine >= limits_.max_connections_per_address) {
    if (mine == 0) open_by_address_.erase(address);
    ++refused_per_address_;
    return false;
  }
  ++mine;
  ++open_;
  ++admitted_;
  return true;
}

void GuardedServer::Release(const std::string& address) {
  std::lock_guard<std::mutex> lock(mu_);
  --open_;
  auto it = open_by_address_.find(address);
  if (it != open_by_address_.end() && --it->second <= 0) open_by_address_.erase(it);
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  std::string address;
  bool admitted = false;
  {
    Connection conn(sock, limits_, stopping_);
    address = conn.remote();
    admitted = Admit(address);
    if (admitted) {
      ServeConnection(conn);
    } else {
      if (log_) log_("- " + address + " 503 too many open connections");
      // Plain HTTP hears why; a TLS client just sees the connection close.
      if (tls_ == nullptr) {
        std::string answer = RawAnswer(503, "Service Unavailable", "too_many_connections",
                                       "too many open connections; try again shortly");
        (void)!::send(sock, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    }
  }  // a TLS session sends its close_notify here
  if (admitted) {
    // Refused connections are not drained: that may run on the accepting
    // thread. A lingering one still counts against its address.
    if (!stopping_) Linger(sock);
    Release(address);
  } else {
    ::shutdown(sock, SHUT_RDWR);
  }
  ::close(sock);
  return true;
}

void GuardedServer::ServeConnection(Connection& conn) {
  const auto head_timeout = std::chrono::seconds(limits_.head_timeout_seconds);
  conn.StartHead(Clock::now() + head_timeout);
  if (tls_ != nullptr && !conn.Handshake(tls_)) {
    if (!stopping_) {
      Note(tls_failures_, StrPrintf("- %s TLS handshake failed or did not finish within %d s",
                                    conn.remote().c_str(), limits_.head_timeout_seconds));
    }
    return;
  }
  for (int n = 0; n < limits_.max_requests_per_connection && !stopping_; ++n) {
    if (n > 0) {
      if (!conn.WaitForRequest(std::chrono::seconds(limits_.idle_timeout_seconds))) {
        ++idle_closed_;
        return;
      }
      conn.StartHead(Clock::now() + head_timeout);
    }
    bool closed = false;
    current_ = &conn;
    bool ok = process_request(conn, n + 1 == limits_.max_requests_per_connection, closed, nullptr);
    current_ = nullptr;

    switch (conn.failure()) {
      case Connection::Failure::kHeadTimeout:
        if (!conn.wrote_anything()) {
          (void)conn.write(RawAnswer(408, "Request Timeout", "request_timeout",
                                     "the request head did not arrive in time"));
        }
        Note(head_timeouts_, StrPrintf("- %s 408 request head not complete within %d s",
                                       conn.remote().c_str(), limits_.head_timeout_seconds));
        return;
      case Connection::Failure::kHeadTooLarge:
        if (!conn.wrote_anything()) {
          (void)conn.write(RawAnswer(431, "Request Header Fields Too Large", "headers_too_large",
                                     "the request head is too large"));
        }
        Note(heads_too_large_,
             StrPrintf("- %s 431 request head over %d bytes or %d header lines",
                       conn.remote().c_str(), limits_.max_head_bytes, limits_.max_headers));
        return;
      case Connection::Failure::kBodyTimeout:
        Note(body_timeouts_, StrPrintf("- %s request body not complete within %d s",
                                       conn.remote().c_str(), limits_.body_timeout_seconds));
        return;
      default:
        break;
    }
    if (!ok || closed || conn.close_after) return;
  }
}

}  // namespace corvane::receiver
