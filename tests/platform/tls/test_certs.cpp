/*
 * Makes throwaway certificates with OpenSSL and runs TLS connections between two contexts inside
 * one thread. Make builds and signs every certificate, and TestCa wraps it to issue leaves and
 * intermediates together with the chain they are shown with. TempDir puts their PEM texts on disk
 * for code that loads files, while ClientContext uses the objects directly. RunHandshake drives
 * client and server in turn over a BIO pair, applies the server's clean-up steps, exchanges a byte
 * each way and only then collects results. Failures to set something up throw; a refused handshake
 * is an ordinary result.
 */
#include "test_certs.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <stdexcept>

namespace tolvaren::platform::tls::testing {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

std::shared_ptr<EVP_PKEY> NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Check(key != nullptr, "key");
  return {key, &EVP_PKEY_free};
}

// Builds the extension from OpenSSL's configuration syntax, such as "critical,CA:TRUE".
// X509_add_ext stores a copy, so the extension made here is freed afterwards.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "extension");
  X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed certificate: its own name becomes the issuer and its own key
// signs. The serial counter is atomic and shared by all CAs, so no two certificates in one process
// have the same number.
KeyAndCert Make(const std::string& cn, const std::vector<std::string>& sans,
                const KeyAndCert* issuer, bool ca) {
  static std::atomic<long> serial{1};
  KeyAndCert out{NewKey(), std::shared_ptr<X509>(X509_new(), &X509_free), {}};
  X509* cert = out.cert.get();
  // The field counts from zero, so 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Starting an hour back keeps the certificate valid if clocks differ slightly; it ends a day
  // from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME* name = X509_get_subject_name(cert);
  if (!cn.empty()) {
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_UTF8,
        reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  }
  X509_NAME_add_entry_by_txt(
      name, "O", MBSTRING_UTF8,
      reinterpret_cast<const unsigned char*>("Tolvaren Test"), -1, -1, 0);
  // The issuer name is copied, so for a self-signed certificate the subject must be complete by
  // now.
  X509* issuer_cert = issuer ? issuer->cert.get() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
  X509_set_pubkey(cert, out.key.get());
  AddExt(cert, issuer_cert, NID_basic_constraints,
         ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (ca) AddExt(cert, issuer_cert, NID_key_usage, "critical,keyCertSign");
  std::string san;
  // Joins the names with commas: "DNS:a" and "DNS:b" become "DNS:a,DNS:b". An empty list adds no
  // extension at all.
  for (const auto& s : sans) san += (san.empty() ? "" : ",") + s;
  if (!san.empty()) AddExt(cert, issuer_cert, NID_subject_alt_name, san);
  EVP_PKEY* signer = issuer ? issuer->key.get() : out.key.get();
  // Signing comes last because the signature covers all the fields and extensions set above.
  Check(X509_sign(cert, signer, EVP_sha256()) > 0, "sign");
  return out;
}

template <typename Fn>
std::string Pem(Fn write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()),
                                                &BIO_free);
  Check(write(bio.get()) == 1, "PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

std::string KeyAndCert::key_pem() const {
  return Pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr,
                                    nullptr);
  });
}

std::string KeyAndCert::cert_pem() const {
  return Pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
}

TestCa::TestCa(const std::string& cn) : self_(Make(cn, {}, nullptr, true)) {}

// A root returns nothing, since the other side already has to trust it. An intermediate puts
// itself first, then its own chain: for root R, intermediate A and B under A, a leaf of B gets B,
// A.
std::vector<std::shared_ptr<X509>> TestCa::IssuedChain() const {
  if (root_) return {};
  std::vector<std::shared_ptr<X509>> chain{self_.cert};
  chain.insert(chain.end(), self_.chain.begin(), self_.chain.end());
  return chain;
}

// Copies this CA to get an object without running the constructor, which would make a self-signed
// root, then replaces its certificate, chain and root_ flag. Both chains come from this CA, the
// signer.
TestCa TestCa::Intermediate(const std::string& cn) const {
  TestCa ca(*this);
  ca.self_ = Make(cn, {}, &self_, true);
  ca.self_.chain = IssuedChain();
  ca.root_ = false;
  return ca;
}

KeyAndCert TestCa::Issue(const std::string& cn,
                         const std::vector<std::string>& sans) const {
  KeyAndCert leaf = Make(cn, sans, &self_, false);
  leaf.chain = IssuedChain();
  return leaf;
}

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so it needs a writable string, and path_ is taken
  // from it afterwards.
  std::string templ =
      (std::filesystem::temp_directory_path() / "tolvaren-tls-XXXXXX").string();
  Check(mkdtemp(templ.data()) != nullptr, "temporary folder");
  path_ = templ;
}

// The error code overload keeps a failed removal from throwing out of the destructor.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name,
                           const std::string& text) const {
  const auto target = path_ / name;
  const auto temp = path_ / (name + ".new");
  {
    // The inner block closes the stream, and so flushes it, before the rename. A reader of the
    // target sees the old text or the new one, not a half-written file.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    Check(out.good(), "write");
  }
  std::filesystem::rename(temp, target);
  return target.string();
}

std::shared_ptr<SSL_CTX> ClientContext(const TestCa& ca,
                                       const KeyAndCert* client,
                                       int max_version) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  SSL_CTX_set_max_proto_version(ctx.get(), max_version);
  // Trusts this CA alone, so a server certificate from another one fails the check set on the next
  // line.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), ca.self().cert.get());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (client != nullptr) {
    Check(SSL_CTX_use_certificate(ctx.get(), client->cert.get()) == 1 &&
              SSL_CTX_use_PrivateKey(ctx.get(), client->key.get()) == 1,
          "client certificate");
    for (const auto& ca : client->chain) {
      Check(SSL_CTX_add1_chain_cert(ctx.get(), ca.get()) == 1, "client chain");
    }
  }
  return ctx;
}

Handshake RunHandshake(SSL_CTX* server_ctx, SSL_CTX* client_ctx,
                       SSL_SESSION* resume) {
  std::unique_ptr<SSL, decltype(&SSL_free)> server(SSL_new(server_ctx),
                                                   &SSL_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> client(SSL_new(client_ctx),
                                                   &SSL_free);
  BIO* client_end = nullptr;
  BIO* server_end = nullptr;
  Check(BIO_new_bio_pair(&client_end, 0, &server_end, 0) == 1, "BIO pair");
  // Each SSL takes over its end of the pair and frees it, so the ends need no freeing here.
  SSL_set_bio(client.get(), client_end, client_end);
  SSL_set_bio(server.get(), server_end, server_end);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());
  if (resume != nullptr) SSL_set_session(client.get(), resume);

  Handshake out;
  auto held = [](SSL* ssl) {
    const STACK_OF(X509)* sent = SSL_get_peer_cert_chain(ssl);
    const STACK_OF(X509)* verified = SSL_get0_verified_chain(ssl);
    // The verified chain starts with the peer's own certificate.
    return (sent ? sk_X509_num(sent) : 0) +
           (verified ? std::max(sk_X509_num(verified) - 1, 0) : 0);
  };
  auto pending = [](SSL* ssl, int rc) {
    const int e = SSL_get_error(ssl, rc);
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
  };
  bool client_done = false, server_done = false;
  // Each side runs until it needs bytes from the other. The client goes first because it sends the
  // first message; the limit of 20 rounds ends a run in which both only wait.
  for (int round = 0; round < 20 && !(client_done && server_done); ++round) {
    if (!client_done) {
      const int rc = SSL_do_handshake(client.get());
      client_done = rc == 1;
      if (!client_done && !pending(client.get(), rc)) break;
    }
    if (!server_done) {
      const int rc = SSL_do_handshake(server.get());
      server_done = rc == 1;
      if (!server_done && !pending(server.get(), rc)) break;
    }
  }
  if (client_done && server_done) {
    // With one intermediate sent and a verified chain of leaf, intermediate and root, held gives 1
    // + 2 = 3.
    out.chain_held = held(server.get());
    ReleasePeerChain(server.get());
    UncacheUnverifiedSession(server.get());
    out.chain_kept = held(server.get());
    // One byte each way: the client reads its ticket, and the server reads
    // past the client's certificate (TLS 1.3 may still refuse it here).
    char byte = 0;
    SSL_write(server.get(), "s", 1);
    const bool client_read = SSL_read(client.get(), &byte, 1) == 1;
    SSL_write(client.get(), "c", 1);
    const bool server_read = SSL_read(server.get(), &byte, 1) == 1;
    out.ok = client_read && server_read;
  }
  // OpenSSL keeps errors in a queue per thread. Those of a refused handshake must not show up in
  // the next call.
  ERR_clear_error();
  if (!out.ok) return out;
  // A session whose connection ended without close_notify is not resumable.
  SSL_shutdown(client.get());
  SSL_shutdown(server.get());
  out.resumed = SSL_session_reused(server.get()) == 1;
  out.peer = VerifiedPeerIdentity(server.get());
  if (X509* cert = SSL_get0_peer_certificate(client.get())) {
    out.server_subject = IdentityOf(cert).subject;
  }
  out.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(server.get()));
  // Takes a reference of its own, so the session outlives the client connection that is freed on
  // return.
  out.session.reset(SSL_get1_session(client.get()), &SSL_SESSION_free);
  return out;
}

}  // namespace tolvaren::platform::tls::testing
