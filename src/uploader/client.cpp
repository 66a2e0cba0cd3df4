#include "uploader/client.h"

#include "uploader/backoff.h"
#include "uploader/envelope.h"
#include "uploader/gzip.h"
#include "uploader/http.h"
#include "util/quote.h"
#include "util/strings.h"

namespace corvane::uploader {
namespace {

constexpr size_t kTrimBytes = 300;
// Shorter keys are toy values (tests, typos); replacing them would mangle
// ordinary words in messages.
constexpr size_t kMinHiddenKeyBytes = 8;

// Header values must not carry line breaks or other control characters,
// which would end the header early or smuggle another one in.
bool validHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::string trim(std::string_view text) {
  if (text.size() <= kTrimBytes) return std::string(text);
  std::string out(text.substr(0, kTrimBytes));
  out += "...";
  return out;
}

std::string printable(std::string_view text) { return EscapeUnprintable(text); }

Client New(std::string base_url, std::string api_key, int64_t machine_id,
           std::string agent_version) {
  return Client(std::move(base_url), std::move(api_key), machine_id, std::move(agent_version));
}

Client::Client(std::string base_url, std::string api_key, int64_t machine_id,
               std::string agent_version)
    : base_url_(std::move(base_url)),
      api_key_(std::move(api_key)),
      machine_id_(machine_id),
      agent_version_(std::move(agent_version)),
      http_(std::make_unique<HttpTransport>()) {}

Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Status Client::post(std::string_view path, BodyWriter body, bool compress) {
  return postTo(path, body, compress, nullptr);
}

Status Client::post(std::string_view path, BodyWriter body, bool compress, DataDecoder target) {
  return postTo(path, body, compress, &target);
}

std::vector<std::string> Client::headers(bool compress) const {
  std::vector<std::string> h;
  h.reserve(6);
  h.push_back("Authorization: Bearer " + api_key_);
  h.push_back("Content-Type: application/json");
  h.push_back("User-Agent: corvane-agent/" + agent_version_);
  if (compress) h.push_back("Content-Encoding: gzip");
  if (machine_id_ > 0) h.push_back(StrPrintf("X-Machine-Id: %lld", static_cast<long long>(machine_id_)));
  // libcurl would otherwise ask larger bodies to wait for "100 Continue",
  // which adds a header and a delay.
  h.push_back("Expect:");
  return h;
}

std::string Client::hideKey(std::string text) const {
  if (api_key_.size() < kMinHiddenKeyBytes) return text;
  for (size_t at = text.find(api_key_); at != std::string::npos;
       at = text.find(api_key_, at)) {
    text.replace(at, api_key_.size(), "[api key]");
  }
  return text;
}

Error Client::hideKey(const Error& e) const {
  if (api_key_.size() < kMinHiddenKeyBytes ||
      e.message().find(api_key_) == std::string::npos) {
    return e;
  }
  return Error(hideKey(e.message()));
}

Status Client::postTo(std::string_view path, BodyWriter body, bool compress,
                      const DataDecoder* target) {
  // Encoded once; only the compression is repeated for each attempt. The
  // text and its compressed form are written into the buffers of the
  // previous request: a backfill posts hundreds of batches of a megabyte or
  // more, and growing fresh buffers for each costs more than writing them.
  json::Writer writer;
  writer.Reuse(std::move(json_buffer_));
  body(writer);
  std::string json = writer.Take();
  struct KeepBuffer {
    std::string& slot;
    std::string& text;
    ~KeepBuffer() { slot = std::move(text); }
  } keep{json_buffer_, json};

  const std::string url = base_url_ + std::string(path);
  if (Status st = HttpTransport::CheckURL(url); !st) return st;
  if (!validHeaderValue(api_key_)) return Fail("the API key contains a control character");
  if (!validHeaderValue(agent_version_)) {
    return Fail("the agent version contains a control character");
  }
  const std::vector<std::string> header_lines = headers(compress);

  std::string& compressed = gzip_buffer_;
  Error failure("");
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    std::string_view payload = json;
    if (compress) {
      if (!gzip_) gzip_ = std::make_unique<GzipCompressor>();
      if (Status st = gzip_->Compress(json, &compressed); !st) return st;
      payload = compressed;
    }

    int64_t retry_after = 0;
    Result<HttpResponse> response = http_->Post(url, payload, header_lines);
    if (!response) {
      failure = Error::Wrap("network: ", hideKey(response.error()));
    } else if (response->status == 429) {
      failure = Error("rate limited");
      retry_after = parseRetryAfter(response->retry_after);
    } else if (response->status >= 500) {
      failure = Error(StrPrintf("server error %d: ", response->status) +
                      printable(trim(hideKey(response->body))));
    } else {
      const HttpResponse& r = *response;
      apiEnvelope env;
      if (!decodeEnvelope(r.body, &env)) {
        // The path alone, not the whole URL, names the request.
        return Fail("bad response from " + std::string(path) +
                    StrPrintf(" (HTTP %d): ", r.status) + printable(trim(hideKey(r.body))));
      }
      if (!env.OK) {
        if (env.HasError) {
          return Fail(printable(hideKey(env.Error.Code + ": " + env.Error.Message)));
        }
        return Fail("unknown: " + printable(trim(hideKey(r.body))));
      }
      if (target == nullptr || env.Data.empty()) return Ok();
      if (Status st = (*target)(env.Data); !st) {
        return Fail(Error::Wrap("cannot decode data: ", Error(printable(hideKey(st.error()).message()))));
      }
      return Ok();
    }

    if (attempt == kMaxAttempts) break;
    sleepBackoff(attempt, retry_after);
  }
  return Fail(std::move(failure));
}

}  // namespace corvane::uploader
