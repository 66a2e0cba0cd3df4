/*
 * Serves the usage dashboard: Handle routes each request to built-in assets, login, logout, the
 * page or the report. Access is decided by Viewer, which accepts a viewer key by Basic or Bearer
 * authorization and otherwise a session cookie. Login checks the posted key against viewer_keys_,
 * makes a random token and keeps its KeyId in sessions_ with an expiry; Logout removes it. Viewer,
 * Login and Logout touch sessions_ only under mu_. Report turns query parameters into a
 * UsageFilter, loads rows from the store and renders them as JSON or CSV.
 */
#include "receiver/dashboard.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <ctime>

#include "receiver/assets.h"
#include "receiver/usage_report.h"
#include "receiver/wire.h"
#include "util/json_writer.h"
#include "util/quote.h"
#include "util/strings.h"
#include "util/time.h"

namespace corvane::receiver {

namespace {

constexpr std::string_view kCookieName = "corvane_session";

// The page may load scripts, styles and data from this receiver only, and
// may not be framed by another site.
void SecurityHeaders(httplib::Response& res) {
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                 "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
}

int64_t UnixNow() { return static_cast<int64_t>(std::time(nullptr)); }

// Formats a Unix time as its UTC calendar day, so 0 becomes 1970-01-01; gmtime_r fills a local
// struct, so worker threads can call it together.
std::string UtcDayOf(int64_t unix_seconds) {
  time_t secs = static_cast<time_t>(unix_seconds);
  struct tm utc;
  gmtime_r(&secs, &utc);
  return StrPrintf("%04d-%02d-%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
}

// Checks shape only, four digits, dash, two, dash, two: 2025-13-45 passes, while 2025-1-31 fails
// on its length of 9.
bool IsDay(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// 32 random bytes become 64 lowercase hex digits; if RAND_bytes fails the result is empty, which
// Login turns into a 500 instead of issuing a session.
std::string RandomToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  std::string hex;
  for (unsigned char b : bytes) hex += StrPrintf("%02x", b);
  return hex;
}

// The password of an "Authorization: Basic ..." header, or "".
std::string BasicPassword(std::string_view authorization) {
  // Seven is the shortest header with a six-character scheme plus one more character; the scheme
  // is compared in lower case, so BASIC and Basic both match.
  if (authorization.size() < 7) return {};
  std::string scheme(authorization.substr(0, 6));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "basic ") return {};
  std::string_view encoded = authorization.substr(6);
  while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
  // Base64 comes in four-character groups of three bytes each, so 8 characters get a 6-byte
  // buffer; more than 4096 characters is refused before decoding.
  if (encoded.empty() || encoded.size() % 4 != 0 || encoded.size() > 4096) return {};
  std::string decoded(encoded.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                          reinterpret_cast<const unsigned char*>(encoded.data()),
                          static_cast<int>(encoded.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts the padding's zero bytes too.
  size_t length = static_cast<size_t>(n);
  // For example, 8 characters ending in == count as 6 decoded bytes, of which the last 2 come from
  // padding, leaving 4.
  if (encoded.ends_with("==")) length -= 2;
  else if (encoded.ends_with("=")) length -= 1;
  decoded.resize(length);
  // Only what follows the first colon is the password, so the user name is ignored and the
  // password may itself hold colons; with no colon the result is empty.
  size_t colon = decoded.find(':');
  return colon == std::string::npos ? std::string() : decoded.substr(colon + 1);
}

// Scans the header's semicolon-separated pairs, skipping leading spaces, and returns the first
// value whose name matches exactly. A longer name that merely starts with name does not match,
// because the next character must be =. An absent cookie gives an empty string.
std::string CookieValue(const std::string& header, std::string_view name) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string_view part(header.data() + pos, end - pos);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.size() > name.size() && part.substr(0, name.size()) == name &&
        part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
    pos = end + 1;
  }
  return {};
}

// The filter of a report request: from and to default to the last
// kDefaultRangeDays days; given empty, they leave that end open.
Result<UsageFilter> FilterOf(const httplib::Request& req) {
  UsageFilter f;
  const int64_t now = UnixNow();
  // A present but empty from or to stays empty and leaves that end open; with kDefaultRangeDays of
  // 30, the default span is today and the 29 days before it.
  f.to_day = req.has_param("to") ? req.get_param_value("to") : UtcDayOf(now);
  f.from_day = req.has_param("from") ? req.get_param_value("from")
                                     : UtcDayOf(now - int64_t{kDefaultRangeDays - 1} * 86400);
  for (const std::string* day : {&f.from_day, &f.to_day}) {
    if (!day->empty() && !IsDay(*day)) {
      return Fail("from and to are days such as 2025-01-31, not " + Quote(*day));
    }
  }
  if (std::string machine = req.get_param_value("machine"); !machine.empty()) {
    // The whole value must parse as a positive integer: 12 passes, 12x fails on the end check, and
    // 0 or -3 fail on the sign check.
    auto [end, ec] = std::from_chars(machine.data(), machine.data() + machine.size(), f.machine_id);
    if (ec != std::errc() || end != machine.data() + machine.size() || f.machine_id <= 0) {
      return Fail("machine is a machine id, not " + Quote(machine));
    }
  }
  f.model = req.get_param_value("model");
  if (f.model.size() > 200) return Fail("model is too long");
  return f;
}

void JsonError(httplib::Response& res, int status, std::string_view code,
               std::string_view message) {
  res.status = status;
  res.set_content(ErrorEnvelope(code, message), "application/json");
}

// Escapes the characters that could end text or a double-quoted attribute in the login page, whose
// attributes all use double quotes.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

Dashboard::Dashboard(Store* store, KeySet viewer_keys, const Pricing* pricing, bool secure)
    : store_(store), viewer_keys_(std::move(viewer_keys)), pricing_(pricing), secure_(secure) {}

// Matches a few exact paths plus everything under /assets/; any other path, such as
// /api/v1/ingest, is not the dashboard's.
bool Dashboard::Serves(std::string_view path) {
  return path == "/" || path == "/login" || path == "/logout" || path == "/api/v1/report" ||
         path.starts_with("/assets/");
}

std::optional<std::string> Dashboard::Viewer(const httplib::Request& req) {
  // A request that carries any Authorization header is judged on it alone: a wrong key there gives
  // no viewer, even if a valid session cookie comes with it.
  std::string authorization = req.get_header_value("Authorization");
  if (!authorization.empty()) {
    std::string key = BasicPassword(authorization);
    // When the header yields no Basic password it is tried as a bearer token; a key missing from
    // viewer_keys_, such as an agent's key, finds no owner.
    if (key.empty()) key = std::string(BearerToken(authorization));
    if (auto owner = viewer_keys_.Find(key)) return owner->Name();
    return std::nullopt;
  }
  std::string token = CookieValue(req.get_header_value("Cookie"), kCookieName);
  if (token.empty()) return std::nullopt;
  // Sessions are found by a hash of their token, so that how long the
  // look-up takes says nothing about the tokens.
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(KeyId(token));
  if (it == sessions_.end()) return std::nullopt;
  // An expired session is erased as soon as it is seen, so stale entries leave the map both here
  // and at each login.
  if (it->second.expires_at < UnixNow()) {
    sessions_.erase(it);
    return std::nullopt;
  }
  return it->second.viewer;
}

std::string Dashboard::Handle(const httplib::Request& req, httplib::Response& res) {
  // The status starts at 200 and the security headers go on every answer, errors included; the
  // branches below change the status as needed.
  res.status = 200;
  SecurityHeaders(res);
  std::string_view path = req.path;
  if (path.starts_with("/assets/")) {
    std::string_view name = path.substr(8);
    // pricing.txt is built in but never served here, so asking for it answers 404 just like an
    // unknown name.
    const Asset* asset = name == "pricing.txt" ? nullptr : FindAsset(name);
    if (asset == nullptr || req.method != "GET") {
      JsonError(res, 404, "not_found", "no such file");
      return "not_found";
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_content(std::string(asset->body), std::string(asset->content_type) + "; charset=utf-8");
    return "asset";
  }
  // Only these two POSTs pass the method check; any other non-GET request, on any dashboard path,
  // gets 405 with an Allow header.
  if (path == "/login" && req.method == "POST") return Login(req, res);
  if (path == "/logout" && req.method == "POST") return Logout(req, res);
  if (req.method != "GET") {
    res.set_header("Allow", "GET");
    JsonError(res, 405, "method_not_allowed", "use GET");
    return "method_not_allowed";
  }
  std::optional<std::string> viewer = Viewer(req);
  if (path == "/") {
    // A browser with no viewer on / gets the login form with status 401, not a redirect.
    if (!viewer) {
      LoginPage(res, 401, "");
      return "login page";
    }
    // page is used without a null check, so dashboard.html must be among the built-in assets.
    const Asset* page = FindAsset("dashboard.html");
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::string(page->body), "text/html; charset=utf-8");
    return "viewer=" + Quote(*viewer);
  }
  // Without a viewer, every other path gets a JSON 401 with a Basic challenge; with one, it goes
  // to Report.
  if (!viewer) {
    res.set_header("WWW-Authenticate", "Basic realm=\"corvane-receiver dashboard\"");
    JsonError(res, 401, "unauthorized", "log in with a viewer key");
    return "unauthorized";
  }
  return Report(req, res, *viewer);
}

std::string Dashboard::Report(const httplib::Request& req, httplib::Response& res,
                              const std::string& viewer) {
  res.set_header("Cache-Control", "no-store");
  auto filter = FilterOf(req);
  if (!filter) {
    JsonError(res, 400, "bad_request", filter.error().message());
    return "bad_request";
  }
  // An absent format means json, but format given empty fails the check below with 400.
  std::string format = req.has_param("format") ? req.get_param_value("format") : "json";
  std::string by = req.get_param_value("by");
  if (format != "json" && format != "csv") {
    JsonError(res, 400, "bad_request", "format is json or csv");
    return "bad_request";
  }
  std::optional<ReportView> view;
  // A CSV answer always needs a view and falls back to day; JSON without by returns the whole
  // report with its top kTopSessions sessions.
  if (!by.empty() || format == "csv") {
    auto parsed = ParseReportView(by.empty() ? "day" : by);
    if (!parsed) {
      JsonError(res, 400, "bad_request", parsed.error().message());
      return "bad_request";
    }
    view = *parsed;
  }
  // A store failure answers 503 when IsStoreUnavailable says so and 500 otherwise, and the
  // returned log line carries the store's message.
  auto rows = store_->LoadUsage(*filter, pricing_->long_context_threshold());
  if (!rows) {
    const bool unavailable = IsStoreUnavailable(rows.error());
    const char* code = unavailable ? "unavailable" : "internal";
    JsonError(res, unavailable ? 503 : 500, code, rows.error().message());
    return code + (": " + rows.error().message());
  }
  UsageReport report = BuildUsageReport(*rows, *filter, *pricing_, Now());
  if (format == "csv") {
    // The file name records the view and the range, with start and end for open ends:
    // from=&to=&by=person gives corvane-person-start-end.csv.
    res.set_header("Content-Disposition",
                   StrPrintf("attachment; filename=\"corvane-%s-%s-%s.csv\"",
                             by.empty() ? "day" : by.c_str(),
                             filter->from_day.empty() ? "start" : filter->from_day.c_str(),
                             filter->to_day.empty() ? "end" : filter->to_day.c_str()));
    res.set_content(ViewCsv(report, *view), "text/csv; charset=utf-8");
  } else if (view) {
    res.set_content(ViewJson(report, *view), "application/json");
  } else {
    res.set_content(UsageReportJson(report, kTopSessions), "application/json");
  }
  return "viewer=" + Quote(viewer);
}

std::string Dashboard::Login(const httplib::Request& req, httplib::Response& res) {
  // Leading and trailing whitespace is trimmed, so a key pasted with a trailing newline still
  // matches.
  std::string key_text = req.get_param_value("key");
  std::string_view key = key_text;
  while (!key.empty() && std::isspace(static_cast<unsigned char>(key.front()))) key.remove_prefix(1);
  while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.remove_suffix(1);
  std::optional<KeyOwner> owner = viewer_keys_.Find(key);
  if (!owner) {
    // With no viewer keys at all, this message is replaced by LoginPage's own note about the
    // missing key file.
    LoginPage(res, 401, viewer_keys_.empty() ? "" : "That is not a viewer key.");
    return "login refused";
  }
  std::string token = RandomToken();
  if (token.empty()) {
    LoginPage(res, 500, "The receiver could not make a session; try again.");
    return "login failed: no random bytes";
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    const int64_t now = UnixNow();
    // Expired sessions are swept first, so the cap below counts only live ones.
    std::erase_if(sessions_, [now](const auto& s) { return s.second.expires_at < now; });
    // Logins beyond the bound push out the session that ends first.
    while (sessions_.size() >= kMaxSessions) {
      auto oldest = sessions_.begin();
      for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        if (it->second.expires_at < oldest->second.expires_at) oldest = it;
      }
      sessions_.erase(oldest);
    }
    // Only the token's KeyId goes into the map; the token itself leaves in the cookie alone.
    sessions_[KeyId(token)] = {owner->Name(), now + kSessionSeconds};
  }
  // Max-Age equals kSessionSeconds, so the browser drops the cookie when the server-side session
  // ends; Secure is added only when secure_ is set.
  res.set_header("Set-Cookie",
                 StrPrintf("%.*s=%s; Path=/; Max-Age=%lld; HttpOnly; SameSite=Strict%s",
                           static_cast<int>(kCookieName.size()), kCookieName.data(), token.c_str(),
                           static_cast<long long>(kSessionSeconds), secure_ ? "; Secure" : ""));
  // A 303 makes the browser fetch / with GET, so reloading the page does not post the key again.
  res.status = 303;
  res.set_header("Location", "/");
  return "login viewer=" + Quote(owner->Name());
}

std::string Dashboard::Logout(const httplib::Request& req, httplib::Response& res) {
  // Logging out with no cookie or an unknown one still clears the cookie and redirects.
  std::string token = CookieValue(req.get_header_value("Cookie"), kCookieName);
  if (!token.empty()) {
    std::lock_guard<std::mutex> lock(mu_);
    sessions_.erase(KeyId(token));
  }
  // An empty value with Max-Age=0 tells the browser to delete the cookie at once.
  res.set_header("Set-Cookie", StrPrintf("%.*s=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict",
                                         static_cast<int>(kCookieName.size()), kCookieName.data()));
  res.status = 303;
  res.set_header("Location", "/");
  return "logout";
}

// Builds the whole login page inline. Only message is escaped, and the note about missing viewer
// keys takes the place of any message.
void Dashboard::LoginPage(httplib::Response& res, int status, std::string_view message) {
  std::string note;
  if (viewer_keys_.empty()) {
    note = "<p class=\"error\">This receiver has no viewer key, so nobody can log in. Start it "
           "with <code>--viewer-key-file FILE</code>.</p>";
  } else if (!message.empty()) {
    note = "<p class=\"error\" id=\"login-error\">" + HtmlEscape(message) + "</p>";
  }
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>Log in · corvane usage</title>"
      "<link rel=\"stylesheet\" href=\"/assets/dashboard.css\"></head>"
      "<body class=\"login\"><form class=\"login-box\" method=\"post\" action=\"/login\">"
      "<h1>corvane usage</h1><p>The team's usage dashboard. Log in with a viewer key; an "
      "agent's API key does not open it.</p>" +
          note +
          "<label for=\"key\">Viewer key</label>"
          "<input id=\"key\" name=\"key\" type=\"password\" autocomplete=\"current-password\" "
          "autofocus required>"
          "<button type=\"submit\" id=\"login\">Log in</button></form></body></html>\n",
      "text/html; charset=utf-8");
}

}  // namespace corvane::receiver
