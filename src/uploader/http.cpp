#include "uploader/http.h"

#include <curl/curl.h>

#include <cstdlib>

#include "util/strings.h"

namespace corvane::uploader {
namespace {

std::chrono::milliseconds& requestTimeout() {
  static std::chrono::milliseconds timeout = kRequestTimeout;
  return timeout;
}

// curl_global_init must run once per process, before the first handle.
CURLcode globalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  return rc;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

struct HttpTransport::Handle {
  CURL* curl = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  // What the transfer in progress has received. libcurl hands over the
  // header lines of every response of the transfer (interim ones and
  // redirects included), so each status line starts afresh.
  HttpResponse response;
  int status = 0;
  bool headers_complete = false;
  bool has_location = false;
  bool has_retry_after = false;

  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }

  void StartResponse(int code) {
    status = code;
    headers_complete = false;
    has_location = false;
    has_retry_after = false;
    response.body.clear();
    response.retry_after.clear();
  }

  // True when the last header block was a redirect that libcurl goes on to
  // follow: a failure after it means no response arrived at all.
  bool RedirectPending() const { return status >= 300 && status < 400 && has_location; }

  Status SetUp();
  static size_t OnHeader(char* data, size_t size, size_t count, void* userdata);
  static size_t OnBody(char* data, size_t size, size_t count, void* userdata);
};

size_t HttpTransport::Handle::OnHeader(char* data, size_t size, size_t count, void* userdata) {
  auto& h = *static_cast<Handle*>(userdata);
  size_t len = size * count;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    int code = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        code = code * 10 + (line[i] - '0');
        if (code > 999) break;
      }
    }
    h.StartResponse(code);
    return len;
  }
  if (h.headers_complete) return len;  // trailers
  line = trimSpace(line);
  if (line.empty()) {
    if (h.status >= 200) h.headers_complete = true;
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = line.substr(0, colon);
  if (equalsIgnoreCase(name, "Location")) {
    h.has_location = true;
  } else if (equalsIgnoreCase(name, "Retry-After") && !h.has_retry_after) {
    h.has_retry_after = true;
    h.response.retry_after = trimSpace(line.substr(colon + 1));
  }
  return len;
}

size_t HttpTransport::Handle::OnBody(char* data, size_t size, size_t count, void* userdata) {
  auto& h = *static_cast<Handle*>(userdata);
  size_t len = size * count;
  size_t room = kMaxResponseBytes - h.response.body.size();
  if (len <= room) {
    h.response.body.append(data, len);
    return len;
  }
  // Taking less than was offered ends the transfer: nothing beyond the
  // limit is read.
  h.response.body.append(data, room);
  return room;
}

namespace {

class Options {
 public:
  explicit Options(CURL* curl) : curl_(curl) {}
  template <typename T>
  void Set(CURLoption option, T value) {
    if (rc_ == CURLE_OK) rc_ = curl_easy_setopt(curl_, option, value);
  }
  CURLcode rc() const { return rc_; }

 private:
  CURL* curl_;
  CURLcode rc_ = CURLE_OK;
};

}  // namespace

Status HttpTransport::Handle::SetUp() {
  Handle& h = *this;
  if (CURLcode rc = globalInit(); rc != CURLE_OK) {
    return Fail(StrPrintf("cannot initialise libcurl: %s", curl_easy_strerror(rc)));
  }
  h.curl = curl_easy_init();
  if (h.curl == nullptr) return Fail("cannot create a libcurl handle");
  Options o(h.curl);
  o.Set(CURLOPT_NOSIGNAL, 1L);
  o.Set(CURLOPT_ERRORBUFFER, h.errbuf);
  o.Set(CURLOPT_PROTOCOLS_STR, "http,https");
  o.Set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  o.Set(CURLOPT_FOLLOWLOCATION, 1L);
  o.Set(CURLOPT_MAXREDIRS, 10L);
  o.Set(CURLOPT_PATH_AS_IS, 1L);
  // Verification stays on (libcurl's default); these only say where the
  // trusted authorities are when the user names them.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    o.Set(CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    o.Set(CURLOPT_CAPATH, dir);
  }
  o.Set(CURLOPT_HEADERFUNCTION, OnHeader);
  o.Set(CURLOPT_HEADERDATA, &h);
  o.Set(CURLOPT_WRITEFUNCTION, OnBody);
  o.Set(CURLOPT_WRITEDATA, &h);
  if (o.rc() != CURLE_OK) {
    curl_easy_cleanup(h.curl);
    h.curl = nullptr;
    return Fail(StrPrintf("cannot set up libcurl: %s", curl_easy_strerror(o.rc())));
  }
  return Ok();
}

HttpTransport::HttpTransport() : handle_(std::make_unique<Handle>()) {}
HttpTransport::~HttpTransport() = default;

Status HttpTransport::CheckURL(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return Fail("cannot parse the URL: out of memory");
  // Schemes other than http and https are refused when sending, as a
  // transport failure; here only the URL's form matters.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return Fail(StrPrintf("cannot parse the URL: %s", curl_url_strerror(rc)));
  return Ok();
}

Result<HttpResponse> HttpTransport::Post(const std::string& url, std::string_view body,
                                         const std::vector<std::string>& headers) {
  Handle& h = *handle_;
  if (h.curl == nullptr) {
    if (Status st = h.SetUp(); !st) return std::unexpected(st.error());
  }
  curl_slist* list = nullptr;
  for (const std::string& line : headers) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) {
      curl_slist_free_all(list);
      return Fail("cannot build the request headers: out of memory");
    }
    list = next;
  }
  Options o(h.curl);
  o.Set(CURLOPT_URL, url.c_str());
  o.Set(CURLOPT_POSTFIELDS, body.data());
  o.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  o.Set(CURLOPT_HTTPHEADER, list);
  o.Set(CURLOPT_TIMEOUT_MS, static_cast<long>(requestTimeout().count()));
  if (o.rc() != CURLE_OK) {
    curl_easy_setopt(h.curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(list);
    return Fail(StrPrintf("cannot set up the request: %s", curl_easy_strerror(o.rc())));
  }

  h.StartResponse(0);
  h.errbuf[0] = '\0';
  CURLcode rc = curl_easy_perform(h.curl);
  curl_easy_setopt(h.curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);

  // A failure while reading the body of the final response is not reported:
  // the bytes read until then are the body. Only a transfer that ended
  // before any final response had all its headers has no response; libcurl
  // reports success when the connection closes part way through the headers,
  // so their end is checked here.
  if (h.headers_complete && !h.RedirectPending()) {
    HttpResponse response = std::move(h.response);
    response.status = h.status;
    h.response = HttpResponse();
    return response;
  }
  std::string_view detail = trimSpace(h.errbuf);
  if (detail.empty()) {
    detail = rc == CURLE_OK ? "the connection closed before the response headers ended"
                            : curl_easy_strerror(rc);
  }
  return Fail(std::string(detail));
}

std::chrono::milliseconds SetRequestTimeoutForTesting(std::chrono::milliseconds timeout) {
  std::chrono::milliseconds previous = requestTimeout();
  requestTimeout() = timeout;
  return previous;
}

}  // namespace corvane::uploader
