#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/tls/peer_identity.h"

namespace tolvaren::platform::tls::testing {

/// A key and certificate made in the test, with their PEM texts.
struct KeyAndCert {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
  /// The CA certificates between `cert` and its root, nearest first (empty
  /// when a root signed it).
  std::vector<std::shared_ptr<X509>> chain;
  std::string key_pem() const;
  std::string cert_pem() const;
};

/// A throwaway certificate authority (P-256 keys, valid for a day).
class TestCa {
 public:
  explicit TestCa(const std::string& cn);
  /// A CA that this one signs: its leaves carry it (and what signed it) in
  /// their chain.
  TestCa Intermediate(const std::string& cn) const;
  const KeyAndCert& self() const { return self_; }
  /// A leaf with subject "CN=<cn>,O=Tolvaren Test" (no CN when `cn` is
  /// empty) and `sans` as subject alternative names ("DNS:a.example.org").
  KeyAndCert Issue(const std::string& cn,
                   const std::vector<std::string>& sans) const;

 private:
  // The chain a certificate this CA signs is shown with.
  std::vector<std::shared_ptr<X509>> IssuedChain() const;

  KeyAndCert self_;
  bool root_ = true;
};

/// A folder of its own under the test's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  /// Writes `text` to `name`, through a rename as rotation tools do.
  std::string Write(const std::string& name, const std::string& text) const;

 private:
  std::filesystem::path path_;
};

/// What one handshake over memory came to.
struct Handshake {
  bool ok = false;
  bool resumed = false;
  std::optional<PeerIdentity> peer;      // as the server sees the client
  std::string server_subject;            // as the client sees the server
  std::string cipher;                    // OpenSSL's name of the suite
  std::shared_ptr<SSL_SESSION> session;  // the client's, for resumption
  /// Certificates of the client's chain the server held beyond the client's
  /// own right after the handshake (sent and verified), and once
  /// ReleasePeerChain had run there, as the relay runs it (with
  /// UncacheUnverifiedSession).
  int chain_held = 0;
  int chain_kept = 0;
};

/// A client context trusting `ca`, showing `client` (with its chain) when
/// given, speaking TLS up to `max_version`.
std::shared_ptr<SSL_CTX> ClientContext(const TestCa& ca,
                                       const KeyAndCert* client = nullptr,
                                       int max_version = TLS1_3_VERSION);

/// Runs a TLS handshake between the two contexts over a memory pipe, then
/// one byte of data so that the client takes its session ticket.
Handshake RunHandshake(SSL_CTX* server, SSL_CTX* client,
                       SSL_SESSION* resume = nullptr);

}  // namespace tolvaren::platform::tls::testing
