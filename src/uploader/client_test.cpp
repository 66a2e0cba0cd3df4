// The request layer against the fake service: headers, compression, the
// envelope, retries and their waits, the response limit and the error texts.
#include "uploader/client.h"

#include <gtest/gtest.h>

#include "uploader/fake_service.h"
#include "uploader/http.h"
#include "util/build_info.h"
#include "util/json_reader.h"

namespace corvane::uploader {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::FakeResponse;
using testing::FakeService;
using testing::RawServer;

// At 25 bytes this key is at least kMinHiddenKeyBytes, so Client::hideKey replaces it in error
// texts, and ApiKeyNeverInErrors depends on that length.
constexpr char kKey[] = "cvk_live_0123456789abcdef";
constexpr char kHeartbeat[] = "/api/v1/heartbeat";

// The string holds '<' and '&' so that the expected text below also pins how the JSON writer
// escapes them; any body the service records must match kSampleJSON byte for byte.
const auto WriteSample = [](json::Writer& w) {
  w.BeginObject();
  w.Member("a", "x<y & z");
  w.Member("n", int64_t{7});
  w.EndObject();
};
constexpr char kSampleJSON[] = R"({"a":"x\u003cy \u0026 z","n":7})";

// Members are built in declaration order: both proxy variables are set before the fake service
// starts, and the recorder is in place before any client waits.
class ClientTest : public ::testing::Test {
 protected:
  // Keep any proxy of the environment away from the local servers.
  testing::ScopedEnv no_proxy_{"NO_PROXY", "127.0.0.1,localhost"};
  testing::ScopedEnv no_proxy_lower_{"no_proxy", "127.0.0.1,localhost"};
  testing::SleepRecorder sleeps_;
  FakeService service_;

  // The default machine id 7 is positive, so headers() adds X-Machine-Id: 7 to every request from
  // this client.
  Client NewClient(int64_t machine_id = 7) {
    return New(service_.BaseURL(), kKey, machine_id, std::string(kAgentVersion));
  }

  // Checks that the waits were the random ones after attempts 1, 2, ...
  void ExpectRandomWaits(size_t count) {
    // Wait i follows attempt i+1, so it is bounded by backoffCap(i+1); for example, the first wait
    // lies between 0 and backoffCap(1).
    ASSERT_EQ(sleeps_.waits().size(), count);
    for (size_t i = 0; i < count; ++i) {
      EXPECT_GE(sleeps_.waits()[i].count(), 0) << i;
      EXPECT_LE(sleeps_.waits()[i], backoffCap(static_cast<int>(i) + 1)) << i;
    }
  }
};

TEST_F(ClientTest, HeadersAreExactlyTheListedOnes) {
  // headers() adds X-Machine-Id only when the id is above zero, so 0 and -3 expect no header.
  // 9007199254740993 is 2^53+1, which a double cannot hold, so the header must be printed from the
  // integer.
  struct Case {
    bool compress;
    int64_t machine_id;
    const char* machine_header;  // nullptr: no X-Machine-Id
  } cases[] = {
      {false, 7, "7"}, {true, 7, "7"},         {false, 0, nullptr},
      {true, 0, nullptr}, {false, -3, nullptr}, {true, 9007199254740993, "9007199254740993"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "compress=" << c.compress << " machine=" << c.machine_id);
    // The service outlives the cases, so its log is cleared before each one and reqs[0] is always
    // this case's request.
    service_.ClearRequests();
    Client client = NewClient(c.machine_id);
    // Nothing is enqueued, so the fake gives its default answer, and that answer succeeds.
    ASSERT_TRUE(client.post(kHeartbeat, WriteSample, c.compress));
    auto reqs = service_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, kHeartbeat);
    for (const char* name : {"Authorization", "Content-Type", "User-Agent", "Content-Length"}) {
      EXPECT_EQ(r.HeaderCount(name), 1u) << name;
    }
    EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("User-Agent"), "corvane-agent/0.1.0");
    EXPECT_EQ(r.HeaderCount("Content-Encoding"), c.compress ? 1u : 0u);
    if (c.compress) {
      EXPECT_EQ(r.Header("Content-Encoding"), "gzip");
    }
    if (c.machine_header == nullptr) {
      EXPECT_EQ(r.HeaderCount("X-Machine-Id"), 0u);
    } else {
      EXPECT_EQ(r.HeaderCount("X-Machine-Id"), 1u);
      EXPECT_EQ(r.Header("X-Machine-Id"), c.machine_header);
    }
    // An absent Expect shows the empty "Expect:" line in headers() took effect; an absent
    // Transfer-Encoding shows the body length was declared by Content-Length.
    EXPECT_EQ(r.HeaderCount("Expect"), 0u);
    EXPECT_EQ(r.HeaderCount("Transfer-Encoding"), 0u);
    // The server has already undone the gzip: the body is the JSON text.
    EXPECT_EQ(r.body, kSampleJSON);
  }
}

// RawServer keeps the request bytes as they arrived, while FakeService undoes the gzip, so only
// this test can see the compressed body and the raw header block.
TEST_F(ClientTest, WireBytesCompressedAndDeclaredInAdvance) {
  RawServer raw;
  // A body over 1 MiB, which libcurl would otherwise send only after asking
  // for "100 Continue".
  std::string big(2 << 20, 'q');
  auto write_big = [&](json::Writer& w) {
    w.BeginObject();
    w.Member("big", big);
    w.EndObject();
  };
  // The body is 2 << 20 = 2,097,152 'q's plus 10 bytes of JSON around them, 2,097,162 bytes in
  // all, which the plain request must declare as its Content-Length.
  const std::string big_json = "{\"big\":\"" + big + "\"}";
  for (bool compress : {false, true}) {
    // Each mode gets its own client, so reqs[0] is the plain request and reqs[1] the compressed
    // one.
    Client client = New(raw.BaseURL(), kKey, 12, std::string(kAgentVersion));
    ASSERT_TRUE(client.post("/api/v1/ingest", write_big, compress));
  }
  auto reqs = raw.Requests();
  ASSERT_EQ(reqs.size(), 2u);

  const std::string& plain_head = reqs[0].head;
  EXPECT_TRUE(plain_head.starts_with("POST /api/v1/ingest HTTP/1.1\r\n")) << plain_head;
  EXPECT_NE(plain_head.find("\r\nContent-Length: " + std::to_string(big_json.size()) + "\r\n"),
            std::string::npos);
  EXPECT_EQ(reqs[0].body, big_json);

  const std::string& head = reqs[1].head;
  for (const std::string& line :
       {std::string("Authorization: Bearer ") + kKey, std::string("Content-Type: application/json"),
        std::string("User-Agent: corvane-agent/0.1.0"), std::string("Content-Encoding: gzip"),
        std::string("X-Machine-Id: 12"),
        "Content-Length: " + std::to_string(reqs[1].body.size())}) {
    // Each header is matched as a whole line between CRLFs; the next check then looks further on
    // for another line with the same name and a colon, which would mean the header was sent twice.
    size_t at = head.find("\r\n" + line + "\r\n");
    EXPECT_NE(at, std::string::npos) << line << "\n" << head;
    EXPECT_EQ(head.find("\r\n" + line.substr(0, line.find(':') + 1), at + 1), std::string::npos)
        << "repeated: " << line;
  }
  for (const auto& r : reqs) {
    EXPECT_EQ(r.head.find("Expect"), std::string::npos) << r.head;
    EXPECT_EQ(r.head.find("Transfer-Encoding"), std::string::npos) << r.head;
  }

  const std::string& gz = reqs[1].body;
  // A gzip stream has at least a 10-byte header and an 8-byte trailer, so 18 bytes is the least
  // size at which the magic bytes and method byte can be read.
  ASSERT_GE(gz.size(), 18u);
  EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
  EXPECT_EQ(gz[2], 8);  // deflate
  // A run of a single letter compresses far below a fiftieth, that is under about 41,943 bytes, so
  // the body must really have been compressed.
  EXPECT_LT(gz.size(), big_json.size() / 50);
  auto unzipped = testing::Gunzip(gz);
  ASSERT_TRUE(unzipped) << unzipped.error().message();
  EXPECT_EQ(*unzipped, big_json);
}

// Every response below 500 other than 429 is settled by its envelope alone, so each case below
// must send exactly one request and cause no wait.
TEST_F(ClientTest, EnvelopeOutcomesAreNotRetried) {
  // The 350-byte message passes the 300-byte trim limit, yet the error path for code and message
  // does not trim, so it must come back whole.
  const std::string long_message(350, 'm');
  const std::string long_body = R"({"ok":false,"detail":")" + std::string(400, 'd') + "\"}";
  // A hundred thousand nested arrays must be refused by the envelope decoder, giving "bad
  // response" with the body cut by trim, not a success.
  const std::string deep_body = R"({"ok":true,"data":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  struct Case {
    const char* name;
    FakeResponse response;
    std::string error;  // empty: success
  } cases[] = {
      {"200 ok", {200, R"({"ok":true})"}, ""},
      {"4xx ok is success", {404, R"({"ok":true,"data":{"x":1}})"}, ""},
      {"3xx without Location is judged by its envelope", {302, R"({"ok":true})"}, ""},
      {"data null", {200, R"({"ok":true,"data":null})"}, ""},
      {"unknown members", {200, R"({"OK":true,"extra":[1,{"a":null}]})"}, ""},
      {"200 with ok false",
       {200, R"({"ok":false,"error":{"code":"quota","message":"over quota"}})"},
       "quota: over quota"},
      {"401 with ok false",
       {401, R"({"ok":false,"error":{"code":"unauthorized","message":"invalid API key"}})"},
       "unauthorized: invalid API key"},
      {"message is not trimmed",
       {400, R"({"ok":false,"error":{"code":"c","message":")" + long_message + "\"}}"},
       "c: " + long_message},
      {"empty error object", {400, R"({"ok":false,"error":{}})"}, ": "},
      {"no error object", {200, R"({"ok":false})"}, R"(unknown: {"ok":false})"},
      {"error null", {200, R"({"ok":false,"error":null})"}, R"(unknown: {"ok":false,"error":null})"},
      {"later null error overrides", {200, R"({"error":{"code":"a"},"error":null})"},
       R"(unknown: {"error":{"code":"a"},"error":null})"},
      {"body null", {200, "null"}, "unknown: null"},
      {"body {}", {200, "{}"}, "unknown: {}"},
      {"no envelope, long body", {200, long_body}, "unknown: " + trim(long_body)},
      {"204 without body", {204, ""}, "bad response from /api/v1/heartbeat (HTTP 204): "},
      {"HTML 404",
       {404, "<html><body>Not Found</body></html>", "text/html"},
       "bad response from /api/v1/heartbeat (HTTP 404): <html><body>Not Found</body></html>"},
      {"array body", {200, "[1,2]"}, "bad response from /api/v1/heartbeat (HTTP 200): [1,2]"},
      {"ok of the wrong type", {200, R"({"ok":"yes"})"},
       R"(bad response from /api/v1/heartbeat (HTTP 200): {"ok":"yes"})"},
      {"error of the wrong type", {200, R"({"ok":false,"error":"boom"})"},
       R"(bad response from /api/v1/heartbeat (HTTP 200): {"ok":false,"error":"boom"})"},
      {"nested 100,000 deep", {200, deep_body},
       "bad response from /api/v1/heartbeat (HTTP 200): " + trim(deep_body)},
      {"terminal escapes and line breaks are shown, not obeyed",
       {400, R"({"ok":false,"error":{"code":"c\u001b[2J","message":"red \u001b[31m\nerror: forged"}})"},
       R"(c\x1b[2J: red \x1b[31m\nerror: forged)"},
      {"and in a body without an envelope", {200, "\x1b[31mnope\r\n"},
       R"(bad response from /api/v1/heartbeat (HTTP 200): \x1b[31mnope\r\n)"},
      {"trailing text", {200, R"({"ok":true} x)"},
       R"(bad response from /api/v1/heartbeat (HTTP 200): {"ok":true} x)"},
  };
  // One client serves all cases, so its single connection carries every response, cut or not.
  Client client = NewClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.ClearRequests();
    service_.Enqueue(c.response);
    Status st = client.Heartbeat("2.0.0");
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
    // One request per case confirms that neither envelope failures nor bad responses are retried.
    EXPECT_EQ(service_.Requests().size(), 1u);
  }
  EXPECT_TRUE(sleeps_.waits().empty());
}

TEST_F(ClientTest, DataIsDecodedIntoTheTargetOnlyWhenPresent) {
  Client client = NewClient();
  int64_t value = -1;
  int calls = 0;
  // calls counts how often postTo hands data to the target, which shows whether the decoder ran at
  // all.
  auto decode = [&](std::string_view data) -> Status {
    ++calls;
    return json::DecodeObject(data, [&](std::string_view key, json::Value& v) -> Status {
      if (json::KeyIs(key, "value")) return v.ReadInt(&value);
      return v.Skip();
    });
  };
  service_.Enqueue({200, R"({"ok":true,"data":{"value":5,"other":"x"}})"});
  ASSERT_TRUE(client.post(kHeartbeat, WriteSample, false, decode));
  EXPECT_EQ(value, 5);

  // A missing data member and "data":null both leave nothing to decode, so postTo returns Ok
  // without calling the target.
  for (const char* body : {R"({"ok":true})", R"({"ok":true,"data":null})"}) {
    service_.Enqueue({200, body});
    calls = 0;
    ASSERT_TRUE(client.post(kHeartbeat, WriteSample, false, decode)) << body;
    EXPECT_EQ(calls, 0) << body;
  }

  // ReadInt fails on the string "5", and postTo wraps that failure under "cannot decode data: "
  // while keeping it as the cause.
  service_.Enqueue({200, R"({"ok":true,"data":{"value":"5"}})"});
  Status st = client.post(kHeartbeat, WriteSample, false, decode);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("cannot decode data: ")) << st.error().message();
  ASSERT_NE(st.error().cause(), nullptr);

  service_.Enqueue({200, R"({"ok":true,"data":[1]})"});
  st = client.post(kHeartbeat, WriteSample, false, decode);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("cannot decode data: ")) << st.error().message();
}

TEST_F(ClientTest, ResponseBodyIsReadUpTo1MiB) {
  // {"ok":true,"pad":"aaa..."} of an exact length.
  auto envelope_of_size = [](size_t n) {
    const std::string head = R"({"ok":true,"pad":")";
    return head + std::string(n - head.size() - 2, 'a') + "\"}";
  };
  Client client = NewClient();
  service_.Enqueue({200, envelope_of_size(kMaxResponseBytes)});
  EXPECT_TRUE(client.Heartbeat(""));

  // The transport stops reading one byte in, so the closing brace is lost, the envelope fails to
  // decode, and the message shows the first 300 bytes and "...".
  const std::string over = envelope_of_size(kMaxResponseBytes + 1);
  service_.Enqueue({200, over});
  Status st = client.Heartbeat("");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "bad response from /api/v1/heartbeat (HTTP 200): " + over.substr(0, 300) + "...");

  // The cut ends that connection; the next request still works.
  EXPECT_TRUE(client.Heartbeat(""));
  // A cut body is a bad response, not a transport failure, so it is not retried and no wait
  // follows.
  EXPECT_TRUE(sleeps_.waits().empty());
}

TEST_F(ClientTest, ServerErrorsAreRetriedSixTimes) {
  const std::string body(400, 'e');
  // The same 503 answers all six attempts; the error keeps the last body cut from 400 to 300
  // bytes, and there is no wait after the sixth attempt.
  service_.Enqueue({503, body, "text/plain"}, 6);
  Status st = NewClient().Heartbeat("");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "server error 503: " + std::string(300, 'e') + "...");
  EXPECT_EQ(service_.Requests().size(), 6u);
  ExpectRandomWaits(5);
}

TEST_F(ClientTest, RecoveryAfterFailedAttempts) {
  // A 500, a 429 without Retry-After and a 502 are all retried with random waits, and the 200 on
  // the fourth attempt ends the loop with success.
  service_.Enqueue({500, ""});
  service_.Enqueue({429, ""});
  service_.Enqueue({502, "bad gateway", "text/plain"});
  service_.Enqueue({200, R"({"ok":true})"});
  EXPECT_TRUE(NewClient().Heartbeat(""));
  auto reqs = service_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  // Every attempt carries the same body.
  for (const auto& r : reqs) EXPECT_EQ(r.body, reqs[0].body);
  ExpectRandomWaits(3);
}

TEST_F(ClientTest, RateLimitHonoursRetryAfter) {
  struct Case {
    const char* retry_after;  // nullptr: no header
    bool exact_three_seconds;
  } cases[] = {
      {"3", true}, {"+3", true}, {"0", false}, {"-5", false}, {"", false}, {nullptr, false},
      {"Wed, 21 Oct 2015 07:28:00 GMT", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retry_after ? c.retry_after : "(none)");
    // Each case has its own recorder, so it counts only the five waits of its own six attempts.
    testing::SleepRecorder sleeps;
    service_.ClearRequests();
    // The 429 carries an error envelope, yet postTo never decodes a 429; it reports only "rate
    // limited".
    FakeResponse limited{429, R"({"ok":false,"error":{"code":"slow","message":"down"}})"};
    if (c.retry_after != nullptr) limited.headers = {{"Retry-After", c.retry_after}};
    service_.Enqueue(limited, 6);
    Status st = NewClient().Heartbeat("");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "rate limited");
    EXPECT_EQ(service_.Requests().size(), 6u);
    ASSERT_EQ(sleeps.waits().size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
      // Only "3" and "+3" make each wait exactly three seconds; zero, a negative number, an empty
      // or missing header and an HTTP date all fall back to the capped random wait.
      if (c.exact_three_seconds) {
        EXPECT_EQ(sleeps.waits()[i], seconds(3));
      } else {
        EXPECT_LE(sleeps.waits()[i], backoffCap(static_cast<int>(i) + 1));
      }
    }
  }
}

TEST_F(ClientTest, TransportFailuresAreRetriedWithGrowingCaps) {
  // Nothing listens on a closed port, so every attempt fails in the transport and all six are
  // spent.
  Client client = New("http://127.0.0.1:" + std::to_string(testing::ClosedPort()), kKey, 7,
                      std::string(kAgentVersion));
  Status st = client.Heartbeat("");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("network: ")) << st.error().message();
  ASSERT_NE(st.error().cause(), nullptr);
  // Error::Wrap keeps the transport error as the cause, and the message is that cause's text after
  // "network: ".
  EXPECT_EQ(st.error().message(), "network: " + st.error().cause()->message());
  ExpectRandomWaits(5);  // and none after the sixth failure
}

TEST_F(ClientTest, UnusableURLFailsAtOnce) {
  // HttpTransport::CheckURL refuses these before the first attempt, so the error has no "network:
  // " prefix and no wait happens.
  for (const char* base : {"", "not a url", "http://[::1"}) {
    SCOPED_TRACE(base);
    Status st = New(base, kKey, 7, std::string(kAgentVersion)).Heartbeat("");
    ASSERT_FALSE(st);
    EXPECT_FALSE(st.error().message().starts_with("network: ")) << st.error().message();
    EXPECT_EQ(st.error().message().find(kKey), std::string::npos);
  }
  EXPECT_TRUE(sleeps_.waits().empty());

  // A well-formed URL of another scheme is refused when sending.
  Status st = New("ftp://127.0.0.1:1", kKey, 7, std::string(kAgentVersion)).Heartbeat("");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("network: ")) << st.error().message();
}

TEST_F(ClientTest, PathIsAppendedUnchanged) {
  // The base ends in "/" and the path starts with one; the client joins them as they are and does
  // not resolve "..", so the service sees "//" and the dots.
  Client client = New(service_.BaseURL() + "/", kKey, 7, std::string(kAgentVersion));
  ASSERT_TRUE(client.post("/api/v1/heartbeat", WriteSample, false));
  ASSERT_TRUE(client.post("/api/v1/../v1/x", WriteSample, false));
  auto reqs = service_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "//api/v1/heartbeat");
  EXPECT_EQ(reqs[1].path, "//api/v1/../v1/x");
}

TEST_F(ClientTest, OneConnectionPerClient) {
  Client first = NewClient();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(first.Heartbeat(""));
  Client second = NewClient();
  ASSERT_TRUE(second.Heartbeat(""));
  auto reqs = service_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  // The same client-side port means the second and third requests reused the first connection,
  // while a new Client opens its own.
  EXPECT_EQ(reqs[1].remote_port, reqs[0].remote_port);
  EXPECT_EQ(reqs[2].remote_port, reqs[0].remote_port);
  EXPECT_NE(reqs[3].remote_port, reqs[0].remote_port);
}

TEST_F(ClientTest, ApiKeyNeverInErrors) {
  const std::string echoed = std::string("key ") + kKey + " is revoked";
  Client client = NewClient();
  // The key appears in both the error code and the message, and each copy becomes "[api key]", as
  // the check on messages[0] shows.
  service_.Enqueue({401, R"({"ok":false,"error":{"code":")" + std::string(kKey) +
                             R"(","message":")" + echoed + "\"}}"});
  service_.Enqueue({200, R"({"ok":false,"seen":")" + std::string(kKey) + "\"}"});
  service_.Enqueue({404, std::string("<p>") + kKey + "</p>", "text/html"});
  service_.Enqueue({200, R"({"ok":true,"data":{"value":")" + std::string(kKey) + "\"}}"});
  std::vector<std::string> messages;
  for (int i = 0; i < 3; ++i) {
    Status st = client.Heartbeat("");
    ASSERT_FALSE(st);
    messages.push_back(st.error().message());
  }
  int64_t value = 0;
  Status st = client.post(kHeartbeat, WriteSample, false, [&](std::string_view data) {
    return json::DecodeObject(data, [&](std::string_view, json::Value& v) -> Status {
      return v.ReadInt(&value);
    });
  });
  ASSERT_FALSE(st);
  messages.push_back(st.error().message());
  // Every error in the cause chain is also collected, since the decoder's failure is kept as a
  // cause and must be free of the key too.
  for (const Error* e = st.error().cause(); e != nullptr; e = e->cause()) {
    messages.push_back(e->message());
  }
  service_.Enqueue({500, std::string("oops ") + kKey}, 6);
  st = client.Heartbeat("");
  ASSERT_FALSE(st);
  messages.push_back(st.error().message());

  EXPECT_EQ(messages[0], "[api key]: key [api key] is revoked");
  for (const std::string& m : messages) {
    EXPECT_EQ(m.find(kKey), std::string::npos) << m;
    // The key's last 16 bytes are also searched for, so a key that leaks only in part still fails
    // the test.
    EXPECT_EQ(m.find("0123456789abcdef"), std::string::npos) << m;
  }

  // A key that would break the header is refused before anything is sent,
  // without being shown.
  service_.ClearRequests();
  // The CRLF in the key fails validHeaderValue, so postTo returns a fixed text before any request
  // and never shows the key.
  st = New(service_.BaseURL(), std::string(kKey) + "\r\nX-Evil: 1", 7, "0.1.0").Heartbeat("");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().find(kKey), std::string::npos);
  EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(ClientTest, TimeLimitCoversTheWholeExchange) {
  // The limit is process-wide, so the old value is kept and set back at the end; only EXPECT
  // checks come before that, so the reset is always reached.
  milliseconds previous = SetRequestTimeoutForTesting(milliseconds(300));
  // A service that does not answer in time: a transport failure, retried.
  FakeResponse slow;
  slow.delay = milliseconds(5000);
  service_.Enqueue(slow);
  // The 5-second delay passes the 300 ms limit, so the first attempt fails in the transport, and
  // the retry after one wait gets the default answer.
  Status st = NewClient().Heartbeat("");
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(service_.Requests().size(), 2u);
  EXPECT_EQ(sleeps_.waits().size(), 1u);

  // A stall after the headers: the body read so far is the body.
  RawServer raw;
  // The header promises 500 bytes but only 11 arrive and then the connection stalls; when the time
  // runs out, those 11 bytes are decoded as the envelope.
  raw.Enqueue({"HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"ok\":true}", false, false});
  st = New(raw.BaseURL(), kKey, 7, "0.1.0").Heartbeat("");
  EXPECT_TRUE(st) << st.error().message();
  SetRequestTimeoutForTesting(previous);
}

TEST_F(ClientTest, CutResponses) {
  // The body ends early: what arrived is the body.
  RawServer raw;
  raw.Enqueue({"HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"ok\":true}", true, false});
  EXPECT_TRUE(New(raw.BaseURL(), kKey, 7, "0.1.0").Heartbeat(""));
  // This second client first gets a 500 with a cut body, which is retried, and then a 200 whose
  // cut envelope cannot be decoded, which is final.
  raw.Enqueue({"HTTP/1.1 500 Internal\r\nContent-Length: 500\r\n\r\nhalf", true, false});
  raw.Enqueue({"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"ok\":false,\"error\":{\"code\":\"x\"", true,
               false});
  Status st = New(raw.BaseURL(), kKey, 7, "0.1.0").Heartbeat("");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "bad response from /api/v1/heartbeat (HTTP 200): {\"ok\":false,\"error\":{\"code\":\"x\"");
  ASSERT_EQ(sleeps_.waits().size(), 1u);  // after the 500

  // The headers end early: no response at all.
  raw.Enqueue({"HTTP/1.1 200 OK\r\nContent-Le", true, false});
  st = New(raw.BaseURL(), kKey, 7, "0.1.0").Heartbeat("");
  ASSERT_TRUE(st) << st.error().message();  // the retry got the default answer
  EXPECT_EQ(sleeps_.waits().size(), 2u);
}

}  // namespace
}  // namespace corvane::uploader
