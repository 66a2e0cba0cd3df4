// The HTTP client under the request layer: one libcurl handle per Client,
// so that the connection it opens is reused by the requests that follow.
//
// Its behaviour is libcurl's usual safe form with a few fixed settings:
//  - each request, redirects included, must finish within the request
//    timeout (60 s), from connecting until the response body has been read;
//  - TLS certificates are always verified, against the system's trust store
//    or, when set, the file named by SSL_CERT_FILE and the folders named by
//    SSL_CERT_DIR (as command-line tools do, for company authorities);
//  - proxies come from the usual variables (HTTPS_PROXY, NO_PROXY, ...);
//  - at most 10 redirects, only to http or https, and the Authorization
//    header is sent to the original host and port only;
//  - paths are sent as given, without removing "." or ".." segments;
//  - the body goes out with its Content-Length and without
//    "Expect: 100-continue";
//  - at most kMaxResponseBytes of a response body are read.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace corvane::uploader {

inline constexpr size_t kMaxResponseBytes = 1 << 20;
inline constexpr std::chrono::milliseconds kRequestTimeout{60'000};

struct HttpResponse {
  int status = 0;
  // The body as far as it was read: never more than kMaxResponseBytes, and
  // shorter when reading failed part way (a failure that is not reported).
  std::string body;
  // The first Retry-After header of the final response, trimmed; empty when
  // there is none.
  std::string retry_after;
};

class HttpTransport {
 public:
  HttpTransport();
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Whether the URL can be used for a request at all; the error is
  // libcurl's reason, without the URL.
  [[nodiscard]] static Status CheckURL(const std::string& url);

  // POSTs `body` to `url` with the given header lines ("Name: value").
  // Fails only when no response arrived (connection, TLS, time limit,
  // redirects); the error text is the HTTP library's.
  [[nodiscard]] Result<HttpResponse> Post(const std::string& url, std::string_view body,
                                          const std::vector<std::string>& headers);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

// Replaces the per-request time limit and returns the previous one. For
// tests only, which cannot wait a minute for a stalled server.
std::chrono::milliseconds SetRequestTimeoutForTesting(std::chrono::milliseconds timeout);

}  // namespace corvane::uploader
