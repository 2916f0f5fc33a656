#include "platform/tls/peer_identity.h"

#include <openssl/bio.h>
#include <openssl/x509v3.h>

#include <memory>

#include "platform/text/ascii.h"

namespace tolvaren::platform::tls {
namespace {

std::string SubjectText(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()),
                                                &BIO_free);
  if (!bio || X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0,
                                 XN_FLAG_RFC2253) < 0) {
    return "";
  }
  char* data = nullptr;
  // Points `data` into the BIO's own buffer, so the text is copied out before the BIO is freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : "";
}

// A name with a NUL inside would match less than it says: never taken.
std::optional<std::string> Ia5Text(const ASN1_STRING* s) {
  const int n = ASN1_STRING_length(s);
  if (n <= 0) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                   static_cast<std::size_t>(n));
  if (text.find('\0') != std::string::npos) return std::nullopt;
  return text;
}

std::vector<std::string> DnsNames(X509* cert) {
  std::vector<std::string> names;
  auto* sans = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (sans != nullptr) {
    for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(sans, i);
      if (name->type != GEN_DNS) continue;
      if (auto text = Ia5Text(name->d.dNSName)) names.push_back(*text);
    }
    GENERAL_NAMES_free(sans);
  }
  if (!names.empty()) return names;
  // No DNS names: the last (most specific) common name stands in.
  X509_NAME* subject = X509_get_subject_name(cert);
  int last = -1;
  // Each search resumes after the index passed in, starting from -1, and a negative result ends
  // the loop.
  for (int i = -1;
       (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) {
    last = i;
  }
  if (last < 0) return names;
  ASN1_STRING* cn =
      X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last));
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, cn);
  if (n > 0) {
    std::string text(reinterpret_cast<const char*>(utf8),
                     static_cast<std::size_t>(n));
    if (text.find('\0') == std::string::npos) names.push_back(std::move(text));
  }
  // The conversion allocated this buffer; after a failure the pointer is still null, which
  // OPENSSL_free accepts.
  OPENSSL_free(utf8);
  return names;
}

bool NameMatches(std::string_view pattern, std::string_view fqdn) {
  if (pattern.empty() || fqdn.empty()) return false;
  if (pattern.size() > 2 && pattern.substr(0, 2) == "*.") {
    const std::string_view rest = pattern.substr(1);  // ".example.org"
    // The suffix must itself be at least two labels, none of them empty.
    if (rest.find('.', 1) == std::string_view::npos ||
        rest.find("..") != std::string_view::npos || rest.back() == '.') {
      return false;
    }
    const std::size_t dot = fqdn.find('.');
    if (dot == 0 || dot == std::string_view::npos) return false;
    const std::string_view label = fqdn.substr(0, dot);
    if (label.find('*') != std::string_view::npos) return false;
    return text::EqualsIgnoreCase(fqdn.substr(dot), rest);
  }
  return text::EqualsIgnoreCase(pattern, fqdn);
}

}  // namespace

PeerIdentity IdentityOf(X509* cert) {
  return PeerIdentity{SubjectText(cert), DnsNames(cert)};
}

std::optional<PeerIdentity> VerifiedPeerIdentity(const SSL* ssl) {
  // A borrowed pointer, so nothing is freed here. The null check is needed as well as the result,
  // because OpenSSL also reports X509_V_OK when the peer sent no certificate.
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (cert == nullptr || SSL_get_verify_result(ssl) != X509_V_OK) {
    return std::nullopt;
  }
  return IdentityOf(cert);
}

void ReleasePeerChain(SSL* ssl) {
  // Both stacks hold a reference of their own to each certificate; the
  // peer's certificate itself stays referenced by the session. A resumed
  // session may be another connection's too (from the cache, on another
  // thread), and its first connection has released its chain already.
  STACK_OF(X509)* sent =
      SSL_session_reused(ssl) ? nullptr : SSL_get_peer_cert_chain(ssl);
  if (sent != nullptr) {
    while (sk_X509_num(sent) > 0) X509_free(sk_X509_pop(sent));
  }
  if (STACK_OF(X509)* verified = SSL_get0_verified_chain(ssl)) {
    while (sk_X509_num(verified) > 1) X509_free(sk_X509_pop(verified));
  }
}

void UncacheUnverifiedSession(SSL* ssl) {
  if (SSL_get0_peer_certificate(ssl) == nullptr ||
      SSL_get_verify_result(ssl) == X509_V_OK) {
    return;
  }
  if (SSL_SESSION* session = SSL_get_session(ssl)) {
    SSL_CTX_remove_session(SSL_get_SSL_CTX(ssl), session);
  }
}

bool IdentityMayServe(const PeerIdentity& identity, std::string_view fqdn) {
  for (const auto& name : identity.dns_names) {
    if (NameMatches(name, fqdn)) return true;
  }
  // An identity without names ends here too, so it serves no host.
  return false;
}

}  // namespace tolvaren::platform::tls
