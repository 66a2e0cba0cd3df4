/*
 * Drives the dashboard through a real Receiver on a loopback port with an httplib client, so
 * routing, authorization and cookies are tested end to end. The fixture stores one turn for a
 * machine enrolled under alice, then serves on a background thread that TearDown stops and joins.
 * The tests check that only the viewer key opens the page and the report, and that login and
 * logout manage a session cookie. They also check that the report answers JSON and CSV and refuses
 * bad filters with 400.
 */
#include "receiver/dashboard.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <thread>

#include "receiver/server.h"
#include "util/temp_dir.h"

namespace corvane::receiver {
namespace {

// SIGPIPE is ignored once at start-up, so a write to a socket the peer has closed returns an error
// instead of ending the test process.
const bool kIgnoreSigpipe = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

constexpr const char* kAgentKey = "agent-key-0123456789";
constexpr const char* kViewerKey = "viewer-key-0123456789";

// A receiver with one agent key and one viewer key, one machine and one
// turn of a priced model on 2025-03-01.
class DashboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = OpenStore(dir_.Join("r.db"));
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    KeySet agents, viewers;
    ASSERT_TRUE(agents.Add(kAgentKey, "alice"));
    ASSERT_TRUE(viewers.Add(kViewerKey, "lead"));
    const KeyOwner alice{KeyId(kAgentKey), "alice"};
    // The machine is enrolled under alice, who is the person the CSV report grouped by person
    // later names.
    auto machine = store_->Enrol({"0.1.0", "amd64", "", "box", "linux"}, alice);
    ASSERT_TRUE(machine);
    IngestBatch batch;
    batch.batch_id = "b";
    parser::Session s;
    s.SessionUUID = "s1";
    s.ProjectPath = "/src/app";
    s.Source = "interactive";
    parser::Turn t;
    t.DedupKey = "t1";
    t.OccurredAt = "2025-03-01T10:00:00Z";
    t.Model = "claude-haiku-4-5-20251001";
    // A million input tokens of this model come to exactly 1 USD under the default pricing, which
    // the report test checks as cost_usd 1.
    t.InputTokens = 1'000'000;
    t.SourceLines = 1;
    s.Turns.push_back(t);
    batch.sessions.push_back(s);
    ASSERT_TRUE(store_->Ingest(*machine, batch, 0));

    dashboard_ = std::make_unique<Dashboard>(store_.get(), std::move(viewers),
                                             &Pricing::Default(), false);
    // The agent key set goes to the Receiver and the viewer key set to the Dashboard, so each key
    // opens only its own side.
    receiver_ = std::make_unique<Receiver>(store_.get(), std::move(agents), ServerOptions{},
                                           nullptr);
    receiver_->ServeDashboard(dashboard_.get());
    auto url = receiver_->Bind();
    ASSERT_TRUE(url) << url.error().message();
    // Bind runs before the thread starts, so the port is already known and the client can connect
    // at once.
    serve_ = std::thread([this] { (void)receiver_->Serve(); });
    client_ = std::make_unique<httplib::Client>("127.0.0.1", receiver_->port());
  }

  void TearDown() override {
    if (receiver_) receiver_->Stop();
    if (serve_.joinable()) serve_.join();
  }

  static httplib::Headers Basic(const std::string& key) {
    // The user name is left empty, since only the part after the colon is read as the key.
    return {httplib::make_basic_authentication_header("", key)};
  }

  TempDir dir_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Dashboard> dashboard_;
  std::unique_ptr<Receiver> receiver_;
  std::thread serve_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(DashboardTest, OnlyViewerKeysOpenThePageAndTheReport) {
  const std::string report = "/api/v1/report?from=2025-03-01&to=2025-03-31";
  struct Case {
    const char* what;
    httplib::Headers headers;
    int status;
  };
  const Case cases[] = {
      {"no key", {}, 401},
      {"an agent's key", Basic(kAgentKey), 401},
      {"an agent's key as bearer", {{"Authorization", std::string("Bearer ") + kAgentKey}}, 401},
      {"a wrong key", Basic("viewer-key-0123456780"), 401},
      {"a cookie that is no session", {{"Cookie", "corvane_session=00ff"}}, 401},
      {"the viewer key", Basic(kViewerKey), 200},
      {"the viewer key as bearer", {{"Authorization", std::string("Bearer ") + kViewerKey}}, 200},
  };
  for (const Case& c : cases) {
    auto res = client_->Get(report, c.headers);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what << "\n" << res->body;
    auto page = client_->Get("/", c.headers);
    ASSERT_TRUE(page) << c.what;
    EXPECT_EQ(page->status, c.status) << c.what;
    // The body holds cost-chart only when the dashboard page is served, not the login form.
    EXPECT_EQ(page->body.find("cost-chart") != std::string::npos, c.status == 200) << c.what;
  }
  // A viewer's key cannot ingest.
  auto ingest = client_->Post("/api/v1/ingest", {{"Authorization", std::string("Bearer ") + kViewerKey}},
                              "{}", "application/json");
  ASSERT_TRUE(ingest);
  EXPECT_EQ(ingest->status, 401);
  // The page's assets carry no data and need no login.
  auto chart = client_->Get("/assets/chart.min.js");
  ASSERT_TRUE(chart);
  EXPECT_EQ(chart->status, 200);
  // A body over 100 000 bytes shows the built-in chart library itself is served.
  EXPECT_GT(chart->body.size(), 100'000u);
  EXPECT_EQ(client_->Get("/assets/pricing.txt")->status, 404);
}

TEST_F(DashboardTest, LoginSetsASessionCookieAndLogoutEndsIt) {
  auto refused = client_->Post("/login", "key=nope", "application/x-www-form-urlencoded");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_FALSE(refused->has_header("Set-Cookie"));
  EXPECT_NE(refused->body.find("not a viewer key"), std::string::npos);

  auto login = client_->Post("/login", std::string("key=") + kViewerKey,
                             "application/x-www-form-urlencoded");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 303);
  std::string cookie = login->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
  // The name=value part before the cookie's attributes is what a browser would send back.
  std::string session = cookie.substr(0, cookie.find(';'));
  auto page = client_->Get("/", {{"Cookie", session}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("script-src 'self'"),
            std::string::npos);

  ASSERT_TRUE(client_->Post("/logout", {{"Cookie", session}}, "", "text/plain"));
  // After logout the same cookie no longer names a session, so the page falls back to the login
  // form with 401.
  EXPECT_EQ(client_->Get("/", {{"Cookie", session}})->status, 401);
}

TEST_F(DashboardTest, ReportAnswersJsonAndCsvAndRefusesBadFilters) {
  auto json = client_->Get("/api/v1/report?from=2025-03-01&to=2025-03-31", Basic(kViewerKey));
  ASSERT_TRUE(json);
  EXPECT_EQ(json->get_header_value("Content-Type"), "application/json");
  EXPECT_NE(json->body.find(R"("total":{"sessions":1,"turns":1,)"), std::string::npos) << json->body;
  EXPECT_NE(json->body.find(R"("cost_usd":1,"unpriced_tokens":0})"), std::string::npos);
  // The default range is the last 30 days, which holds nothing here.
  auto recent = client_->Get("/api/v1/report", Basic(kViewerKey));
  // Without from and to the range ends today, so the March 2025 turn falls outside it.
  EXPECT_NE(recent->body.find(R"("total":{"sessions":0,"turns":0,)"), std::string::npos);

  // Empty from and to leave both ends open, so the turn is counted whatever its date.
  auto csv = client_->Get("/api/v1/report?from=&to=&by=person&format=csv", Basic(kViewerKey));
  ASSERT_TRUE(csv);
  EXPECT_EQ(csv->status, 200);
  EXPECT_EQ(csv->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv->body,
            "person,machines,sessions,turns,input_tokens,output_tokens,cache_write_tokens,"
            "cache_read_tokens,total_tokens,cost_usd,unpriced_tokens\r\n"
            "alice,1,1,1,1000000,0,0,0,1000000,1.000000,0\r\n");

  // Each request fails a different check: a date that is not a day, a non-numeric machine, an
  // unknown view and an unknown format.
  for (const char* bad : {"/api/v1/report?from=yesterday", "/api/v1/report?machine=x",
                          "/api/v1/report?by=team", "/api/v1/report?format=xml"}) {
    auto res = client_->Get(bad, Basic(kViewerKey));
    ASSERT_TRUE(res) << bad;
    EXPECT_EQ(res->status, 400) << bad << "\n" << res->body;
  }
}

}  // namespace
}  // namespace corvane::receiver
