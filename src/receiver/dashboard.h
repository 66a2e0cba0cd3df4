// The team's usage dashboard, on the receiver's own listener: the page and
// its assets (built into the binary), the report behind it as JSON and CSV
// (GET /api/v1/report), and the viewer's login.
//
// Viewers are not agents: they log in with a viewer key (--viewer-key-file),
// never with an agent's API key, and a viewer key cannot ingest. A browser
// logs in with a form that sets an HttpOnly session cookie; a script may
// send the viewer key with HTTP Basic authentication (any user name) or as
// a bearer token. Keys are compared in constant time; sessions live in
// memory and end after kSessionSeconds or when the receiver stops.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "receiver/keys.h"
#include "receiver/pricing.h"
#include "receiver/store.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace corvane::receiver {

inline constexpr int64_t kSessionSeconds = 12 * 3600;
inline constexpr size_t kMaxSessions = 1000;
inline constexpr size_t kTopSessions = 20;
inline constexpr int kDefaultRangeDays = 30;

class Dashboard {
 public:
  // `store` and `pricing` must outlive the dashboard. `secure` marks the
  // session cookie Secure, for a receiver that serves HTTPS.
  Dashboard(Store* store, KeySet viewer_keys, const Pricing* pricing, bool secure);

  // Whether the dashboard answers `path` (the server routes it here).
  static bool Serves(std::string_view path);

  // Answers one request and returns what the request log says about it.
  std::string Handle(const httplib::Request& req, httplib::Response& res);

 private:
  struct Session {
    std::string viewer;
    int64_t expires_at = 0;  // Unix seconds
  };

  // The viewer's name when the request is logged in, by cookie or key.
  std::optional<std::string> Viewer(const httplib::Request& req);
  std::string Login(const httplib::Request& req, httplib::Response& res);
  std::string Logout(const httplib::Request& req, httplib::Response& res);
  std::string Report(const httplib::Request& req, httplib::Response& res,
                     const std::string& viewer);
  void LoginPage(httplib::Response& res, int status, std::string_view message);

  Store* store_;
  KeySet viewer_keys_;
  const Pricing* pricing_;
  bool secure_;
  std::mutex mu_;
  std::map<std::string, Session> sessions_;  // by KeyId of the cookie's token
};

}  // namespace corvane::receiver
