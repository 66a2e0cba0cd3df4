/*
 * Implements test doubles for the uploader's HTTP client. FakeService runs a cpp-httplib server on
 * a background thread. It records every GET or POST under mu_ and answers each one from the queue,
 * then the handler, then the built-in enroll and ingest answers, which remember dedup keys across
 * requests. RawServer serves one loopback TCP connection at a time on its own thread, splits
 * requests by the blank line and Content-Length, and writes scripted bytes back verbatim. Both
 * stop by setting a flag under their mutex and then joining. The remaining helpers find a closed
 * port, gunzip a body, run openssl for certificates, and swap the sleep function or an environment
 * variable for a scope.
 */
#include "uploader/fake_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cstdlib>
#include <fstream>

#include <httplib.h>

#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/strings.h"

namespace corvane::uploader::testing {
namespace {

// Folds only through tolower on unsigned char; strings of different lengths never match.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string errorEnvelope(std::string_view code, std::string_view message) {
  json::Writer w;
  w.BeginObject();
  w.Member("ok", false);
  w.Key("error");
  w.BeginObject();
  w.Member("code", code);
  w.Member("message", message);
  w.EndObject();
  w.EndObject();
  return w.Take();
}

}  // namespace

// Counts every case-insensitive match, so a test can tell a header sent twice from one sent once.
size_t RecordedRequest::HeaderCount(std::string_view name) const {
  size_t n = 0;
  for (const auto& [k, v] : headers) n += equalsIgnoreCase(k, name) ? 1 : 0;
  return n;
}

// Returns the first match in arrival order; an empty value looks the same as no header, which
// HeaderCount tells apart.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCase(k, name)) return v;
  }
  return "";
}

// ---- FakeService ----

FakeService::FakeService() : server_(std::make_unique<httplib::Server>()) { Start(); }

// httplib::SSLServer loads the certificate and key; tls_ only changes the scheme BaseURL reports.
FakeService::FakeService(const TlsFiles& tls)
    : server_(std::make_unique<httplib::SSLServer>(tls.cert_file.c_str(), tls.key_file.c_str())),
      tls_(true) {
  Start();
}

// Sets stopping_ and wakes delayed handlers before stop(), so a response waiting out its delay
// returns at once instead of holding up listen_after_bind and the join.
FakeService::~FakeService() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void FakeService::Start() {
  // Runs on httplib's worker threads. It copies the request, picks the answer through Answer, then
  // waits out any delay.
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    for (const auto& [k, v] : req.headers) {
      // cpp-httplib adds these itself; they were not on the wire.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
        continue;
      }
      rec.headers.emplace_back(k, v);
    }
    rec.body = req.body;
    rec.remote_port = req.remote_port;
    FakeResponse answer = Answer(rec);
    if (answer.delay.count() > 0) {
      std::unique_lock<std::mutex> lock(mu_);
      // The predicate ends the wait once the destructor sets stopping_; mu_ is released while
      // waiting, so other requests can still be recorded.
      stopping_cv_.wait_for(lock, answer.delay, [this] { return stopping_; });
    }
    res.status = answer.status;
    for (const auto& [k, v] : answer.headers) res.set_header(k, v);
    // An empty body sets no content, so a status-only answer carries no Content-Type.
    if (!answer.body.empty()) res.set_content(answer.body, answer.content_type);
  };
  server_->Post(".*", handle);
  server_->Get(".*", handle);
  server_->set_keep_alive_max_count(1000);
  // Without it the answer's head and body wait on each other's ACK (Nagle).
  server_->set_tcp_nodelay(true);
  // A failed bind leaves port_ non-positive and starts no thread, so the destructor's join is
  // skipped.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing to a server that is not running yet, so a short
  // test would otherwise leave the listening thread behind for ever.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string FakeService::BaseURL() const {
  return StrPrintf("%s://127.0.0.1:%d", tls_ ? "https" : "http", port_);
}

// Pushes `times` copies; zero or a negative count queues nothing.
void FakeService::Enqueue(FakeResponse response, int times) {
  std::lock_guard<std::mutex> lock(mu_);
  for (int i = 0; i < times; ++i) queue_.push_back(response);
}

void FakeService::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

// Returns a copy taken under mu_, so callers can inspect it while requests keep arriving.
std::vector<RecordedRequest> FakeService::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeService::RequestsTo(std::string_view path) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<RecordedRequest> out;
  for (const RecordedRequest& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void FakeService::ClearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

// Recording and popping the queue share one lock, so the nth recorded request is the one that used
// the nth queued response. The handler is copied out and called without mu_ held, so it may call
// Enqueue or Requests without deadlock.
FakeResponse FakeService::Answer(const RecordedRequest& req) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
    if (!queue_.empty()) {
      FakeResponse r = std::move(queue_.front());
      queue_.pop_front();
      return r;
    }
    handler = handler_;
  }
  if (handler) {
    // A handler returning nullopt falls through to the built-in answers.
    if (std::optional<FakeResponse> r = handler(req)) return *r;
  }
  return BuiltInAnswer(req);
}

FakeResponse FakeService::BuiltInAnswer(const RecordedRequest& req) {
  FakeResponse r;
  if (req.path == "/api/v1/machines/enroll") {
    r.body =
        R"({"ok":true,"data":{"machine_id":42,"poll_interval_seconds":60,)"
        R"("batch_max":200,"max_request_bytes":2097152}})";
    return r;
  }
  // Any other path gets a default FakeResponse: 200 with {"ok":true}.
  if (req.path != "/api/v1/ingest") return r;

  // Walks sessions[].turns[], collecting each turn's dedup_key and counting tool_calls and
  // cron_runs entries.
  std::vector<std::string> keys;
  int64_t sessions = 0, tool_calls = 0, cron_runs = 0;
  auto count = [&](json::Value& v) -> Status {
    ++tool_calls;
    return v.Skip();
  };
  auto turn = [&](json::Value& v) -> Status {
    return v.ReadObject([&](std::string_view k, json::Value& tv) -> Status {
      if (json::KeyIs(k, "dedup_key")) {
        std::string key;
        // The key is pushed even if ReadString fails, but the whole decode then fails and returns
        // 400 before keys are used.
        Status st = tv.ReadString(&key);
        keys.push_back(std::move(key));
        return st;
      }
      if (json::KeyIs(k, "tool_calls")) return tv.ReadArray(count);
      return tv.Skip();
    });
  };
  auto session = [&](json::Value& v) -> Status {
    ++sessions;
    return v.ReadObject([&](std::string_view k, json::Value& sv) -> Status {
      if (json::KeyIs(k, "turns")) return sv.ReadArray(turn);
      return sv.Skip();
    });
  };
  Status st = json::DecodeObject(req.body, [&](std::string_view k, json::Value& v) -> Status {
    if (json::KeyIs(k, "sessions")) return v.ReadArray(session);
    if (json::KeyIs(k, "cron_runs")) {
      return v.ReadArray([&](json::Value& e) -> Status {
        ++cron_runs;
        return e.Skip();
      });
    }
    return v.Skip();
  });
  // A decode failure answers 400 with the reader's message in an error envelope and marks no key
  // seen.
  if (!st) {
    r.status = 400;
    r.body = errorEnvelope("bad_request", st.error().message());
    return r;
  }
  // seen_dedup_keys_ lasts for the service's lifetime, and ClearRequests leaves it alone. For
  // example, keys a, b, a give accepted 2 and duplicates 1; sending a again later gives accepted 0
  // and duplicates 1.
  int64_t accepted = 0, duplicates = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const std::string& key : keys) {
      if (seen_dedup_keys_.insert(key).second) {
        ++accepted;
      } else {
        ++duplicates;
      }
    }
  }
  json::Writer w;
  w.BeginObject();
  w.Member("ok", true);
  w.Key("data");
  w.BeginObject();
  w.Member("accepted", accepted);
  w.Member("duplicates", duplicates);
  w.Member("rejected", int64_t{0});
  w.Member("sessions", sessions);
  w.Member("tool_calls", tool_calls);
  w.Member("cron_runs", cron_runs);
  w.EndObject();
  w.EndObject();
  r.body = w.Take();
  return r;
}

// ---- RawServer ----

namespace {

// Content-Length 11 is the byte length of {"ok":true}.
const char kDefaultRawReply[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}";

// Returns the first Content-Length value, with the name matched case-insensitively, parsed by
// strtoull. A missing or unparseable header means a zero-length body; "Content-Length: 42" gives
// 42.
size_t contentLength(std::string_view head) {
  size_t pos = 0;
  while (pos < head.size()) {
    size_t eol = head.find("\r\n", pos);
    if (eol == std::string_view::npos) eol = head.size();
    std::string_view line = head.substr(pos, eol - pos);
    // On a final line without CRLF, pos lands past the end and ends the loop.
    pos = eol + 2;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (equalsIgnoreCase(line.substr(0, colon), "Content-Length")) {
      return std::strtoull(std::string(line.substr(colon + 1)).c_str(), nullptr, 10);
    }
  }
  return 0;
}

}  // namespace

// Binds port 0 on loopback and reads the assigned port back with getsockname; any failure sets
// port_ to -1 and starts no Serve thread.
RawServer::RawServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    port_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

// Serve and read_more recheck stop_ between 20 ms polls, so the join returns shortly after. The
// socket is closed only once the thread is gone.
RawServer::~RawServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string RawServer::BaseURL() const { return StrPrintf("http://127.0.0.1:%d", port_); }

void RawServer::Enqueue(Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  replies_.push_back(std::move(reply));
}

std::vector<RawServer::Captured> RawServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// Connections are served strictly one after another; a second client waits in the backlog.
// Connection numbers start at 1.
void RawServer::Serve() {
  int connection = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    // A timeout or poll error just loops back to recheck stop_.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ServeConnection(fd, ++connection);
    ::close(fd);
  }
}

void RawServer::ServeConnection(int fd, int connection) {
  // Reads what has arrived into *buf; false at the end of the stream, on an
  // error or when the server stops.
  auto read_more = [&](std::string* buf) {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_) return false;
      }
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, 20);
      if (r < 0) return false;
      if (r == 0) continue;
      char chunk[65536];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf->append(chunk, static_cast<size_t>(n));
      return true;
    }
  };

  std::string buf;
  for (;;) {
    size_t end;
    // Bytes already in buf from a pipelined request are parsed before reading more.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more(&buf)) return;
    }
    Captured c;
    // head keeps the last header's CRLF but not the blank line; erasing end + 4 drops the whole
    // separator.
    c.head = buf.substr(0, end + 2);
    c.connection = connection;
    buf.erase(0, end + 4);
    size_t length = contentLength(c.head);
    while (buf.size() < length) {
      if (!read_more(&buf)) return;
    }
    c.body = buf.substr(0, length);
    buf.erase(0, length);

    Reply reply{kDefaultRawReply};
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(std::move(c));
      if (!replies_.empty()) {
        reply = std::move(replies_.front());
        replies_.pop_front();
      }
    }
    // A stall reads and discards input until the client closes or the server stops, never
    // answering.
    if (reply.stall) {
      std::string ignored;
      while (read_more(&ignored)) {
      }
      return;
    }
    std::string_view out = reply.bytes;
    while (!out.empty()) {
      // MSG_NOSIGNAL stops a client that already closed from raising SIGPIPE; a failed send drops
      // the connection.
      ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      out.remove_prefix(static_cast<size_t>(n));
    }
    if (reply.close_after) return;
  }
}

// ---- helpers ----

int ClosedPort() {
  // Binds port 0 without listening to learn a free port, then closes it, so a connection there is
  // refused.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

Result<std::string> Gunzip(std::string_view data) {
  z_stream zs{};
  // 16 + MAX_WBITS makes zlib expect a gzip header and trailer rather than a zlib wrapper.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Fail("gunzip: cannot start zlib");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[65536];
  int rc = Z_OK;
  // Inflates in 64 KiB chunks. Z_BUF_ERROR with all input used means a truncated stream, which
  // then fails the Z_STREAM_END check.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  // Input left after the end, a second gzip member included, is refused.
  size_t left = zs.avail_in;
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return Fail(StrPrintf("gunzip: not a complete gzip stream (zlib %d)", rc));
  if (left != 0) return Fail("gunzip: data after the gzip stream");
  return out;
}

Result<TestCertificates> MakeTestCertificates(const std::string& dir) {
  auto write = [&](const std::string& name, std::string_view text) {
    std::ofstream(dir + "/" + name, std::ios::trunc) << text;
  };
  write("ca.cnf",
        "[req]\ndistinguished_name = dn\nx509_extensions = v3_ca\nprompt = no\n"
        "[dn]\nCN = corvane test authority\n"
        "[v3_ca]\nbasicConstraints = critical, CA:TRUE\n"
        "keyUsage = critical, keyCertSign, cRLSign\nsubjectKeyIdentifier = hash\n");
  write("server.ext",
        "basicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature\n"
        "extendedKeyUsage = serverAuth\nsubjectAltName = IP:127.0.0.1, DNS:localhost\n"
        "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n");
  // Single quotes keep a dir containing spaces as one shell word.
  const std::string d = "'" + dir + "'";
  const std::string log = d + "/openssl.log";
  const std::string newkey = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -noenc";
  // In order: a self-signed CA, a server key and request, the CA signing it with server.ext's
  // extensions, then a rehashed ca.d folder. Each certificate is valid for two days.
  const std::string commands[] = {
      "openssl req -x509 -config " + d + "/ca.cnf" + newkey + " -keyout " + d + "/ca.key -out " +
          d + "/ca.pem -days 2",
      "openssl req -new -config " + d + "/ca.cnf" + newkey + " -subj /CN=127.0.0.1 -keyout " + d +
          "/server.key -out " + d + "/server.csr",
      "openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
          "/ca.key -set_serial 2 -days 2 -extfile " + d + "/server.ext -out " + d + "/server.pem",
      "mkdir -p " + d + "/ca.d && cp " + d + "/ca.pem " + d + "/ca.d/ && openssl rehash " + d +
          "/ca.d",
  };
  for (const std::string& cmd : commands) {
    // Every command appends its output to openssl.log; the first non-zero exit returns that
    // command and the log so far.
    if (std::system((cmd + " >>" + log + " 2>&1").c_str()) != 0) {
      std::ifstream in(dir + "/openssl.log");
      std::string text((std::istreambuf_iterator<char>(in)), {});
      return Fail("openssl failed: " + cmd + "\n" + text);
    }
  }
  return TestCertificates{dir + "/ca.pem", dir + "/ca.d", dir + "/server.pem",
                          dir + "/server.key"};
}

SleepRecorder::SleepRecorder()
    : waits_(std::make_shared<std::vector<std::chrono::nanoseconds>>()) {
  // The lambda captures the shared vector rather than this, so it stays valid for as long as the
  // sleep function is held. The old function is kept for the destructor.
  previous_ = SetSleepFunctionForTesting(
      [waits = waits_](std::chrono::nanoseconds d) { waits->push_back(d); });
}

// Restores the earlier sleep function, so nested recorders must end in reverse order.
SleepRecorder::~SleepRecorder() { SetSleepFunctionForTesting(std::move(previous_)); }

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Remembers the old value, or none when unset, so the destructor restores exactly that state.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace corvane::uploader::testing
