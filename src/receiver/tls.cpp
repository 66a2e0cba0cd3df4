#include "receiver/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "util/strings.h"

namespace corvane::receiver {

namespace {

// OpenSSL's reason for the last failure, for a message.
std::string OpenSslReason() {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

}  // namespace

Result<std::unique_ptr<TlsContext>> TlsContext::Load(const std::string& cert_file,
                                                     const std::string& key_file) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return Fail("TLS: " + OpenSslReason());
  std::unique_ptr<TlsContext> tls(new TlsContext(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Writes are retried with the same buffer after a wait; the buffer's
  // address may differ when the caller moved on in it.
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
    return Fail(StrPrintf("cannot use TLS certificate %s: %s", cert_file.c_str(),
                          OpenSslReason().c_str()));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Fail(StrPrintf("cannot use TLS key %s: %s", key_file.c_str(),
                          OpenSslReason().c_str()));
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return Fail(StrPrintf("TLS key %s does not belong to certificate %s", key_file.c_str(),
                          cert_file.c_str()));
  }
  return tls;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

}  // namespace corvane::receiver
