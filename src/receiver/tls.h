// The receiver's TLS settings: a certificate chain and its private key,
// loaded once at start-up so that a bad file is a start-up error.
#pragma once

#include <memory>
#include <string>

#include "util/error.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace corvane::receiver {

class TlsContext {
 public:
  // Loads a PEM certificate chain (the server's certificate first) and the
  // PEM private key that goes with it. TLS 1.2 is the oldest version taken.
  [[nodiscard]] static Result<std::unique_ptr<TlsContext>> Load(const std::string& cert_file,
                                                               const std::string& key_file);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* get() const { return ctx_; }

 private:
  explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

}  // namespace corvane::receiver
