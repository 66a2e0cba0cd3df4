// The service client: every exchange with the hosted service goes through
// Client::post, which sends one JSON body by HTTP POST to a path under the
// base URL, authenticates with the API key, identifies the agent and the
// machine, optionally gzip-compresses the body, retries transport failures,
// rate limiting (429) and server errors (500 and above) up to six attempts
// with back-off, and turns the service's envelope into a decoded result or
// an error. The four service operations are thin wrappers around it.
//
// A Client is built per command or per sync cycle with New and dropped when
// that ends. Its fields do not change after New; it keeps one HTTP handle,
// so consecutive requests reuse one connection. It is not thread-safe: the
// program calls it from one thread.
//
// Errors never contain the API key. Texts that come from the service or the
// network are searched for the key and it is replaced by "[api key]"; keys
// shorter than 8 bytes are toy values and are left alone, since replacing
// them would mangle ordinary words.
//
// Seams for tests (process-wide, as the sync cycle builds its own Client):
// SetSleepFunctionForTesting (backoff.h) replaces the waits between
// attempts; SetRequestTimeoutForTesting (http.h) shortens the 60-second
// limit. The fake service for tests is in fake_service.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "uploader/operations.h"
#include "util/error.h"
#include "util/function_ref.h"
#include "util/json_writer.h"

namespace corvane::uploader {

class GzipCompressor;
class HttpTransport;

inline constexpr int kMaxAttempts = 6;

// Writes a request body; called once per post.
using BodyWriter = FunctionRef<void(json::Writer&)>;
// Decodes the envelope's `data` text into the caller's result record.
using DataDecoder = FunctionRef<Status(std::string_view data)>;

class Client {
 public:
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  const std::string& BaseURL() const { return base_url_; }
  const std::string& APIKey() const { return api_key_; }
  int64_t MachineID() const { return machine_id_; }
  const std::string& AgentVersion() const { return agent_version_; }

  // POST /api/v1/machines/enroll, uncompressed.
  [[nodiscard]] Result<EnrollResult> Enroll(std::string_view hostname, std::string_view os,
                                            std::string_view arch,
                                            std::string_view claude_code_version);
  // POST /api/v1/ingest, gzip-compressed, with the Client's machine id and
  // agent version in place of the batch's own; `batch` is not changed.
  [[nodiscard]] Result<IngestResult> Ingest(const Batch& batch);
  // POST /api/v1/backfill/status, uncompressed; `error_text` is sent only
  // when not empty.
  [[nodiscard]] Status BackfillStatus(std::string_view status, int64_t files_total,
                                      int64_t files_done, std::string_view error_text);
  // POST /api/v1/heartbeat, uncompressed.
  [[nodiscard]] Status Heartbeat(std::string_view claude_code_version);

  // The request layer. `path` is appended to the base URL unchanged. Blocks
  // for the whole exchange, waits included. With a target, the envelope's
  // data (when present) is decoded through it on success.
  [[nodiscard]] Status post(std::string_view path, BodyWriter body, bool compress);
  [[nodiscard]] Status post(std::string_view path, BodyWriter body, bool compress,
                            DataDecoder target);

 private:
  friend Client New(std::string base_url, std::string api_key, int64_t machine_id,
                    std::string agent_version);
  Client(std::string base_url, std::string api_key, int64_t machine_id,
         std::string agent_version);

  Status postTo(std::string_view path, BodyWriter body, bool compress,
                const DataDecoder* target);
  std::vector<std::string> headers(bool compress) const;
  std::string hideKey(std::string text) const;
  Error hideKey(const Error& e) const;

  std::string base_url_;
  std::string api_key_;
  int64_t machine_id_ = 0;
  std::string agent_version_;
  std::unique_ptr<HttpTransport> http_;
  std::unique_ptr<GzipCompressor> gzip_;  // made on the first compressed post
  // Kept from one post to the next for their capacity; see postTo.
  std::string json_buffer_;
  std::string gzip_buffer_;
};

// Builds a Client; the base URL is used as given. Cannot fail: the HTTP
// handle is set up by the first request.
Client New(std::string base_url, std::string api_key, int64_t machine_id,
           std::string agent_version);

// Cuts a text for an error message: over 300 bytes it becomes its first 300
// bytes and "..." (possibly splitting a UTF-8 character); otherwise it is
// returned unchanged.
std::string trim(std::string_view text);

}  // namespace corvane::uploader
