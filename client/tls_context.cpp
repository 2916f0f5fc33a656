/*
 * Builds the TLS client context used towards relays, and wraps that build so it can be repeated
 * from the same file paths. BuildTlsContext returns either a fully configured context or the first
 * error; MakeReloadingTlsContext hands it over as the rebuild callback.
 */
#include "client/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "client/tls_session_cache.h"
#include "platform/tls/key_pair.h"
#include "platform/tls/pem_files.h"

namespace tolvaren::client {

namespace ssl = boost::asio::ssl;
using platform::Error;
using platform::Result;

Result<std::shared_ptr<ssl::context>> BuildTlsContext(const TlsFiles& files) {
  // OpenSSL's error queue is per thread, so entries left by earlier calls could be taken for the
  // cause of a failure below.
  ERR_clear_error();
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A waiting poll's connection is idle nearly all the time.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  if (!files.ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, files.ca_file.c_str(), nullptr) !=
        1) {
      return platform::tls::PemFileError(
          "--tls.ca-file", files.ca_file,
          platform::tls::PemContent::kCertificate);
    }
  } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    ERR_clear_error();
    return Error{"the system's CA certificates could not be loaded"};
  }
  // Without this an OpenSSL client completes the handshake even when the relay's certificate fails
  // verification.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Testing cert_file alone relies on certificate and key being given together or not at all.
  if (!files.cert_file.empty()) {
    if (auto err = platform::tls::LoadKeyPair(
            ctx, files.cert_file, files.key_file,
            {.cert = "--tls.cert-file",
             .key = "--tls.key-file",
             .cert_beside_key = "--tls.cert-file"})) {
      return std::move(*err);
    }
  }
  TlsSessionCache::Enable(ctx);
  return context;
}

Result<std::unique_ptr<ReloadingTlsContext>> MakeReloadingTlsContext(
    TlsFiles files, ReloadingTlsContext::ErrorHook on_error,
    std::chrono::steady_clock::duration min_interval) {
  // Copied before the lambda's capture moves `files` away; unset files stay in the list as empty
  // strings.
  std::vector<std::string> paths{files.cert_file, files.key_file,
                                 files.ca_file};
  return ReloadingTlsContext::Create(
      std::move(paths),
      [files = std::move(files)] { return BuildTlsContext(files); },
      std::move(on_error), min_interval);
}

}  // namespace tolvaren::client
