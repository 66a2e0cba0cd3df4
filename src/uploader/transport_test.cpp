// The HTTP client's safe forms, for real: TLS verification against a test
// authority, and redirects between two local servers.
#include <gtest/gtest.h>

#include "uploader/client.h"
#include "uploader/fake_service.h"
#include "util/temp_dir.h"

namespace corvane::uploader {
namespace {

using testing::FakeResponse;
using testing::FakeService;
using testing::ScopedEnv;

constexpr char kKey[] = "cvk_live_0123456789abcdef";

class TransportTest : public ::testing::Test {
 protected:
  ScopedEnv no_proxy_{"NO_PROXY", "127.0.0.1,localhost"};
  ScopedEnv no_proxy_lower_{"no_proxy", "127.0.0.1,localhost"};
  testing::SleepRecorder sleeps_;
};

// The fake service serves a certificate from a test authority. Each block names that authority in
// one way only, first by file and then by directory.
TEST_F(TransportTest, TlsIsVerifiedAgainstTheNamedAuthorities) {
  TempDir dir;
  Result<testing::TestCertificates> certs = testing::MakeTestCertificates(dir.path());
  ASSERT_TRUE(certs) << certs.error().message();
  FakeService service({certs->cert_file, certs->key_file});
  ASSERT_TRUE(service.BaseURL().starts_with("https://127.0.0.1:"));

  {
    ScopedEnv file("SSL_CERT_FILE", certs->ca_file);
    // Unset so that only the file is used; the next block does the reverse.
    ScopedEnv no_dir("SSL_CERT_DIR", std::nullopt);
    Status st = New(service.BaseURL(), kKey, 7, "0.1.0").Heartbeat("2.0.0");
    EXPECT_TRUE(st) << st.error().message();
  }
  {
    ScopedEnv no_file("SSL_CERT_FILE", std::nullopt);
    ScopedEnv dir_env("SSL_CERT_DIR", certs->ca_dir);
    Status st = New(service.BaseURL(), kKey, 7, "0.1.0").Heartbeat("2.0.0");
    EXPECT_TRUE(st) << st.error().message();
  }
  EXPECT_EQ(service.Requests().size(), 2u);

  // The system's authorities do not know the test one: refused, and no
  // request (so no API key) ever reaches the server.
  ScopedEnv no_file("SSL_CERT_FILE", std::nullopt);
  ScopedEnv no_dir("SSL_CERT_DIR", std::nullopt);
  Status st = New(service.BaseURL(), kKey, 7, "0.1.0").Heartbeat("2.0.0");
  ASSERT_FALSE(st);
  // Transport failures carry the "network: " prefix.
  EXPECT_TRUE(st.error().message().starts_with("network: ")) << st.error().message();
  EXPECT_EQ(service.Requests().size(), 2u);
  // Each of the six refused attempts reached no server, and five waits fall between them.
  EXPECT_EQ(sleeps_.waits().size(), 5u);
}

// The first heartbeat is redirected by 308 to a path on the origin, and the second by 307 to
// another server. Both codes keep POST and its body.
TEST_F(TransportTest, RedirectsKeepAuthorizationOnTheirOwnHost) {
  FakeService origin;
  FakeService other;
  FakeResponse elsewhere{307, ""};
  elsewhere.headers = {{"Location", other.BaseURL() + "/api/v1/heartbeat"}};
  FakeResponse same_host{308, ""};
  same_host.headers = {{"Location", "/api/v1/heartbeat-moved"}};
  origin.Enqueue(same_host);
  origin.Enqueue(elsewhere);

  Client client = New(origin.BaseURL(), kKey, 7, "0.1.0");
  ASSERT_TRUE(client.Heartbeat("2.0.0"));
  ASSERT_TRUE(client.Heartbeat("2.0.0"));

  auto at_origin = origin.Requests();
  ASSERT_EQ(at_origin.size(), 3u);
  // Origin saw heartbeat one, its moved repeat, then heartbeat two; all three carry the key.
  EXPECT_EQ(at_origin[1].path, "/api/v1/heartbeat-moved");
  for (const auto& r : at_origin) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kKey);
  }
  auto at_other = other.Requests();
  ASSERT_EQ(at_other.size(), 1u);
  EXPECT_EQ(at_other[0].method, "POST");
  EXPECT_EQ(at_other[0].body, at_origin[0].body);
  // The other host gets the same body but no Authorization header.
  EXPECT_EQ(at_other[0].HeaderCount("Authorization"), 0u);
}

TEST_F(TransportTest, UnsafeOrEndlessRedirectsAreTransportFailures) {
  FakeService service;
  // A redirect to a non-HTTP scheme is refused and the failure retried, so each of the six
  // attempts reaches the server exactly once.
  for (const char* location : {"file:///etc/passwd", "ftp://127.0.0.1/x"}) {
    SCOPED_TRACE(location);
    service.ClearRequests();
    FakeResponse away{302, ""};
    away.headers = {{"Location", location}};
    service.Enqueue(away, 6);
    Status st = New(service.BaseURL(), kKey, 7, "0.1.0").Heartbeat("");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("network: ")) << st.error().message();
    EXPECT_EQ(service.Requests().size(), 6u);
  }

  service.ClearRequests();
  // Every request is redirected to itself, so the redirect limit is what ends each attempt.
  service.SetHandler([&](const testing::RecordedRequest&) -> std::optional<FakeResponse> {
    FakeResponse loop{307, ""};
    loop.headers = {{"Location", "/api/v1/heartbeat"}};
    return loop;
  });
  Status st = New(service.BaseURL(), kKey, 7, "0.1.0").Heartbeat("");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("network: ")) << st.error().message();
  // Each of the six attempts: the request and its 10 redirects.
  EXPECT_EQ(service.Requests().size(), 6u * 11u);
}

TEST_F(TransportTest, ProxiesComeFromTheEnvironment) {
  FakeService proxy;
  ScopedEnv http_proxy("http_proxy", proxy.BaseURL());
  // Overrides the fixture so that only localhost is exempt; service.invalid therefore goes through
  // the proxy from http_proxy.
  ScopedEnv no_proxy("NO_PROXY", "localhost");
  ScopedEnv no_proxy_lower("no_proxy", "localhost");
  Status st = New("http://service.invalid", kKey, 7, "0.1.0").Heartbeat("");
  // A .invalid host never resolves, so success shows the fake proxy answered.
  ASSERT_TRUE(st) << st.error().message();
  auto reqs = proxy.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Host"), "service.invalid");
  // Checked with ends_with because a proxied request carries the full URL as its path.
  EXPECT_TRUE(reqs[0].path.ends_with("/api/v1/heartbeat")) << reqs[0].path;
}

}  // namespace
}  // namespace corvane::uploader
