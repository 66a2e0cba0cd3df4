#include "receiver/server.h"

#include <httplib.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <ctime>
#include <optional>
#include <thread>

#include "receiver/gunzip.h"
#include "receiver/wire.h"
#include "util/json_writer.h"
#include "util/quote.h"
#include "util/strings.h"

namespace corvane::receiver {

namespace {

constexpr std::string_view kEnrollPath = "/api/v1/machines/enroll";
constexpr std::string_view kIngestPath = "/api/v1/ingest";
constexpr std::string_view kBackfillPath = "/api/v1/backfill/status";
constexpr std::string_view kHeartbeatPath = "/api/v1/heartbeat";

// cpp-httplib inflates a gzip request body by itself, without a bound. The
// pre-routing step moves the request's Content-Encoding to this header of
// our own, so that the library hands over the raw bytes and the receiver
// decompresses them with its own limit.
constexpr const char* kBodyEncodingHeader = "X-Receiver-Body-Encoding";

bool IsApiPath(std::string_view path) {
  return path == kEnrollPath || path == kIngestPath || path == kBackfillPath ||
         path == kHeartbeatPath;
}

Answer Refuse(int status, std::string_view code, std::string message) {
  Answer a;
  a.status = status;
  a.body = ErrorEnvelope(code, message);
  a.log = StrPrintf("%.*s: %s", static_cast<int>(code.size()), code.data(), message.c_str());
  return a;
}

// A store that failed: 503 when its database went away for a moment (the
// agent tries again), 500 for anything else.
Answer StoreFailed(const Error& e) {
  if (IsStoreUnavailable(e)) return Refuse(503, "unavailable", e.message());
  return Refuse(500, "internal", e.message());
}

// Starts {"ok":true,"data":{ ... ; the caller writes the members of data.
json::Writer OkEnvelope() {
  json::Writer w;
  w.BeginObject();
  w.Member("ok", true);
  w.Key("data");
  w.BeginObject();
  return w;
}

std::string Finish(json::Writer& w) {
  w.EndObject();
  w.EndObject();
  return w.Take();
}

// The X-Machine-Id header: 0 when absent, -1 when not a positive decimal
// integer that fits in 64 bits.
int64_t MachineIdHeader(const httplib::Request& req) {
  if (!req.has_header("X-Machine-Id")) return 0;
  std::string text = req.get_header_value("X-Machine-Id");
  int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() ||
      text.front() == '-' || text.front() == '+' || id <= 0) {
    return -1;
  }
  return id;
}

// The wall clock as RFC 3339 in UTC with milliseconds, for the log.
std::string LogTime() {
  auto now = std::chrono::system_clock::now();
  time_t secs = std::chrono::system_clock::to_time_t(now);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  struct tm utc;
  gmtime_r(&secs, &utc);
  return StrPrintf("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                   utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                   static_cast<int>(millis.count()));
}

// Whether the request comes with a body, which is left unread when the
// request is refused before its handler.
bool HasBody(const httplib::Request& req) {
  return req.get_header_value("Transfer-Encoding") != "" ||
         (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
}

bool IsWildcard(const std::string& host) {
  return host.empty() || host == "0.0.0.0" || host == "::" || host == "*";
}

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

}  // namespace

Receiver::Receiver(Store* store, KeySet keys, ServerOptions options, FILE* log, SSL_CTX* tls)
    : store_(store),
      keys_(std::move(keys)),
      options_(std::move(options)),
      faults_(options_.faults),
      log_(log),
      server_(std::make_unique<GuardedServer>(options_.limits, tls,
                                              [this](const std::string& line) { Log(line); })) {
  GuardedServer& svr = *server_;
  const size_t limit = static_cast<size_t>(options_.settings.max_request_bytes);
  // A body whose Content-Length is over the limit is skipped by the library
  // itself and the handler sees status 413.
  svr.set_payload_max_length(limit);
  // Answers go out as a header write and a body write; without this the
  // body waits for the client's delayed acknowledgement, 40 ms a request.
  svr.set_tcp_nodelay(true);

  // Runs before the library reads a byte of the body: whatever is not an
  // operation, or comes without a valid key, is answered here, and the
  // connection closes after the answer instead of the body being read.
  svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    Answer a;
    // The dashboard's requests carry no agent key and go to its own routes.
    if (dashboard_ != nullptr && Dashboard::Serves(req.path)) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    if (!IsApiPath(req.path)) {
      a = Refuse(404, "not_found", "no such operation: " + Quote(req.path));
    } else if (req.method != "POST") {
      a = Refuse(405, "method_not_allowed", "use POST");
      res.set_header("Allow", "POST");
    } else if (!keys_.Accepts(BearerToken(req.get_header_value("Authorization")))) {
      a = Refuse(401, "unauthorized", "missing or unknown API key");
    } else {
      // The library's Request is ours to change before routing; only the
      // handler's view of it is const.
      auto& mutable_req = const_cast<httplib::Request&>(req);
      mutable_req.headers.erase(kBodyEncodingHeader);
      auto it = mutable_req.headers.find("Content-Encoding");
      if (it != mutable_req.headers.end()) {
        std::string encoding = it->second;
        mutable_req.headers.erase("Content-Encoding");
        mutable_req.headers.emplace(kBodyEncodingHeader, std::move(encoding));
      }
      return httplib::Server::HandlerResponse::Unhandled;
    }
    Log(StrPrintf("%s %s %s %d %s", req.remote_addr.c_str(), req.method.c_str(),
                  Quote(req.path).c_str(), a.status, a.log.c_str()));
    if (HasBody(req)) {
      GuardedServer::CloseAfterAnswer();
      res.set_header("Connection", "close");
    }
    res.status = a.status;
    res.set_content(a.body, "application/json");
    return httplib::Server::HandlerResponse::Handled;
  });

  for (std::string_view path : {kEnrollPath, kIngestPath, kBackfillPath, kHeartbeatPath}) {
    svr.Post(std::string(path), [this, path, limit](const httplib::Request& req,
                                                    httplib::Response& res,
                                                    const httplib::ContentReader& reader) {
      std::string body;
      bool too_large = false;
      bool read = reader([&](const char* data, size_t n) {
        if (body.size() + n > limit) {
          too_large = true;
          return false;
        }
        body.append(data, n);
        return true;
      });
      if (!read && res.status == 413) too_large = true;

      Answer a;
      if (!read && !too_large) {
        a = Refuse(400, "bad_request", "cannot read the request body");
      } else {
        a = Handle(path, req, body, too_large);
      }
      Log(StrPrintf("%s POST %.*s %d %s", req.remote_addr.c_str(), static_cast<int>(path.size()),
                    path.data(), a.status,
                    a.drop ? ("(connection dropped) " + a.log).c_str() : a.log.c_str()));
      // A body that was not read to its end leaves bytes on the connection
      // that the next request would trip over.
      if (!read) {
        GuardedServer::CloseAfterAnswer();
        res.set_header("Connection", "close");
      }
      res.status = a.status;
      if (a.retry_after > 0) res.set_header("Retry-After", std::to_string(a.retry_after));
      if (a.drop) {
        if (GuardedServer::DropNow()) return;
        // Without the socket, announce a body and never send it: the client
        // still sees the connection close before the answer is complete.
        res.set_content_provider(a.body.size() + 1, "application/json",
                                 [](size_t, size_t, httplib::DataSink&) { return false; });
        return;
      }
      res.set_content(a.body, "application/json");
    });
  }

  // Requests the library refused itself (a bad request line or head, a
  // head over the limits, a body over max_request_bytes): the answer
  // still comes as an envelope.
  httplib::Server::HandlerWithResponse on_error = [this](const httplib::Request& req,
                                                         httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    Answer a;
    switch (GuardedServer::HeadFailureStatus()) {
      case 408:
        a = Refuse(408, "request_timeout", "the request head did not arrive in time");
        break;
      case 431:
        a = Refuse(431, "headers_too_large", "the request head is too large");
        break;
      default:
        a = Refuse(res.status, "bad_request", StrPrintf("HTTP %d", res.status));
        Log(StrPrintf("%s %s %s %d %s", req.remote_addr.c_str(), req.method.c_str(),
                      Quote(req.path).c_str(), a.status, a.log.c_str()));
    }
    // The connection carries what the library could not read; it ends here.
    GuardedServer::CloseAfterAnswer();
    res.set_header("Connection", "close");
    res.status = a.status;
    res.set_content(a.body, "application/json");
    return httplib::Server::HandlerResponse::Handled;
  };
  svr.set_error_handler(std::move(on_error));
}

Receiver::~Receiver() = default;

void Receiver::ServeDashboard(Dashboard* dashboard) {
  dashboard_ = dashboard;
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    std::string log = dashboard_->Handle(req, res);
    Log(StrPrintf("%s %s %s %d %s", req.remote_addr.c_str(), req.method.c_str(),
                  Quote(req.path).c_str(), res.status, log.c_str()));
  };
  for (const char* path : {"/", "/api/v1/report", "/assets/dashboard.js",
                           "/assets/dashboard.css", "/assets/chart.min.js"}) {
    server_->Get(path, handler);
  }
  server_->Post("/login", handler);
  server_->Post("/logout", handler);
}

Result<std::string> Receiver::Bind() {
  auto port = server_->Listen(options_.host, options_.port);
  if (!port) return std::unexpected(port.error());
  port_ = *port;
  std::string host = IsWildcard(options_.host) ? HostName() : options_.host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return StrPrintf("%s://%s:%d", server_->is_https() ? "https" : "http", host.c_str(), port_);
}

Status Receiver::Serve() {
  serving_ = true;
  bool ok = stop_requested_ || server_->listen_after_bind();
  serving_ = false;
  if (!ok) return Fail("the server stopped with an error");
  return Ok();
}

void Receiver::Stop() {
  stop_requested_ = true;
  // The library ignores a stop that comes before it runs.
  while (serving_ && !server_->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server_->Shutdown();
}

void Receiver::Log(const std::string& line) {
  if (log_ == nullptr) return;
  std::string time = LogTime();
  std::lock_guard<std::mutex> lock(log_mu_);
  std::fprintf(log_, "%s %s\n", time.c_str(), line.c_str());
  std::fflush(log_);
}

Answer Receiver::Handle(std::string_view path, const httplib::Request& req,
                        const std::string& raw_body, bool body_too_large) {
  Fault fault = faults_.Next();
  if (faults_.delay_ms() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(faults_.delay_ms()));
  }
  if (fault == Fault::kServerError) return Refuse(500, "internal", "injected server error");
  if (fault == Fault::kRateLimited) {
    Answer a = Refuse(429, "rate_limited", "injected rate limit");
    a.retry_after = kInjectedRetryAfterSeconds;
    return a;
  }

  std::optional<KeyOwner> owner = keys_.Find(BearerToken(req.get_header_value("Authorization")));
  if (!owner) return Refuse(401, "unauthorized", "missing or unknown API key");
  const size_t limit = static_cast<size_t>(options_.settings.max_request_bytes);
  if (body_too_large) {
    return Refuse(413, "payload_too_large",
                  StrPrintf("the request body is larger than %zu bytes", limit));
  }

  std::string inflated;
  const std::string* body = &raw_body;
  // Content codings are case-insensitive.
  std::string encoding = req.get_header_value(kBodyEncodingHeader);
  for (char& c : encoding) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (encoding == "gzip") {
    switch (Gunzip(raw_body, limit, &inflated)) {
      case GunzipOutcome::kOk:
        body = &inflated;
        break;
      case GunzipOutcome::kTooLarge:
        return Refuse(413, "payload_too_large",
                      StrPrintf("the request body decompresses to more than %zu bytes", limit));
      case GunzipOutcome::kCorrupt:
        return Refuse(400, "bad_request", "the request body is not valid gzip");
    }
  } else if (!encoding.empty() && encoding != "identity") {
    return Refuse(415, "unsupported_encoding",
                  "Content-Encoding must be gzip or absent, not " + Quote(encoding));
  }

  int64_t machine = MachineIdHeader(req);
  if (machine < 0) {
    return Refuse(400, "bad_request", "X-Machine-Id must be a positive decimal integer");
  }
  Answer a = path == kEnrollPath    ? AnswerEnrol(*body, *owner)
             : path == kIngestPath  ? AnswerIngest(*body, machine, *owner)
             : path == kBackfillPath ? AnswerBackfill(*body, machine, *owner)
                                     : AnswerHeartbeat(*body, machine, *owner);
  a.log = "owner=" + Quote(owner->Name()) + " " + a.log;
  a.drop = a.status == 200 && fault == Fault::kDrop;
  return a;
}

std::optional<Answer> Receiver::RefuseMachine(int64_t machine, const KeyOwner& owner) {
  if (machine <= 0) return Refuse(403, "unknown_machine", "no machine id was sent: enrol first");
  auto access = store_->CheckMachine(machine, owner);
  if (!access) return StoreFailed(access.error());
  switch (*access) {
    case MachineAccess::kOwned:
      return std::nullopt;
    case MachineAccess::kOtherKey:
      return Refuse(403, "forbidden",
                    StrPrintf("machine %lld was enrolled with another API key",
                              static_cast<long long>(machine)));
    case MachineAccess::kUnknown:
      break;
  }
  return Refuse(403, "unknown_machine",
                StrPrintf("machine %lld is not enrolled here: enrol again",
                          static_cast<long long>(machine)));
}

Answer Receiver::AnswerEnrol(const std::string& body, const KeyOwner& owner) {
  auto request = DecodeEnrolRequest(body);
  if (!request) return Refuse(400, "bad_request", request.error().message());
  auto id = store_->Enrol(*request, owner);
  if (!id) return StoreFailed(id.error());
  const Settings& settings = options_.settings;
  json::Writer w = OkEnvelope();
  w.Member("machine_id", *id);
  w.Member("poll_interval_seconds", settings.poll_interval_seconds);
  w.Member("batch_max", settings.batch_max);
  w.Member("max_request_bytes", settings.max_request_bytes);
  Answer a;
  a.body = Finish(w);
  a.log = StrPrintf("machine=%lld", static_cast<long long>(*id));
  return a;
}

Answer Receiver::AnswerIngest(const std::string& body, int64_t header_machine,
                              const KeyOwner& owner) {
  auto batch = DecodeIngestBatch(body);
  if (!batch) return Refuse(400, "bad_request", batch.error().message());
  // The agent sends its machine id twice; a batch that names another
  // machine than its header is not to be trusted with either.
  if (header_machine > 0 && batch->machine_id != 0 && batch->machine_id != header_machine) {
    return Refuse(400, "bad_request",
                  StrPrintf("machine_id %lld does not match X-Machine-Id %lld",
                            static_cast<long long>(batch->machine_id),
                            static_cast<long long>(header_machine)));
  }
  int64_t machine = header_machine > 0 ? header_machine : batch->machine_id;
  if (auto refusal = RefuseMachine(machine, owner)) return *refusal;
  Rejections rejections = Screen(&*batch);
  auto counts = store_->Ingest(machine, *batch, rejections.count);
  if (!counts) return StoreFailed(counts.error());
  json::Writer w = OkEnvelope();
  w.Member("accepted", counts->accepted);
  w.Member("duplicates", counts->duplicates);
  w.Member("rejected", counts->rejected);
  w.Member("sessions", counts->sessions);
  w.Member("tool_calls", counts->tool_calls);
  w.Member("cron_runs", counts->cron_runs);
  w.Key("errors");
  w.BeginArray();
  for (const std::string& e : rejections.errors) w.String(e);
  w.EndArray();
  Answer a;
  a.body = Finish(w);
  a.log = StrPrintf("machine=%lld batch=%s accepted=%lld duplicates=%lld rejected=%lld",
                    static_cast<long long>(machine), Quote(batch->batch_id).c_str(),
                    static_cast<long long>(counts->accepted),
                    static_cast<long long>(counts->duplicates),
                    static_cast<long long>(counts->rejected));
  return a;
}

Answer Receiver::AnswerBackfill(const std::string& body, int64_t machine,
                                const KeyOwner& owner) {
  auto report = DecodeBackfillReport(body);
  if (!report) return Refuse(400, "bad_request", report.error().message());
  if (auto refusal = RefuseMachine(machine, owner)) return *refusal;
  if (auto st = store_->RecordBackfill(machine, *report); !st) {
    return StoreFailed(st.error());
  }
  json::Writer w = OkEnvelope();
  Answer a;
  a.body = Finish(w);
  a.log = StrPrintf("machine=%lld status=%s %lld/%lld", static_cast<long long>(machine),
                    Quote(report->status).c_str(), static_cast<long long>(report->files_done),
                    static_cast<long long>(report->files_total));
  return a;
}

Answer Receiver::AnswerHeartbeat(const std::string& body, int64_t machine,
                                 const KeyOwner& owner) {
  auto heartbeat = DecodeHeartbeat(body);
  if (!heartbeat) return Refuse(400, "bad_request", heartbeat.error().message());
  if (auto refusal = RefuseMachine(machine, owner)) return *refusal;
  if (auto st = store_->RecordHeartbeat(machine, *heartbeat); !st) {
    return StoreFailed(st.error());
  }
  json::Writer w = OkEnvelope();
  Answer a;
  a.body = Finish(w);
  a.log = StrPrintf("machine=%lld", static_cast<long long>(machine));
  return a;
}

}  // namespace corvane::receiver
