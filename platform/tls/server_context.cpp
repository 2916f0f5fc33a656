#include "platform/tls/server_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

#include "platform/tls/key_pair.h"
#include "platform/tls/pem_files.h"

namespace tolvaren::platform::tls {
namespace {

namespace ssl = boost::asio::ssl;

// OpenSSL's reason for the last failure, and its error queue emptied.
std::string OpenSslReason() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "refused";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "error " + std::to_string(code);
}

// Accepts whatever certificate the peer shows, for the modes that ask for
// one without checking it; the verify result still records the failure, so
// VerifiedPeerIdentity never takes such a peer for verified.
int AcceptAny(int, X509_STORE_CTX*) { return 1; }

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ':';
    out += p;
  }
  return out;
}

std::optional<Error> SetClientAuth(SSL_CTX* ctx, const TlsServerConfig& c) {
  int mode = SSL_VERIFY_NONE;
  SSL_verify_cb callback = nullptr;
  switch (c.client_auth) {
    case ClientAuth::kNoClientCert:
      break;
    case ClientAuth::kRequestClientCert:
      mode = SSL_VERIFY_PEER;
      callback = &AcceptAny;
      break;
    case ClientAuth::kRequireAnyClientCert:
      mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      callback = &AcceptAny;
      break;
    case ClientAuth::kVerifyClientCertIfGiven:
      mode = SSL_VERIFY_PEER;
      break;
    case ClientAuth::kRequireAndVerifyClientCert:
      mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      break;
  }
  if (!c.client_ca_file.empty()) {
    const char* file = c.client_ca_file.c_str();
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(file);
    if (names == nullptr) {
      return PemFileError("tls_server_config.client_ca_file", c.client_ca_file,
                          PemContent::kCertificate);
    }
    // Told to the client, so that it picks a certificate this CA signed.
    SSL_CTX_set_client_CA_list(ctx, names);
    // Only the verifying modes trust the CA; the others leave the store
    // empty, so no certificate ever counts as verified there.
    if (Verifies(c.client_auth) &&
        SSL_CTX_load_verify_locations(ctx, file, nullptr) != 1) {
      return PemFileError("tls_server_config.client_ca_file", c.client_ca_file,
                          PemContent::kCertificate);
    }
  }
  SSL_CTX_set_verify(ctx, mode, callback);
  return std::nullopt;
}

}  // namespace

Result<std::shared_ptr<ssl::context>> BuildServerContext(
    const TlsServerConfig& c) {
  ERR_clear_error();
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* ctx = context->native_handle();

  if (SSL_CTX_set_min_proto_version(ctx, c.min_version) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, c.max_version) != 1) {
    return Error{"tls_server_config: version bounds: " + OpenSslReason()};
  }
  // A peer that closes without close_notify has ended, not attacked: HTTP
  // frames its own messages.
  long options = SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                 SSL_OP_IGNORE_UNEXPECTED_EOF;
  if (c.prefer_server_cipher_suites) options |= SSL_OP_CIPHER_SERVER_PREFERENCE;
  SSL_CTX_set_options(ctx, options);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);

  if (auto err = LoadKeyPair(ctx, c.cert_file, c.key_file,
                             {.cert = "tls_server_config.cert_file",
                              .key = "tls_server_config.key_file",
                              .cert_beside_key = "cert_file"})) {
    return std::move(*err);
  }

  // Each suite on its own first: the list call drops unknown names silently.
  for (const auto& suite : c.cipher_list) {
    SSL_CTX* probe = SSL_CTX_new(TLS_server_method());
    const bool known =
        probe != nullptr && SSL_CTX_set_cipher_list(probe, suite.c_str()) == 1;
    SSL_CTX_free(probe);
    if (!known) {
      ERR_clear_error();
      return Error{"tls_server_config.cipher_suites: " + suite +
                   " is not offered by this OpenSSL"};
    }
  }
  if (!c.cipher_list.empty() &&
      SSL_CTX_set_cipher_list(ctx, Join(c.cipher_list).c_str()) != 1) {
    return Error{"tls_server_config.cipher_suites: " + OpenSslReason()};
  }
  if (!c.groups.empty() &&
      SSL_CTX_set1_groups_list(ctx, Join(c.groups).c_str()) != 1) {
    return Error{"tls_server_config.curve_preferences: " + OpenSslReason()};
  }

  if (auto e = SetClientAuth(ctx, c)) return *e;

  // Resumption: a server-side cache for TLS 1.2 session IDs, tickets for the
  // rest. The ID context is required once client certificates are asked for.
  static constexpr unsigned char kSessionContext[] = "tolvaren";
  SSL_CTX_set_session_id_context(ctx, kSessionContext,
                                 sizeof(kSessionContext) - 1);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  SSL_CTX_sess_set_cache_size(ctx, 20000);
  // One TLS 1.3 ticket per handshake is enough for a client that keeps one.
  SSL_CTX_set_num_tickets(ctx, 1);
  return context;
}

Result<std::unique_ptr<ReloadingContext>> ReloadingServerContext(
    TlsServerConfig config, ReloadingContext::ErrorHook on_error,
    std::chrono::steady_clock::duration min_interval) {
  std::vector<std::string> files{config.cert_file, config.key_file,
                                 config.client_ca_file};
  return ReloadingContext::Create(
      std::move(files),
      [config = std::move(config)] { return BuildServerContext(config); },
      std::move(on_error), min_interval);
}

}  // namespace tolvaren::platform::tls
