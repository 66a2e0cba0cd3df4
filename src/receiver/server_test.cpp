/*
 * Runs the receiver end to end over real loopback HTTP. Each ReceiverTest opens a store in a
 * temporary directory, registers two keys, binds a free port and runs Serve on a thread of its
 * own, then posts through a kept-alive httplib client and checks both the JSON envelopes and the
 * rows that reach the database. Helpers build enrolment and batch bodies, flatten an envelope into
 * maps, and count rows through a separate read-only connection. RawConnection and RawExchange skip
 * the client, so tests can send partial heads from chosen loopback addresses and see every byte
 * that comes back. The fault injector is also checked on its own for repeatability by seed.
 */
#include "receiver/server.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "receiver/gzip_for_tests.h"
#include "receiver/sqlite.h"
#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/temp_dir.h"
#include "util/time.h"

namespace corvane::receiver {
namespace {

// Writing to a socket the server has already closed raises SIGPIPE, which would end the whole test
// binary; ignoring it once during static initialisation turns such writes into plain errors for
// every test.
const bool kIgnoreSigpipe = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

constexpr const char* kEnroll = "/api/v1/machines/enroll";
constexpr const char* kIngest = "/api/v1/ingest";
constexpr const char* kBackfill = "/api/v1/backfill/status";
constexpr const char* kHeartbeat = "/api/v1/heartbeat";
constexpr const char* kEnrolBody =
    R"({"agent_version":"0.1.0","arch":"amd64","claude_code_version":"2.0.1","hostname":"box","os":"linux"})";
constexpr const char* kKeyOne = "key-one-0123456789";
constexpr const char* kKeyTwo = "key-two-0123456789";

// Same shape as kEnrolBody, but with host, architecture and agent version open to change, since a
// machine is told apart by host, architecture and key. Values are pasted in unescaped, so they
// must not hold quotes or backslashes.
std::string EnrolBody(const std::string& hostname, const std::string& arch = "amd64",
                      const std::string& agent_version = "0.1.0") {
  return R"({"agent_version":")" + agent_version + R"(","arch":")" + arch +
         R"(","claude_code_version":"2.0.1","hostname":")" + hostname + R"(","os":"linux"})";
}

// The answer's envelope, with the data's integer members picked out.
struct Envelope {
  bool ok = false;
  // Every data member except "errors" is read as an integer, so a data member of another type
  // fails the decode. Tests index with operator[], so a missing member reads as 0.
  std::map<std::string, int64_t> data;
  // The per-record rejection messages from an ingest answer, in the order the answer lists them.
  std::vector<std::string> errors;
  std::string code;
  std::string message;
};

Envelope ParseEnvelope(const std::string& body) {
  Envelope e;
  // Unknown top-level members are skipped, so only ok, data and error shape the result.
  Status st = json::DecodeObject(body, [&](std::string_view key, json::Value& v) -> Status {
    if (json::KeyIs(key, "ok")) return v.ReadBool(&e.ok);
    if (json::KeyIs(key, "data")) {
      return v.ReadObject([&](std::string_view k, json::Value& m) -> Status {
        if (json::KeyIs(k, "errors")) {
          // emplace_back makes the slot first and the read fills it, one string per array element.
          return m.ReadArray([&](json::Value& t) { return t.ReadString(&e.errors.emplace_back()); });
        }
        return m.ReadInt(&e.data[std::string(k)]);
      });
    }
    if (json::KeyIs(key, "error")) {
      return v.ReadObject([&](std::string_view k, json::Value& m) -> Status {
        if (json::KeyIs(k, "code")) return m.ReadString(&e.code);
        if (json::KeyIs(k, "message")) return m.ReadString(&e.message);
        // Error members other than code and message are read past.
        return m.Skip();
      });
    }
    return v.Skip();
  });
  // A failed decode is only recorded as a failure; the partly filled envelope is still returned,
  // so the caller's own checks go on and report what differs.
  EXPECT_TRUE(st) << "not an envelope: " << body;
  return e;
}

// Each dedup key becomes one turn with 100 input and 10 output tokens and one tool call whose id
// is "tool-" plus the key. Stored totals follow from the turns: three stored turns give 300 input
// tokens and three tool calls.
parser::Session MakeSession(const std::string& uuid, std::vector<std::string> dedup_keys) {
  parser::Session s;
  s.SessionUUID = uuid;
  s.ProjectPath = "/work/project";
  s.Source = "interactive";
  for (const std::string& key : dedup_keys) {
    parser::Turn t;
    t.DedupKey = key;
    t.OccurredAt = "2025-03-01T10:00:00Z";
    t.Model = "model-a";
    t.InputTokens = 100;
    t.OutputTokens = 10;
    t.SourceLines = 1;
    t.ToolCalls.push_back({"tool-" + key, "Bash", t.OccurredAt, 40, false, 12});
    s.Turns.push_back(std::move(t));
  }
  return s;
}

struct TestCronRun {
  std::string uid;
  int64_t exit_code;
};

// Every batch carries the same batch_id, "batch-1"; tests that send several batches therefore show
// that batches are not told apart by that id.
std::string BatchBody(int64_t machine_id, const std::vector<parser::Session>& sessions,
                      const std::vector<TestCronRun>& runs = {}, size_t padding = 0) {
  json::Writer w;
  w.BeginObject();
  w.Member("batch_id", "batch-1");
  w.Member("machine_id", machine_id);
  w.Member("agent_version", "0.1.0");
  w.Key("sessions");
  // No sessions are written as null rather than an empty array, the form a cron-only batch takes.
  if (sessions.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& s : sessions) parser::WriteSession(w, s);
    w.EndArray();
  }
  // cron_runs is left out entirely when there are none, so session batches carry no such member.
  if (!runs.empty()) {
    w.Key("cron_runs");
    w.BeginArray();
    for (const TestCronRun& r : runs) {
      w.BeginObject();
      w.Member("run_uid", r.uid);
      w.Member("job_name", "nightly");
      w.Member("cwd", "/srv");
      w.Member("started_at", "2025-03-01T02:00:00Z");
      w.Member("exit_code", r.exit_code);
      w.EndObject();
    }
    w.EndArray();
  }
  // Members the receiver does not know are read past; they make a body of
  // any size.
  if (padding > 0) w.Member("padding", std::string(padding, 'p'));
  w.EndObject();
  return w.Take();
}

// Sends `request` on a fresh connection and returns every byte that comes
// back before the connection closes.
std::string RawExchange(int port, const std::string& request) {
  // There is no timeout: the read loop ends only at end of stream or an error, so this suits only
  // exchanges where the server closes the connection.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buf[4096];
  // Reads until read returns 0 (closed) or below 0 (error), appending whatever arrived before
  // that.
  for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) answer.append(buf, static_cast<size_t>(n));
  close(fd);
  return answer;
}

class ReceiverTest : public ::testing::Test {
 protected:
  // The receiver is stopped before the log is closed, since the serve thread writes to log_ until
  // Stop returns. The buffer is freed only after fclose, as open_memstream may still reallocate it
  // until then.
  ~ReceiverTest() override {
    StopReceiver();
    if (log_ != nullptr) std::fclose(log_);
    std::free(log_buffer_);
  }

  // May run twice in one test; the log is opened only on the first call, so it collects lines from
  // both runs. An ASSERT failure here returns from this function only, leaving the test to go on
  // and fail in its own checks.
  void StartReceiver(ServerOptions options = {}) {
    auto store = OpenStore(db_path());
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    KeySet keys;
    ASSERT_TRUE(keys.Add("key-one-0123456789", "alice@example.com"));
    ASSERT_TRUE(keys.Add("key-two-0123456789", "bob"));
    // An in-memory stream, so the test can read back exactly what the receiver logged.
    if (log_ == nullptr) log_ = open_memstream(&log_buffer_, &log_size_);
    receiver_ = std::make_unique<Receiver>(store_.get(), std::move(keys), options, log_);
    auto url = receiver_->Bind();
    ASSERT_TRUE(url) << url.error().message();
    ASSERT_EQ(url->rfind("http://127.0.0.1:", 0), 0u) << *url;
    port_ = std::stoi(url->substr(url->rfind(':') + 1));
    // Serve blocks until Stop, so it runs on its own thread; its status is dropped because
    // StopReceiver ends it on purpose.
    serve_ = std::thread([this] { (void)receiver_->Serve(); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    // Keep-alive makes consecutive posts share one connection, so tests also show the server goes
    // on answering on a connection after error answers.
    client_->set_keep_alive(true);
    client_->set_tcp_nodelay(true);
  }

  // The order matters: the client goes first so its kept-alive connection closes, then Stop and
  // join end Serve, and the receiver is destroyed before the store it points to. A second call
  // does nothing, as receiver_ is then null.
  void StopReceiver() {
    if (!receiver_) return;
    client_.reset();
    receiver_->Stop();
    serve_.join();
    receiver_.reset();
    store_.reset();
  }

  std::string db_path() const { return dir_.Join("receiver.db"); }

  // A null key sends no Authorization header, a machine id of 0 sends no X-Machine-Id, and gzip
  // compresses the body and labels it.
  httplib::Result Post(const char* path, const std::string& body, int64_t machine_id = 0,
                       bool gzip = false, const char* key = "key-one-0123456789") {
    httplib::Headers headers;
    if (key != nullptr) headers.emplace("Authorization", std::string("Bearer ") + key);
    if (machine_id > 0) headers.emplace("X-Machine-Id", std::to_string(machine_id));
    if (gzip) headers.emplace("Content-Encoding", "gzip");
    return client_->Post(path, headers, gzip ? GzipForTests(body) : body, "application/json");
  }

  // Posts and expects an answer with `status`; returns its envelope.
  Envelope Expect(int status, const char* path, const std::string& body, int64_t machine_id = 0,
                  bool gzip = false, const char* key = kKeyOne) {
    auto res = Post(path, body, machine_id, gzip, key);
    EXPECT_TRUE(res) << path << ": no answer";
    if (!res) return {};
    EXPECT_EQ(res->status, status) << path << ": " << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    return ParseEnvelope(res->body);
  }

  // Returns 0 when the answer has no machine_id, as Envelope's data defaults missing members to 0.
  int64_t Enrol(const std::string& hostname = "box", const char* key = kKeyOne) {
    return Expect(200, kEnroll, EnrolBody(hostname), 0, false, key).data["machine_id"];
  }

  // Runs a one-number query on the database, from a connection of its own.
  int64_t Count(const char* sql) {
    // A fresh read-only connection per query sees only what the receiver has committed, not
    // anything held in its own connection.
    auto db = Database::Open(db_path(), Database::Mode::kReadOnly);
    EXPECT_TRUE(db);
    auto stmt = (*db)->Prepare(sql);
    EXPECT_TRUE(stmt) << sql;
    auto row = stmt->Step();
    EXPECT_TRUE(row && *row) << sql;
    // The first column of the first row, so queries are written to give one number.
    return stmt->ColumnInt(0);
  }

  std::string Log() {
    // open_memstream updates log_buffer_ and log_size_ only on a flush or close, so the flush must
    // come before the copy.
    std::fflush(log_);
    return std::string(log_buffer_, log_size_);
  }

  TempDir dir_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Receiver> receiver_;
  std::thread serve_;
  std::unique_ptr<httplib::Client> client_;
  int port_ = 0;
  FILE* log_ = nullptr;
  char* log_buffer_ = nullptr;
  size_t log_size_ = 0;
};

TEST_F(ReceiverTest, EnrolmentHandsOutOneIdPerWorkstationAndKeyAndTheConfiguredSettings) {
  ServerOptions options;
  // Aggregate order is poll_interval_seconds, batch_max, max_request_bytes: 30, 50 and 4096.
  options.settings = {30, 50, 4096};
  StartReceiver(options);
  Envelope first = Expect(200, kEnroll, kEnrolBody);
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.data["machine_id"], 1);
  EXPECT_EQ(first.data["poll_interval_seconds"], 30);
  EXPECT_EQ(first.data["batch_max"], 50);
  EXPECT_EQ(first.data["max_request_bytes"], 4096);
  // A retry after a lost answer, or a re-install, gets the same machine,
  // with the versions it now reports.
  EXPECT_EQ(Expect(200, kEnroll, EnrolBody("box", "amd64", "0.2.0")).data["machine_id"], 1);
  EXPECT_EQ(Count("SELECT count(*) FROM machines WHERE agent_version = '0.2.0'"), 1);
  // Another host, another architecture or another key is another machine.
  EXPECT_EQ(Enrol("box2"), 2);
  EXPECT_EQ(Expect(200, kEnroll, EnrolBody("box", "arm64")).data["machine_id"], 3);
  EXPECT_EQ(Enrol("box", kKeyTwo), 4);
  EXPECT_EQ(Enrol("box", kKeyTwo), 4);
  EXPECT_EQ(Count("SELECT count(*) FROM machines"), 4);
  // The machines table holds a 16-character key_id, one per key, rather than the key.
  EXPECT_EQ(Count("SELECT count(DISTINCT key_id) FROM machines WHERE length(key_id) = 16"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM machines WHERE key_label = 'bob'"), 1);
}

TEST_F(ReceiverTest, AKeyCannotWriteForAnotherKeysMachine) {
  StartReceiver();
  int64_t mine = Enrol("alice-box", kKeyOne);
  int64_t theirs = Enrol("bob-box", kKeyTwo);
  parser::Session forged = MakeSession("s1", {"m1"});
  forged.Turns[0].OutputTokens = 999999999;
  // Key two, posing as key one's machine, in the header and the body.
  Envelope e = Expect(403, kIngest, BatchBody(mine, {forged}), mine, true, kKeyTwo);
  EXPECT_EQ(e.code, "forbidden");
  EXPECT_EQ(Expect(403, kIngest, BatchBody(mine, {forged}), 0, true, kKeyTwo).code, "forbidden");
  EXPECT_EQ(Expect(403, kBackfill, R"({"files_done":1,"files_total":1,"status":"complete"})",
                   mine, false, kKeyTwo)
                .code,
            "forbidden");
  EXPECT_EQ(Expect(403, kHeartbeat, R"({"agent_version":"9.9.9","claude_code_version":""})", mine,
                   false, kKeyTwo)
                .code,
            "forbidden");
  // Refused requests leave no turn, no batch row and no backfill or heartbeat change.
  EXPECT_EQ(Count("SELECT count(*) FROM turns"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM batches"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM machines WHERE backfill_status != '' "
                  "OR agent_version = '9.9.9'"),
            0);
  // The owner's own upload of that turn is then new, with its own figure.
  e = Expect(200, kIngest, BatchBody(mine, {MakeSession("s1", {"m1"})}), mine, true, kKeyOne);
  EXPECT_EQ(e.data["accepted"], 1);
  EXPECT_EQ(e.data["duplicates"], 0);
  EXPECT_EQ(Count("SELECT sum(output_tokens) FROM turns"), 10);
  // Key two still writes for its own machine.
  EXPECT_EQ(Expect(200, kIngest, BatchBody(theirs, {forged}), theirs, true, kKeyTwo)
                .data["accepted"],
            1);
  // The report groups by the keys' labels.
  auto report = store_->LoadReport();
  ASSERT_TRUE(report);
  // Output token totals land with the label of the key whose machine stored each turn: 10 for the
  // first key, 999999999 for the second.
  ASSERT_EQ(report->owners.size(), 2u);
  EXPECT_EQ(report->owners[0].owner, "alice@example.com");
  EXPECT_EQ(report->owners[0].output_tokens, 10);
  EXPECT_EQ(report->owners[1].owner, "bob");
  EXPECT_EQ(report->owners[1].output_tokens, 999999999);
}

TEST_F(ReceiverTest, DefaultSettings) {
  StartReceiver();
  Envelope e = Expect(200, kEnroll, kEnrolBody);
  EXPECT_EQ(e.data["poll_interval_seconds"], 60);
  EXPECT_EQ(e.data["batch_max"], 1000);
  EXPECT_EQ(e.data["max_request_bytes"], 2097152);
}

TEST_F(ReceiverTest, OnlyTheGivenKeysAreAccepted) {
  StartReceiver();
  int64_t machine = Enrol();
  // The bad keys are: none, empty, a prefix, one character longer, another case, and two keys
  // joined by a space; only an exact match passes. The body "{}" never matters, as the key is
  // checked before the body is read.
  const char* wrong[] = {nullptr,        "",          "key-on",   "key-one-01234567892", "KEY-ONE",
                         "key-one-0123456789 key-two-0123456789", "wrong"};
  for (const char* path : {kEnroll, kIngest, kBackfill, kHeartbeat}) {
    for (const char* key : wrong) {
      auto res = Post(path, "{}", machine, false, key);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 401) << path << " key " << (key ? key : "(none)");
      Envelope e = ParseEnvelope(res->body);
      EXPECT_FALSE(e.ok);
      EXPECT_EQ(e.code, "unauthorized");
      EXPECT_FALSE(e.message.empty());
    }
  }
  // Another scheme, or a key without a scheme.
  for (const char* header : {"Basic key-one-0123456789", "key-one-0123456789", "Bearerkey-one-0123456789"}) {
    auto res = client_->Post(kEnroll, {{"Authorization", header}}, kEnrolBody, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << header;
  }
  // The second key works too, and the scheme's case does not matter.
  auto res = client_->Post(kEnroll, {{"Authorization", "bearer key-two-0123456789"}}, kEnrolBody,
                           "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Two machines: the one Enrol made at the start and this one under key two.
  EXPECT_EQ(Count("SELECT count(*) FROM machines"), 2);
  // Keys never reach the log.
  std::string log = Log();
  // The 401s are logged with their status set between spaces, yet no part of either key appears.
  EXPECT_NE(log.find(" 401 "), std::string::npos) << log;
  EXPECT_EQ(log.find("key-one-"), std::string::npos) << log;
  EXPECT_EQ(log.find("key-two-"), std::string::npos) << log;
  // Every line starts with the time.
  EXPECT_EQ(ParseRfc3339(log.substr(0, log.find(' '))).IsZero(), false) << log;
}

TEST_F(ReceiverTest, IngestStoresOnceAndCountsDuplicates) {
  StartReceiver();
  int64_t machine = Enrol();
  // Three turns in two sessions, each turn with one tool call, hence 3 accepted, 2 sessions and 3
  // tool calls.
  std::string first = BatchBody(machine, {MakeSession("s1", {"m1", "m2"}), MakeSession("s2", {"m3"})});
  Envelope e = Expect(200, kIngest, first, machine, /*gzip=*/true);
  EXPECT_TRUE(e.ok);
  EXPECT_EQ(e.data["accepted"], 3);
  EXPECT_EQ(e.data["duplicates"], 0);
  EXPECT_EQ(e.data["rejected"], 0);
  EXPECT_EQ(e.data["sessions"], 2);
  EXPECT_EQ(e.data["tool_calls"], 3);
  EXPECT_EQ(e.data["cron_runs"], 0);
  EXPECT_TRUE(e.errors.empty());

  // The same batch again, uncompressed this time: nothing new.
  e = Expect(200, kIngest, first, machine);
  // Tool calls of duplicate turns are not counted again, so tool_calls drops to 0 with the turns.
  EXPECT_EQ(e.data["accepted"], 0);
  EXPECT_EQ(e.data["duplicates"], 3);
  EXPECT_EQ(e.data["tool_calls"], 0);

  // A resumed conversation repeats a message under a new session id; the
  // message is still the same turn. Within one batch, too.
  e = Expect(200, kIngest,
             BatchBody(machine, {MakeSession("s3", {"m1", "m4", "m4"})}), machine, true);
  EXPECT_EQ(e.data["accepted"], 1);
  EXPECT_EQ(e.data["duplicates"], 2);
  EXPECT_EQ(Count("SELECT count(*) FROM turns"), 4);
  EXPECT_EQ(Count("SELECT count(*) FROM tool_calls"), 4);
  EXPECT_EQ(Count("SELECT count(*) FROM sessions"), 3);
  EXPECT_EQ(Count("SELECT sum(input_tokens) FROM turns"), 400);

  // Turns are unique per machine: another machine may send the same key.
  int64_t other = Enrol("other-box");
  e = Expect(200, kIngest, BatchBody(other, {MakeSession("s1", {"m1"})}), other, true);
  EXPECT_EQ(e.data["accepted"], 1);

  // A cron batch: sessions null, runs unique by run_uid.
  std::string cron = BatchBody(machine, {}, {{"run-1", 0}, {"run-2", 1}});
  e = Expect(200, kIngest, cron, machine, true);
  EXPECT_EQ(e.data["accepted"], 2);
  EXPECT_EQ(e.data["cron_runs"], 2);
  EXPECT_EQ(e.data["sessions"], 0);
  e = Expect(200, kIngest, cron, machine, true);
  EXPECT_EQ(e.data["accepted"], 0);
  EXPECT_EQ(e.data["duplicates"], 2);
  EXPECT_EQ(e.data["cron_runs"], 0);
  EXPECT_EQ(Count("SELECT count(*) FROM cron_runs"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM batches"), 6);
}

TEST_F(ReceiverTest, RecordsThatBreakARuleAreRejectedAndTheRestStored) {
  StartReceiver();
  int64_t machine = Enrol();
  parser::Session bad = MakeSession("s1", {"m1", "m2"});
  bad.Turns[1].DedupKey = "";
  parser::Session nameless = MakeSession("", {"m5"});
  Envelope e = Expect(200, kIngest,
                      BatchBody(machine, {bad, nameless}, {{"", 0}, {"run-1", 0}}), machine, true);
  EXPECT_EQ(e.data["accepted"], 2);  // m1 and run-1
  EXPECT_EQ(e.data["rejected"], 3);
  ASSERT_EQ(e.errors.size(), 3u);
  EXPECT_EQ(e.errors[0], "sessions[0].turns[1]: dedup_key is missing or empty");
  EXPECT_EQ(e.errors[1], "sessions[1]: session_uuid is missing or empty");
  EXPECT_EQ(e.errors[2], "cron_runs[0]: run_uid is missing or empty");
  EXPECT_EQ(Count("SELECT count(*) FROM turns"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM sessions"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM cron_runs WHERE run_uid = 'run-1'"), 1);
  // The batch row keeps the rejected count too.
  EXPECT_EQ(Count("SELECT rejected FROM batches"), 3);
}

TEST_F(ReceiverTest, BodiesOverTheLimitGet413AndStoreNothing) {
  ServerOptions options;
  options.settings.max_request_bytes = 4096;
  StartReceiver(options);
  int64_t machine = Enrol();
  std::string batch = BatchBody(machine, {MakeSession("s1", {"m1"})});
  // 5000 bytes of padding push the body past the 4096 limit before any compression.
  std::string big = BatchBody(machine, {MakeSession("s1", {"m1"})}, {}, 5000);

  // Too large as sent.
  Envelope e = Expect(413, kIngest, big, machine);
  EXPECT_FALSE(e.ok);
  EXPECT_EQ(e.code, "payload_too_large");
  // Small as sent, too large once decompressed.
  ASSERT_LT(GzipForTests(big).size(), 4096u);
  e = Expect(413, kIngest, big, machine, /*gzip=*/true);
  EXPECT_EQ(e.code, "payload_too_large");
  EXPECT_NE(e.message.find("decompresses"), std::string::npos) << e.message;
  // Sent in chunks, without a Content-Length.
  auto res = client_->Post(
      kIngest, {{"Authorization", "Bearer key-one-0123456789"}, {"X-Machine-Id", std::to_string(machine)}},
      [&](size_t offset, httplib::DataSink& sink) {
        if (offset < big.size()) {
          sink.write(big.data() + offset, std::min<size_t>(1000, big.size() - offset));
        } else {
          sink.done();
        }
        return true;
      },
      "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(ParseEnvelope(res->body).code, "payload_too_large");
  EXPECT_EQ(Count("SELECT count(*) FROM turns"), 0);

  // Exactly at the limit is fine, and the client can go on.
  std::string exact = BatchBody(machine, {MakeSession("s1", {"m1"})}, {}, 1);
  // The first build, with padding 1, measures the rest of the body, say S bytes; each padding byte
  // adds exactly one, so padding 1 + 4096 − S gives S − 1 + (1 + 4096 − S) = 4096.
  exact = BatchBody(machine, {MakeSession("s1", {"m1"})}, {}, 1 + 4096 - exact.size());
  ASSERT_EQ(exact.size(), 4096u);
  // 4096 bytes decompressed is accepted, so the limit itself is allowed.
  e = Expect(200, kIngest, exact, machine, true);
  EXPECT_EQ(e.data["accepted"], 1);
  EXPECT_EQ(Expect(200, kIngest, batch, machine).data["duplicates"], 1);
}

TEST_F(ReceiverTest, MalformedBodiesGet400AndStoreNothing) {
  StartReceiver();
  int64_t machine = Enrol();
  std::string valid = BatchBody(machine, {MakeSession("s1", {"m1"})});
  // Empty, not JSON, cut short, trailing text, wrapped in an array, a count as a string, a
  // fractional count, no batch_id, and 100000 levels of nesting inside an unknown member; each is
  // sent both plain and gzipped.
  const std::string bodies[] = {
      "",
      "not json",
      valid.substr(0, valid.size() - 1),
      valid + "x",
      "[" + valid + "]",
      R"({"batch_id":"b","sessions":[{"session_uuid":"s","turns":[{"dedup_key":"k","input_tokens":"100"}]}]})",
      R"({"batch_id":"b","sessions":[{"session_uuid":"s","turns":[{"dedup_key":"k","input_tokens":1.5}]}]})",
      R"({"sessions":[{"session_uuid":"s","turns":[{"dedup_key":"k"}]}]})",
      R"({"batch_id":"b","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
  };
  for (const std::string& body : bodies) {
    for (bool gzip : {false, true}) {
      Envelope e = Expect(400, kIngest, body, machine, gzip);
      EXPECT_FALSE(e.ok) << body.substr(0, 80);
      EXPECT_EQ(e.code, "bad_request") << body.substr(0, 80);
      EXPECT_FALSE(e.message.empty()) << body.substr(0, 80);
    }
  }
  // A body that says gzip and is not.
  auto res = client_->Post(kIngest,
                           {{"Authorization", "Bearer key-one-0123456789"},
                            {"X-Machine-Id", std::to_string(machine)},
                            {"Content-Encoding", "gzip"}},
                           valid, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(ParseEnvelope(res->body).message, "the request body is not valid gzip");
  // An encoding the receiver does not take.
  res = client_->Post(kIngest,
                      {{"Authorization", "Bearer key-one-0123456789"},
                       {"X-Machine-Id", std::to_string(machine)},
                       {"Content-Encoding", "br"}},
                      valid, "application/json");
  ASSERT_TRUE(res);
  // An unknown encoding is 415, not 400.
  EXPECT_EQ(res->status, 415);
  // Malformed enrolments create no machine.
  Expect(400, kEnroll, R"({"agent_version":"0.1.0","arch":"amd64","os":7})");
  Expect(400, kEnroll, "{}");
  Expect(400, kEnroll, R"({"os":"linux","x":)" + std::string(100000, '{') + "}");
  EXPECT_EQ(Count("SELECT count(*) FROM machines"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM turns"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM sessions"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM batches"), 0);
}

TEST_F(ReceiverTest, MachinesMustBeEnrolled) {
  StartReceiver();
  int64_t machine = Enrol();
  std::string body = BatchBody(machine, {MakeSession("s1", {"m1"})});
  // Machine 99 was never enrolled; with no header and a body machine_id of 0 no machine is named
  // at all, and that is also unknown_machine.
  EXPECT_EQ(Expect(403, kIngest, BatchBody(99, {MakeSession("s1", {"m1"})}), 99).code,
            "unknown_machine");
  EXPECT_EQ(Expect(403, kIngest, BatchBody(0, {MakeSession("s1", {"m1"})})).code,
            "unknown_machine");
  // Without the header, the body's machine id counts.
  EXPECT_EQ(Expect(200, kIngest, body).data["accepted"], 1);
  // Header and body must agree.
  EXPECT_EQ(Expect(400, kIngest, BatchBody(machine + 1, {}), machine).code, "bad_request");
  // A header that is not a whole number is rejected as malformed.
  auto res = client_->Post(kIngest, {{"Authorization", "Bearer key-one-0123456789"}, {"X-Machine-Id", "1x"}},
                           body, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  const std::string heartbeat = R"({"agent_version":"0.1.0","claude_code_version":""})";
  // A heartbeat carries no machine id in its body, so without the header it names no machine.
  EXPECT_EQ(Expect(403, kHeartbeat, heartbeat).code, "unknown_machine");
  EXPECT_EQ(Expect(403, kBackfill, R"({"files_done":0,"files_total":1,"status":"running"})", 42)
                .code,
            "unknown_machine");
}

TEST_F(ReceiverTest, BackfillStatusAndHeartbeatAreRecorded) {
  StartReceiver();
  int64_t machine = Enrol();
  Envelope e = Expect(200, kBackfill,
                      R"({"error":"disk on fire","files_done":3,"files_total":7,"status":"running"})",
                      machine);
  EXPECT_TRUE(e.ok);
  // Packs two columns into one number for Count: 3 × 10 + 7 = 37.
  EXPECT_EQ(Count("SELECT backfill_files_done * 10 + backfill_files_total FROM machines"), 37);
  EXPECT_EQ(Count("SELECT count(*) FROM machines WHERE backfill_status = 'running' "
                  "AND backfill_error = 'disk on fire'"),
            1);
  e = Expect(200, kHeartbeat, R"({"agent_version":"0.2.0","claude_code_version":"2.1.0"})", machine);
  EXPECT_TRUE(e.ok);
  EXPECT_EQ(Count("SELECT count(*) FROM machines WHERE agent_version = '0.2.0' "
                  "AND claude_code_version = '2.1.0' AND heartbeat_at != ''"),
            1);
  // Type errors in either body are 400.
  Expect(400, kBackfill, R"({"files_done":"3","files_total":7,"status":"running"})", machine);
  Expect(400, kHeartbeat, R"({"agent_version":1})", machine);
}

TEST_F(ReceiverTest, ARestartKeepsTheData) {
  StartReceiver();
  int64_t machine = Enrol();
  std::string body = BatchBody(machine, {MakeSession("s1", {"m1", "m2"})}, {{"run-1", 0}});
  EXPECT_EQ(Expect(200, kIngest, body, machine, true).data["accepted"], 3);
  StopReceiver();

  // A new receiver on the same database file; the 2 turns and 1 cron run are all duplicates now.
  StartReceiver();
  Envelope e = Expect(200, kIngest, body, machine, true);
  EXPECT_EQ(e.data["accepted"], 0);
  EXPECT_EQ(e.data["duplicates"], 3);
  // Ids are never handed out twice.
  EXPECT_EQ(Enrol(), machine);
  // The next new host gets the next id, so ids survive the restart.
  EXPECT_EQ(Enrol("another-box"), machine + 1);
  auto report = store_->LoadReport();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->usage_total.turns, 2);
  EXPECT_EQ(report->cron_total.runs, 1);
  EXPECT_EQ(report->machines, 2);
}

TEST_F(ReceiverTest, UnknownPathsAndMethodsGetEnvelopes) {
  StartReceiver();
  // An unknown path with a valid key still gets a JSON envelope, with 404.
  auto res = Post("/api/v1/nope", "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(ParseEnvelope(res->body).code, "not_found");
  // A known path with the wrong method is 405, not 404.
  res = client_->Get(kIngest);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 405);
  EXPECT_EQ(ParseEnvelope(res->body).code, "method_not_allowed");
}

TEST_F(ReceiverTest, InjectedFailuresProcessNothing) {
  ServerOptions options;
  // With fail_rate 1 every request draws a failure, either 500 or 429; seed 7 fixes which ones,
  // and both kinds occur within 20 draws.
  options.faults.fail_rate = 1;
  options.faults.seed = 7;
  StartReceiver(options);
  bool saw[2] = {false, false};
  for (int i = 0; i < 20; ++i) {
    auto res = Post(kEnroll, kEnrolBody);
    ASSERT_TRUE(res);
    ASSERT_TRUE(res->status == 500 || res->status == 429) << res->status;
    if (res->status == 429) {
      EXPECT_EQ(res->get_header_value("Retry-After"), "1");
    }
    // The bool indexes the array: 0 for a 500, 1 for a 429.
    saw[res->status == 429] = true;
  }
  EXPECT_TRUE(saw[0] && saw[1]);
  // Injected failures come before any processing, so no machine is created.
  EXPECT_EQ(Count("SELECT count(*) FROM machines"), 0);
}

TEST_F(ReceiverTest, DroppedConnectionsStillProcessTheRequest) {
  ServerOptions options;
  // Every answer is dropped after a 100 ms delay, yet each request is still carried out.
  options.faults.drop_rate = 1;
  options.faults.delay_ms = 100;
  StartReceiver(options);
  auto start = std::chrono::steady_clock::now();
  auto res = Post(kEnroll, kEnrolBody);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_FALSE(res) << "status " << res->status;
  // Not a byte of the answer comes back, not even its status line.
  std::string body = EnrolBody("box2");
  // A raw request shows the server closes without a single byte, not even a status line.
  EXPECT_EQ(RawExchange(port_, "POST /api/v1/machines/enroll HTTP/1.1\r\n"
                               "Host: 127.0.0.1\r\n"
                               "Authorization: Bearer key-one-0123456789\r\n"
                               "Content-Type: application/json\r\n"
                               "Content-Length: " + std::to_string(body.size()) + "\r\n"
                               "\r\n" + body),
            "");
  // Both the client's enrolment and the raw one stored a machine, box and box2.
  EXPECT_EQ(Count("SELECT count(*) FROM machines"), 2);
}

// A connection of a test's own, from a loopback address of its choice.
class RawConnection {
 public:
  explicit RawConnection(int port, const char* from = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  }
  ~RawConnection() { close(fd_); }
  // False once the server has closed the connection.
  bool Send(const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into a short or failed send rather than a
    // signal.
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Everything the server sends until it closes, or until `seconds` pass.
  std::string ReadToClose(double seconds) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    char buf[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = read(fd_, buf, sizeof(buf));
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
};

// The status line; the whole string when there is no CRLF, and empty when nothing came back.
std::string Status(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST_F(ReceiverTest, SlowAndHugeHeadsAreCutOffWhileOthersAreServed) {
  ServerOptions options;
  options.limits.head_timeout_seconds = 1;
  StartReceiver(options);
  auto start = std::chrono::steady_clock::now();
  // Slow: never completes its head.
  std::vector<std::unique_ptr<RawConnection>> slow;
  // Each head lacks its closing blank line, so it never completes and can only end by the head
  // timeout.
  for (int i = 0; i < 12; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port_));
    EXPECT_TRUE(slow.back()->Send("POST /api/v1/ingest HTTP/1.1\r\nHost: x\r\nX-Slow: 1"));
  }
  // Huge: one long line, or many short ones.
  RawConnection long_line(port_), many_lines(port_);
  // One 40000-byte header line, then 150 short header lines; both go past GuardedServer's head
  // limits.
  long_line.Send("POST /api/v1/ingest HTTP/1.1\r\nX-Big: " + std::string(40000, 'a') + "\r\n");
  std::string lines = "POST /api/v1/ingest HTTP/1.1\r\n";
  for (int i = 0; i < 150; ++i) lines += "X-H" + std::to_string(i) + ": v\r\n";
  many_lines.Send(lines);
  EXPECT_EQ(Status(long_line.ReadToClose(5)), "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(Status(many_lines.ReadToClose(5)), "HTTP/1.1 431 Request Header Fields Too Large");

  // Meanwhile an agent is served at once.
  int64_t machine = Enrol();
  EXPECT_EQ(Expect(200, kIngest, BatchBody(machine, {MakeSession("s1", {"m1"})}), machine, true)
                .data["accepted"],
            1);
  // All of this finished well inside the 1 s head timeout, so the slow connections did not hold
  // the agent up.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));

  for (auto& c : slow) EXPECT_EQ(Status(c->ReadToClose(5)), "HTTP/1.1 408 Request Timeout");
  LimitCounters counters = receiver_->counters();
  EXPECT_EQ(counters.head_timeouts, 12);
  EXPECT_EQ(counters.heads_too_large, 2);
  EXPECT_EQ(Count("SELECT count(*) FROM turns"), 1);
  std::string log = Log();
  // The log line names the source address, the status and the limit that ended the connection.
  EXPECT_NE(log.find(" 127.0.0.1 408 request head not complete within 1 s"), std::string::npos)
      << log;
}

TEST_F(ReceiverTest, ConnectionsAreCappedPerAddressAndIdleOnesClosed) {
  ServerOptions options;
  options.limits.max_connections_per_address = 2;
  options.limits.idle_timeout_seconds = 1;
  StartReceiver(options);
  {
    RawConnection a(port_, "127.0.0.2"), b(port_, "127.0.0.2");
    // The pause lets the server accept a and b first, so c is the third connection from that
    // address and the one refused.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    RawConnection c(port_, "127.0.0.2");
    std::string refused = c.ReadToClose(5);
    EXPECT_EQ(Status(refused), "HTTP/1.1 503 Service Unavailable");
    EXPECT_NE(refused.find("too_many_connections"), std::string::npos) << refused;
    // Another address is not held up.
    EXPECT_EQ(Enrol(), 1);
  }
  EXPECT_EQ(receiver_->counters().refused_per_address, 1);

  // A kept-alive connection that goes quiet is closed after the idle time;
  // until then it is answered.
  std::string body = EnrolBody("box");
  RawConnection idle(port_, "127.0.0.3");
  std::string request = "POST /api/v1/machines/enroll HTTP/1.1\r\nHost: x\r\n"
                        "Authorization: Bearer key-one-0123456789\r\n"
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // Two pipelined requests in one send; both are answered, then the connection stays quiet until
  // the 1 s idle timeout closes it, so the read takes at least about that long.
  ASSERT_TRUE(idle.Send(request + request));
  auto start = std::chrono::steady_clock::now();
  std::string answers = idle.ReadToClose(5);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(Status(answers), "HTTP/1.1 200 OK");
  // A second status line after the first shows the pipelined request was answered too.
  EXPECT_NE(answers.find("HTTP/1.1 200 OK", 10), std::string::npos) << answers;
  EXPECT_GE(receiver_->counters().idle_closed, 1);
}

TEST_F(ReceiverTest, UnauthenticatedBodiesAreNotRead) {
  StartReceiver();
  RawConnection c(port_);
  // Announces a large body and sends none of it: the answer comes at once.
  ASSERT_TRUE(c.Send("POST /api/v1/ingest HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer nope\r\n"
                     "Content-Length: 1000000\r\n\r\n"));
  std::string answer = c.ReadToClose(5);
  EXPECT_EQ(Status(answer), "HTTP/1.1 401 Unauthorized");
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
}

TEST_F(ReceiverTest, APortInUseIsAnError) {
  StartReceiver();
  auto store = OpenStore(dir_.Join("second.db"));
  ASSERT_TRUE(store);
  KeySet keys;
  ASSERT_TRUE(keys.Add(kKeyOne));
  ServerOptions options;
  options.port = port_;
  // A null log is allowed; the key is added without a label.
  Receiver second(store->get(), std::move(keys), options, nullptr);
  auto url = second.Bind();
  ASSERT_FALSE(url);
  // The error names the host and port followed by the system's text for the failure.
  EXPECT_EQ(url.error().message(),
            "cannot listen on 127.0.0.1 port " + std::to_string(port_) + ": Address already in use");
}

TEST(FaultInjectorTest, SameSeedSameFaults) {
  FaultOptions options;
  options.fail_rate = 0.3;
  options.drop_rate = 0.2;
  options.seed = 42;
  // Two injectors with the same options must draw the very same sequence.
  FaultInjector a(options), b(options);
  int counts[4] = {0, 0, 0, 0};
  for (int i = 0; i < 2000; ++i) {
    Fault f = a.Next();
    ASSERT_EQ(f, b.Next()) << i;
    // Counts are indexed by the enum's value, so the four faults map to slots 0 to 3.
    ++counts[static_cast<int>(f)];
  }
  // Shares near the asked ones: 50% none, 15% 500, 15% 429, 20% dropped.
  EXPECT_NEAR(counts[static_cast<int>(Fault::kNone)], 1000, 100);
  EXPECT_NEAR(counts[static_cast<int>(Fault::kServerError)], 300, 70);
  EXPECT_NEAR(counts[static_cast<int>(Fault::kRateLimited)], 300, 70);
  EXPECT_NEAR(counts[static_cast<int>(Fault::kDrop)], 400, 80);
}

}  // namespace
}  // namespace corvane::receiver
