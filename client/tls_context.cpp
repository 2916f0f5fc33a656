#include "client/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "client/tls_session_cache.h"
#include "platform/tls/pem_files.h"

namespace tolvaren::client {

namespace ssl = boost::asio::ssl;
using platform::Error;
using platform::Result;

namespace {

// Why `file`, given by `flag`, did not load, in words. Empties OpenSSL's
// error queue.
Error fileError(std::string_view flag, const std::string& file,
                platform::tls::PemContent content) {
  return Error{"--" + std::string(flag) + " " + file + ": " +
               platform::tls::PemFileProblem(file, content)};
}

}  // namespace

Result<std::shared_ptr<ssl::context>> BuildTlsContext(const TlsFiles& files) {
  ERR_clear_error();
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A waiting poll's connection is idle nearly all the time.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  if (!files.ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, files.ca_file.c_str(), nullptr) !=
        1) {
      return fileError("tls.ca-file", files.ca_file,
                       platform::tls::PemContent::kCertificate);
    }
  } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    ERR_clear_error();
    return Error{"the system's CA certificates could not be loaded"};
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (!files.cert_file.empty()) {
    platform::tls::RefusePassphrases(ctx);
    if (SSL_CTX_use_certificate_chain_file(ctx, files.cert_file.c_str()) != 1) {
      return fileError("tls.cert-file", files.cert_file,
                       platform::tls::PemContent::kCertificate);
    }
    // OpenSSL checks the key against the certificate as it loads it.
    const bool loaded = SSL_CTX_use_PrivateKey_file(ctx, files.key_file.c_str(),
                                                    SSL_FILETYPE_PEM) == 1;
    if (!loaded &&
        ERR_GET_REASON(ERR_peek_last_error()) != X509_R_KEY_VALUES_MISMATCH) {
      return fileError("tls.key-file", files.key_file,
                       platform::tls::PemContent::kPrivateKey);
    }
    if (!loaded || SSL_CTX_check_private_key(ctx) != 1) {
      ERR_clear_error();
      return Error{"--tls.key-file " + files.key_file +
                   ": does not match the certificate of --tls.cert-file " +
                   files.cert_file};
    }
  }
  TlsSessionCache::Enable(ctx);
  return context;
}

Result<std::unique_ptr<ReloadingTlsContext>> MakeReloadingTlsContext(
    TlsFiles files, ReloadingTlsContext::ErrorHook on_error,
    std::chrono::steady_clock::duration min_interval) {
  std::vector<std::string> paths{files.cert_file, files.key_file,
                                 files.ca_file};
  return ReloadingTlsContext::Create(
      std::move(paths),
      [files = std::move(files)] { return BuildTlsContext(files); },
      std::move(on_error), min_interval);
}

}  // namespace tolvaren::client
